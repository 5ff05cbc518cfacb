// The wave-out side of the audio renderer: the device, its 32 blocks and the clock.
#pragma once

#include <mutex>

#include "platform/win_waveout.h"
#include "player_plugin/av_render/audio_ren.h"

#define AUDIO_REN_BLOCKS 32
#define AUDIO_REN_BLOCK_BYTES 32768

struct AudioRenWin32 {
    HWAVEOUT device;
    WAVEHDR blocks[AUDIO_REN_BLOCKS];
    uint8_t device_paused;
    uint32_t next_block;
    // Guards the clock state (EOF mode, EOF timer, device paused) that the render thread reads.
    std::mutex clock_lock;
};

// Completes format in place (16 bits when none, block align, byte rate) and opens the
// wave-out mapper for it, once more without WAVE_ALLOWSYNC when that fails. 0 or OV_ERROR.
int open_output_device(WAVEFORMATEX* format, HWAVEOUT* device);
// Completes format as the open does and asks the device whether it plays it, opening
// nothing: 0 or OV_ERROR.
int audio_ren_test_format(WAVEFORMATEX* format);
int audio_ren_open_device(AudioRen* ar);
