// The small PCM clip the peer tests and the soak play: 8 kHz stereo in an AVI file, in
// frames of a tenth of a second, written by our muxer.
#pragma once

#include <string>

#include "tools/avi_mux/avi_mux.h"

namespace peer_support {

// Writes `tenths` tenths of a second to path; the muxer's result, 0 on success.
inline int write_pcm_clip(const std::string& path, int tenths)
{
    avi_mux_stream a = avi_mux_audio(1, 2, 8000, tenths, 3200, 800);
    for (avi_mux_frame& f : a.frames) {
        f.bytes.assign(3200, 0x21);
        f.size = 3200;
    }
    return avi_mux_write_file(path.c_str(), avi_mux_options{}, {a});
}

} // namespace peer_support
