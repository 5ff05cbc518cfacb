// Feeds arbitrary frames to one decoder instance: the input is a run of frames, each
// preceded by its length as a little-endian 16-bit word (a short tail is one last frame).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mq7d_loglevel = ZELLOG_NONE;
    Mq7Decoder *dec = mq7d_create();
    if (!dec)
        return 0;
    size_t pos = 0;
    for (int frames = 0; frames < 64 && pos < size; frames++) {
        size_t len = size - pos;
        if (len >= 2) {
            size_t want = data[pos] | (size_t)data[pos + 1] << 8;
            pos += 2;
            len = want < size - pos ? want : size - pos;
        }
        Yv12Buffer out;
        int rc = mq7d_decode_frame(dec, (unsigned)len, data + pos, &out);
        if (rc > 0)
            std::abort(); // results are 0 or a negative code
        if (rc == 0 && (!out.y || out.y_width <= 0 || out.y_width % 16 || out.y_height % 16))
            std::abort();
        pos += len;
    }
    mq7d_destroy(dec);
    return 0;
}
