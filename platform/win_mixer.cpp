// The one mixer over the wave-out layer; see win_mixer.h.
#include "platform/win_mixer.h"

#include <cstring>
#include <mutex>
#include <set>

namespace {

// Line and control ids: the wave-out source line 1 with control 11, the speakers line 2
// with control 12. The speakers' volume is kept only; the wave-out line's is the gain.
const DWORD k_waveout_line = 1, k_speakers_line = 2;
const DWORD k_waveout_volume = 11, k_speakers_volume = 12;

// Each public function below takes this lock before it touches the state here. The helpers in this
// namespace take none and rely on the caller holding it. The mutex is not recursive, so a public
// function that called another one here would deadlock.
std::mutex g_mu;
std::set<HMIXER> g_open;
// Counts up and is not reset at close, so a closed handle stays invalid until the 32-bit counter
// wraps. It starts at 1 because 0 means no handle.
HMIXER g_next = 1;
DWORD g_speakers_value = 65535;
// Hides the controls from the line and control lookups only; reading and setting by control id
// still work.
bool g_hide_controls = false;
// One countdown per kind of call: nth is how many calls remain until the one that fails, and 0
// means none is armed.
struct failure {
    uint32_t nth = 0;
    MMRESULT result = 0;
} g_fail[WIN_MIXER_CALL_COUNT];

// Counts one call and says whether it must fail. With nth 3 the count goes to 2, then 1, and the
// third call brings it to 0 and fails. The 0 also disarms it, so a failure happens once. result is
// written only when true is returned.
bool failing(WinMixerCall call, MMRESULT* result)
{
    failure& f = g_fail[call];
    if (f.nth == 0) return false;
    if (--f.nth != 0) return false;
    *result = f.result;
    return true;
}

// A handle, the mixer id or the wave-out device's id names the one mixer.
bool valid_object(HMIXEROBJ obj, DWORD flags)
{
    // The top four bits of flags decide how obj is read, so the same number can be a handle under
    // one flag and an id under another.
    if ((flags & 0xF0000000u) == MIXER_OBJECTF_HMIXER) return g_open.count(obj) != 0;
    if ((flags & 0xF0000000u) == MIXER_OBJECTF_WAVEOUT) return obj == 0 || obj == WAVE_MAPPER;
    return (flags & 0xF0000000u) == MIXER_OBJECTF_MIXER && obj == 0;
}

// A details record holds one unsigned value for a control of an open mixer.
MMRESULT check_details(HMIXEROBJ obj, const MIXERCONTROLDETAILS* details, DWORD flags)
{
    // Arguments are checked before the object, so a bad record on a closed handle gives
    // MMSYSERR_INVALPARAM.
    if (!details || !details->paDetails ||
        details->cbDetails < sizeof(MIXERCONTROLDETAILS_UNSIGNED))
        return MMSYSERR_INVALPARAM;
    return valid_object(obj, flags & 0xF0000000u) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

} // namespace

MMRESULT mixerOpen(HMIXER* out, UINT id, uintptr_t callback, uintptr_t instance, DWORD flags)
{
    std::lock_guard<std::mutex> lock(g_mu);
    MMRESULT rv;
    // The armed failure comes before the argument checks, here and in the other calls that have
    // one, so calls with bad arguments use up the count too.
    if (failing(WIN_MIXER_OPEN, &rv)) return rv;
    if (!out || callback || instance) return MMSYSERR_INVALPARAM;
    *out = 0;
    if ((flags & 0xF0000000u) == MIXER_OBJECTF_HWAVEOUT) {
        // The backend name serves only as a test that the wave-out handle is known. Errors from
        // here on leave *out at 0.
        if (!win_waveout_backend_name(id)) return MMSYSERR_INVALHANDLE;
    } else if ((flags & 0xF0000000u) != MIXER_OBJECTF_MIXER || id != 0) {
        return MMSYSERR_BADDEVICEID;
    }
    HMIXER h = g_next++;
    g_open.insert(h);
    *out = h;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER mixer)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // erase returns how many handles it removed, so a second close of the same handle gives
    // MMSYSERR_INVALHANDLE.
    return g_open.erase(mixer) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT mixerGetID(HMIXEROBJ obj, UINT* id, DWORD flags)
{
    std::lock_guard<std::mutex> lock(g_mu);
    MMRESULT rv;
    if (failing(WIN_MIXER_GET_ID, &rv)) return rv;
    if (!id) return MMSYSERR_INVALPARAM;
    if (!valid_object(obj, flags)) return MMSYSERR_INVALHANDLE;
    *id = 0;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoA(HMIXEROBJ obj, MIXERLINEA* line, DWORD flags)
{
    std::lock_guard<std::mutex> lock(g_mu);
    MMRESULT rv;
    if (failing(WIN_MIXER_LINE_INFO, &rv)) return rv;
    if (!line || !(flags & MIXER_GETLINEINFOF_COMPONENTTYPE)) return MMSYSERR_INVALPARAM;
    if (!valid_object(obj, flags & 0xF0000000u)) return MMSYSERR_INVALHANDLE;
    // The component type is the input that selects the line. Of the other fields only the id, the
    // counts and the name are filled; the rest keep what the caller put there.
    DWORD type = line->dwComponentType;
    if (type != MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT && type != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS)
        return MIXERR_INVALLINE;
    bool wave = type == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
    line->dwLineID = wave ? k_waveout_line : k_speakers_line;
    line->cChannels = 1;
    line->cControls = g_hide_controls ? 0 : 1;
    std::strncpy(line->szName, wave ? "Wave" : "Speakers", sizeof(line->szName) - 1);
    line->szName[sizeof(line->szName) - 1] = 0;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineControlsA(HMIXEROBJ obj, MIXERLINECONTROLSA* controls, DWORD flags)
{
    std::lock_guard<std::mutex> lock(g_mu);
    MMRESULT rv;
    if (failing(WIN_MIXER_LINE_CONTROLS, &rv)) return rv;
    if (!controls || !controls->pamxctrl || controls->cbmxctrl < sizeof(MIXERCONTROLA) ||
        !(flags & MIXER_GETLINECONTROLSF_ONEBYTYPE))
        return MMSYSERR_INVALPARAM;
    if (!valid_object(obj, flags & 0xF0000000u)) return MMSYSERR_INVALHANDLE;
    // The line is checked before the control, so an unknown line gives MIXERR_INVALLINE even while
    // controls are hidden.
    if (controls->dwLineID != k_waveout_line && controls->dwLineID != k_speakers_line)
        return MIXERR_INVALLINE;
    if (g_hide_controls || controls->dwControlType != MIXERCONTROL_CONTROLTYPE_VOLUME)
        return MIXERR_INVALCONTROL;
    MIXERCONTROLA* c = controls->pamxctrl;
    // Clearing the record also sets dwMinimum to 0 and ends szName, whose last byte the strncpy
    // below leaves alone.
    std::memset(c, 0, sizeof(*c));
    c->cbStruct = sizeof(*c);
    // This id is what the caller passes on to the two details calls, which know the control by it
    // alone.
    c->dwControlID = controls->dwLineID == k_waveout_line ? k_waveout_volume : k_speakers_volume;
    c->dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    c->dwMaximum = 65535;
    std::strncpy(c->szName, "Volume", sizeof(c->szName) - 1);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetControlDetailsA(HMIXEROBJ obj, MIXERCONTROLDETAILS* details, DWORD flags)
{
    std::lock_guard<std::mutex> lock(g_mu);
    MMRESULT rv;
    if (failing(WIN_MIXER_GET_DETAILS, &rv)) return rv;
    if ((rv = check_details(obj, details, flags)) != MMSYSERR_NOERROR) return rv;
    DWORD value;
    // The wave-out value is asked of the device on each call and not kept here, so a gain changed
    // elsewhere is seen.
    if (details->dwControlID == k_waveout_volume)
        value = win_waveout_device_gain();
    else if (details->dwControlID == k_speakers_volume)
        value = g_speakers_value;
    else
        return MIXERR_INVALCONTROL;
    static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(details->paDetails)->dwValue = value;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerSetControlDetails(HMIXEROBJ obj, MIXERCONTROLDETAILS* details, DWORD flags)
{
    std::lock_guard<std::mutex> lock(g_mu);
    MMRESULT rv;
    if (failing(WIN_MIXER_SET_DETAILS, &rv)) return rv;
    if ((rv = check_details(obj, details, flags)) != MMSYSERR_NOERROR) return rv;
    // The range is checked before the id, so 70000 for an unknown control gives
    // MMSYSERR_INVALPARAM, not MIXERR_INVALCONTROL.
    DWORD value = static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(details->paDetails)->dwValue;
    // The control's range is 0 to 65535, as its description says.
    if (value > 65535) return MMSYSERR_INVALPARAM;
    if (details->dwControlID == k_waveout_volume)
        win_waveout_set_device_gain(value);
    else if (details->dwControlID == k_speakers_volume)
        g_speakers_value = value;
    else
        return MIXERR_INVALCONTROL;
    return MMSYSERR_NOERROR;
}

void win_mixer_fail_call(WinMixerCall call, uint32_t nth, MMRESULT result)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // The bounds check keeps WIN_MIXER_CALL_COUNT itself from indexing past the array. A new
    // setting replaces one still pending; nth 1 fails the very next call.
    if (call >= 0 && call < WIN_MIXER_CALL_COUNT) g_fail[call] = failure{nth, result};
}

void win_mixer_hide_volume_controls(bool hide)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_hide_controls = hide;
}

uint32_t win_mixer_open_count(void)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return static_cast<uint32_t>(g_open.size());
}
