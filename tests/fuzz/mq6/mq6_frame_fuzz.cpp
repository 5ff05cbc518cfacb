// Feeds arbitrary frames to one MQ6 decoder instance: the input is a run of frames, each
// preceded by its length as a little-endian 16-bit word (a short tail is one last frame).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_slots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (mq6d_global_init(), true);
    (void)ready;
    mq6d_loglevel = ZELLOG_NONE;
    Mq6Decoder* dec = nullptr;
    if (mq6d_start(&dec, 32, 32) != 0) std::abort();
    // Large pictures only make every run slow; their paths are the small ones repeated.
    mq6d_set_max_size(dec, 256, 256);
    size_t pos = 0;
    for (int frames = 0; frames < 16 && pos < size; frames++) {
        size_t len = size - pos;
        if (len >= 2) {
            size_t want = data[pos] | (size_t)data[pos + 1] << 8;
            pos += 2;
            len = want < size - pos ? want : size - pos;
        }
        int rc = mq6d_decode_frame(dec, data + pos, (uint32_t)len);
        if (rc > 0) std::abort(); // results are 0 or a negative code
        if (rc == 0 &&
            (!dec->last_frame || !dec->last_frame->allocation ||
             dec->last_frame->y_width != (int32_t)dec->coded_width || dec->coded_width % 16))
            std::abort();
        pos += len;
    }
    mq6d_stop(&dec);
    return 0;
}
