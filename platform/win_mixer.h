// The mixer of the wave-out device in the shape the engine's control was designed on: open
// the mixer that belongs to a wave-out handle (or by id), find a line by component type,
// find its volume control, read and set the control's value.
//
// There is one mixer (id 0) over the wave-out layer. Its wave-out source line and the
// speakers destination line each offer one volume control (0 to 65535); setting the
// wave-out line's volume sets the sound device's gain (win_waveout_set_device_gain), so it
// reaches both backends. Tests can make the nth call of a kind fail.
#pragma once

#include <cstdint>

#include "platform/win_waveout.h"

typedef uint32_t HMIXER;    // an id into the layer's table of open mixers; 0 is none
typedef uint32_t HMIXEROBJ; // a mixer handle, a mixer id or a wave-out handle, as the flags say

#define MIXER_OBJECTF_MIXER 0x00000000u
#define MIXER_OBJECTF_HMIXER 0x80000000u
#define MIXER_OBJECTF_HWAVEOUT 0x90000000u
#define MIXER_OBJECTF_WAVEOUT 0x10000000u

#define MIXER_GETLINEINFOF_COMPONENTTYPE 0x00000003u
#define MIXER_GETLINECONTROLSF_ONEBYTYPE 0x00000002u
#define MIXER_GETCONTROLDETAILSF_VALUE 0x00000000u
#define MIXER_SETCONTROLDETAILSF_VALUE 0x00000000u

#define MIXERLINE_COMPONENTTYPE_DST_SPEAKERS 0x00000004u
#define MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT 0x00001008u
#define MIXERCONTROL_CONTROLTYPE_VOLUME 0x50030001u

enum : MMRESULT {
    MIXERR_INVALLINE = 1024,
    MIXERR_INVALCONTROL = 1025,
};

struct MIXERLINEA {
    DWORD cbStruct;
    DWORD dwDestination;
    DWORD dwSource;
    DWORD dwLineID;
    DWORD fdwLine;
    DWORD dwComponentType;
    DWORD cChannels;
    DWORD cControls;
    char szName[64];
};

struct MIXERCONTROLA {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD dwControlType;
    DWORD fdwControl;
    DWORD cMultipleItems;
    DWORD dwMinimum;
    DWORD dwMaximum;
    char szName[64];
};

struct MIXERLINECONTROLSA {
    DWORD cbStruct;
    DWORD dwLineID;
    DWORD dwControlType; // what MIXER_GETLINECONTROLSF_ONEBYTYPE looks for
    DWORD cControls;
    DWORD cbmxctrl;
    MIXERCONTROLA* pamxctrl;
};

struct MIXERCONTROLDETAILS {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD cChannels;
    DWORD cMultipleItems;
    DWORD cbDetails;
    void* paDetails;
};

struct MIXERCONTROLDETAILS_UNSIGNED {
    DWORD dwValue;
};

// id with MIXER_OBJECTF_MIXER is a mixer id (0); with MIXER_OBJECTF_HWAVEOUT an open
// wave-out handle. callback and instance must be 0.
MMRESULT mixerOpen(HMIXER* out, UINT id, uintptr_t callback, uintptr_t instance, DWORD flags);
MMRESULT mixerClose(HMIXER mixer);
// obj as the flags say; with MIXER_OBJECTF_WAVEOUT it is a wave-out device id (0 or
// WAVE_MAPPER), so the mixer of the device is learnt without opening the device.
MMRESULT mixerGetID(HMIXEROBJ obj, UINT* id, DWORD flags);
MMRESULT mixerGetLineInfoA(HMIXEROBJ obj, MIXERLINEA* line, DWORD flags);
MMRESULT mixerGetLineControlsA(HMIXEROBJ obj, MIXERLINECONTROLSA* controls, DWORD flags);
MMRESULT mixerGetControlDetailsA(HMIXEROBJ obj, MIXERCONTROLDETAILS* details, DWORD flags);
MMRESULT mixerSetControlDetails(HMIXEROBJ obj, MIXERCONTROLDETAILS* details, DWORD flags);

// --- test hooks ---

enum WinMixerCall {
    WIN_MIXER_OPEN = 0,
    WIN_MIXER_GET_ID,
    WIN_MIXER_LINE_INFO,
    WIN_MIXER_LINE_CONTROLS,
    WIN_MIXER_GET_DETAILS,
    WIN_MIXER_SET_DETAILS,
    WIN_MIXER_CALL_COUNT,
};
// Makes the nth coming call of a kind fail with result (nth 0 clears it).
void win_mixer_fail_call(WinMixerCall call, uint32_t nth, MMRESULT result);
// Lines without a volume control, for the paths that find none (false restores them).
void win_mixer_hide_volume_controls(bool hide);
// Mixer handles currently open.
uint32_t win_mixer_open_count(void);
