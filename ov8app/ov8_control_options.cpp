// The control's option text from SetParameter and the URL, and the volume through the
// wave-out mixer.
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "ov8app/ov8_control.h"
#include "ov8app/ov8_control_internal.h"
#include "platform/win_mixer.h"

// --- SetParameter and URL options ---

HRESULT Cov8_control::SetParameter(BSTR name, BSTR value)
{
    // WideCharToMultiByte is given 79 of the 80 bytes, which leaves room for the terminator
    // written below. A name that does not fit makes the conversion return 0, so it is ignored like
    // an empty one.
    char key[80];
    UINT n = SysStringLen(name);
    int got =
        n ? WideCharToMultiByte(CP_ACP, 0, name, static_cast<int>(n), key, 79, nullptr, nullptr)
          : 0;
    if (got <= 0) return S_OK;
    key[got] = 0;
    // Two forms of name are taken: "options" adds the value as it is, and "options[tag]" adds the
    // tag to each option in it. Other names and a null value still answer S_OK, so the host cannot
    // tell that they had no effect.
    bool plain = std::strcmp(key, "options") == 0;
    bool tagged = std::strncmp(key, "options[", 8) == 0;
    if ((!plain && !tagged) || !value) return S_OK;
    std::string text;
    UINT vn = SysStringLen(value);
    if (vn) {
        // Each UTF-16 unit takes at most three bytes.
        std::string buf(size_t(vn) * 3 + 1, '\0');
        int vgot = WideCharToMultiByte(CP_ACP, 0, value, static_cast<int>(vn), buf.data(),
                                       static_cast<int>(buf.size() - 1), nullptr, nullptr);
        if (vgot > 0) text.assign(buf.data(), static_cast<size_t>(vgot));
    }
    // The text is converted before the lock is taken, so mu_ covers just the change to m_options.
    std::lock_guard<std::mutex> lock(mu_);
    if (!m_options.empty()) m_options += '&';
    // Commas and ampersands both separate options in the input, but the collected text uses
    // ampersands: "a=1,b=2" is added as "a=1&b=2".
    if (plain) {
        for (char& c : text)
            if (c == ',') c = '&';
        m_options += text;
        return S_OK;
    }
    // The prefix test above guarantees the '[', so open is not null. The tag keeps its brackets;
    // text after the first ']' is dropped, and without a ']' the rest of the name is the tag.
    const char* open = std::strchr(key, '[');
    const char* close = std::strchr(open, ']');
    std::string tag =
        close ? std::string(open, static_cast<size_t>(close - open + 1)) : std::string(open);
    bool first = true;
    size_t i = 0;
    // With the name "options[x]", the value "a=1,,b" adds "a[x]=1&b[x]": the empty token is
    // skipped and the tag goes before the equals sign. The last token sets i to size + 1, which
    // ends the loop.
    while (i <= text.size()) {
        size_t end = text.find_first_of("&,", i);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(i, end - i);
        i = end + 1;
        if (token.empty()) continue;
        if (!first) m_options += '&';
        first = false;
        // The split is at the first '=', so later ones stay part of the value.
        size_t eq = token.find('=');
        if (eq == std::string::npos) {
            m_options += token + tag;
        } else {
            m_options += token.substr(0, eq) + tag + "=" + token.substr(eq + 1);
        }
    }
    return S_OK;
}

void Cov8_control::parse_url_options_locked(const char* url)
{
    // The caller holds mu_ and passes a non-null url. The option counts only after the "?ovopts="
    // marker, not earlier in the URL. A URL without it leaves the flag as it was;
    // clear_ignore_volume resets it.
    const char* at = std::strstr(url, "?ovopts=");
    if (at && std::strstr(at, "axopt_") && std::strstr(at, "axopt_ignore_volume"))
        m_ignore_volume = 1;
}

void Cov8_control::ParseUrlOptions(const char* url)
{
    // std::mutex is not recursive, so code that already holds mu_ must call
    // parse_url_options_locked directly.
    std::lock_guard<std::mutex> lock(mu_);
    parse_url_options_locked(url);
}

void Cov8_control::clear_ignore_volume()
{
    std::lock_guard<std::mutex> lock(mu_);
    m_ignore_volume = 0;
}

std::string Cov8_control::options_text()
{
    std::lock_guard<std::mutex> lock(mu_);
    return m_options;
}

// --- volume ---

