// Feeds arbitrary frames through the whole decode of one decoder instance: the input is a
// run of frames, each preceded by its length as a little-endian 16-bit word (a short tail
// is one last frame). Key frames larger than 256x256 are skipped so that time goes into
// decoding rather than allocation; the instance is kept between inputs and its grid and
// pictures are cleared first, so every input starts from the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mq7_decoder/mq7_bool.h"
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_log.h"

namespace {

const uint32_t max_side = 256;

bool too_large(const uint8_t* frame, size_t len)
{
    if (len < 4 || (frame[0] & 1)) return false; // refused or an inter frame: no size of its own
    Mq7BoolDecoder bd;
    mq7_bool_start(&bd, frame + 4, (int)(len - 4));
    uint32_t w = mq7_bool_read_literal(&bd, 12), h = mq7_bool_read_literal(&bd, 12);
    return w > max_side || h > max_side;
}

void clear_picture(Yv12Buffer* b)
{
    if (b->allocation)
        std::memset(b->allocation, 0, (size_t)b->frame_size + 2 * (size_t)b->y_stride);
}

void start_over(Mq7Decoder* dec)
{
    Mq7FrameState* fs = &dec->fs;
    if (!fs->mb_info_alloc) return;
    std::memset((void*)fs->mb_info_alloc, 0,
                sizeof(Mq7MbInfo) * (size_t)(fs->mb_cols + 1) * (fs->mb_rows + 1));
    clear_picture(&fs->last);
    clear_picture(&fs->golden);
    clear_picture(&fs->new_frame);
    clear_picture(&fs->pp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Mq7Decoder* dec;
    mq7d_loglevel = ZELLOG_NONE;
    if (!dec) dec = mq7d_create();
    if (!dec) return 0;
    start_over(dec);
    size_t pos = 0;
    for (int frames = 0; frames < 64 && pos < size; frames++) {
        size_t len = size - pos;
        if (len >= 2) {
            size_t want = data[pos] | (size_t)data[pos + 1] << 8;
            pos += 2;
            len = want < size - pos ? want : size - pos;
        }
        if (too_large(data + pos, len)) {
            pos += len;
            continue;
        }
        Yv12Buffer out;
        int rc = mq7d_decode_frame(dec, (unsigned)len, data + pos, &out);
        if (rc > 0) std::abort(); // results are 0 or a negative code
        if (rc == 0 && (!out.y || out.y_width <= 0 || out.y_width % 16 || out.y_height % 16))
            std::abort();
        pos += len;
    }
    return 0;
}