namespace {

// One mixer and its volume control for the whole process, found by the first volume call
// after a player ended.
std::mutex g_mixer_mu;
// These three are guarded by g_mixer_mu. g_volume_control is meaningful only while g_have_control
// is true, and the mixer can be open without a control.
HMIXER g_mixer = 0;
MIXERCONTROLA g_volume_control;
bool g_have_control = false;

// Asked by device id: an open of the device only to learn its mixer would start a sound
// driver's output file again (SDL's disk driver) after the play that wrote it.
UINT get_wave_out_mixer_id()
{
    UINT id = 0;
    MMRESULT rc = mixerGetID(HMIXEROBJ(WAVE_MAPPER), &id, MIXER_OBJECTF_WAVEOUT);
    if (rc != MMSYSERR_NOERROR) {
        OV8C_LOG(ZELLOG_ERROR, zel_log_error,
                 "ov8_control:SetVolume: Can't get Mixer Device ID! -- %08X\n", rc);
        return 0;
    }
    return id;
}

// Works in two steps: the component type gives the line, then the line's id gives its control of
// the wanted type. Returns 1 on success; on failure it returns 0 and leaves *out untouched.
int find_volume_control(HMIXER mixer, DWORD component, DWORD control_type, MIXERCONTROLA* out)
{
    MIXERLINEA line{};
    line.cbStruct = sizeof(line);
    line.dwComponentType = component;
    if (mixerGetLineInfoA(mixer, &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) !=
        MMSYSERR_NOERROR)
        return 0;
    MIXERCONTROLA control{};
    MIXERLINECONTROLSA controls{};
    controls.cbStruct = sizeof(controls);
    controls.dwLineID = line.dwLineID;
    controls.dwControlType = control_type;
    controls.cControls = 1;
    controls.cbmxctrl = sizeof(control);
    controls.pamxctrl = &control;
    if (mixerGetLineControlsA(mixer, &controls,
                              MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) !=
        MMSYSERR_NOERROR)
        return 0;
    *out = control;
    return 1;
}

// Called with g_mixer_mu held.
MMRESULT open_mixer()
{
    // The control is looked up once per opening. The wave-out source line is tried first, and the
    // speakers' line serves as fallback.
    if (!g_mixer) {
        UINT id = get_wave_out_mixer_id();
        MMRESULT rc = mixerOpen(&g_mixer, id, 0, 0, MIXER_OBJECTF_MIXER);
        if (rc != MMSYSERR_NOERROR) {
            OV8C_ASSERT_FAILED("rc == MMSYSERR_NOERROR");
            g_mixer = 0;
            return rc;
        }
        g_have_control = find_volume_control(g_mixer, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT,
                                             MIXERCONTROL_CONTROLTYPE_VOLUME, &g_volume_control) ||
                         find_volume_control(g_mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS,
                                             MIXERCONTROL_CONTROLTYPE_VOLUME, &g_volume_control);
    }
    // A result of 1 can mean that the mixer is open but has no volume control, so callers test
    // g_mixer and g_have_control to tell the cases apart.
    return g_have_control ? 0 : 1;
}

int set_volume_control_value(HMIXER mixer, const MIXERCONTROLA& control, DWORD value)
{
    // One channel is passed, so the mixer applies the same value to all channels of the line.
    MIXERCONTROLDETAILS_UNSIGNED v{value};
    MIXERCONTROLDETAILS d{sizeof(d), control.dwControlID, 1, 0, sizeof(v), &v};
    return mixerSetControlDetails(
               mixer, &d, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR
               ? 1
               : 0;
}

int set_volume(int32_t v)
{
    std::lock_guard<std::mutex> lock(g_mixer_mu);
    // The host's scale is 0 to 10000; the mixer's control takes 0 to 65535.
    if (v < 0) v = 0;
    // Clamping keeps the product within the mixer's range: 10000 * 6.5535 gives 65535.
    if (v > 10000) v = 10000;
    // Rounded both ways, so that a volume set is the volume read back.
    DWORD value = static_cast<DWORD>(std::lround(v * 6.5535));
    MMRESULT rc = open_mixer();
    if (rc != 0) {
        OV8C_ASSERT_FAILED("!rc");
        if (!g_mixer) return static_cast<int>(rc);
    }
    // A mixer without a volume control cannot set one: that is a failure, not success.
    if (!g_have_control) return 1;
    return set_volume_control_value(g_mixer, g_volume_control, value) ? 0 : 1;
}

// Gives the mixer's raw value, 0 to 65535; GetCurrentVolume scales it. *value is written only on
// success.
bool get_volume(DWORD* value)
{
    std::lock_guard<std::mutex> lock(g_mixer_mu);
    if (open_mixer() != 0) {
        OV8C_ASSERT_FAILED("!ret");
        if (!g_mixer) return false;
    }
    if (!g_have_control) return false;
    MIXERCONTROLDETAILS_UNSIGNED v{0};
    MIXERCONTROLDETAILS d{sizeof(d), g_volume_control.dwControlID, 1, 0, sizeof(v), &v};
    if (mixerGetControlDetailsA(
            g_mixer, &d, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE) != MMSYSERR_NOERROR)
        return false;
    *value = v.dwValue;
    return true;
}

} // namespace

void ov8_close_mixer(void)
{
    std::lock_guard<std::mutex> lock(g_mixer_mu);
    // Clearing both the handle and the flag makes the next volume call open the mixer and look up
    // its control again. Without an open mixer nothing happens.
    if (g_mixer) {
        mixerClose(g_mixer);
        g_mixer = 0;
        g_have_control = false;
    }
}

HRESULT Cov8_control::GetCurrentVolume(int32_t* p_v)
{
    if (!p_v) return E_INVALIDARG;
    *p_v = 0;
    // Rounding matters here: a volume of 1234 is stored as 8087, which divides back to about
    // 1233.997, and truncation would return 1233.
    DWORD value = 0;
    if (!get_volume(&value)) return E_INVALIDARG;
    *p_v = static_cast<int32_t>(std::lround(value / 6.5535));
    return S_OK;
}

HRESULT Cov8_control::SetCurrentVolume(int32_t v)
{
    {
        // The lock ends with this block, so mu_ is not held during the mixer calls. When the URL
        // asked to ignore the volume, the call reports success without touching the mixer.
        std::lock_guard<std::mutex> lock(mu_);
        if (m_ignore_volume) return S_OK;
    }
    return set_volume(v) == 0 ? S_OK : E_INVALIDARG;
}
