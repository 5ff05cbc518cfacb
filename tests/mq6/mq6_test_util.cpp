/*
 * Gives the tests a started decoder, pictures to feed and compare, and a record of what was
 * decoded. The handle does the global set-up once per process before it starts a decoder, and
 * stops that decoder on destruction. An attached capture makes the decoder call back with its
 * macroblock state, which is copied out and appended, so the records stay readable after the
 * decoder moves on.
 */
#include "tests/mq6/mq6_test_util.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_slots.h"
#include "tools/mq6_enc/mq6e_random.h"

void mq6_test_global_init()
{
    static bool done;
    if (!done) {
        mq6d_global_init();
        done = true;
    }
}

Mq6DecoderHandle::Mq6DecoderHandle(int32_t width, int32_t height)
{
    mq6_test_global_init();
    mq6d_start(&dec, width, height);
}

Mq6DecoderHandle::~Mq6DecoderHandle()
{
    mq6d_stop(&dec);
}

int mq6_test_decode(Mq6Decoder* dec, const std::vector<uint8_t>& frame)
{
    // An empty frame still gets one byte, so the decoder sees a valid pointer with length zero.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size() ? frame.size() : 1]);
    if (!frame.empty()) std::memcpy(copy.get(), frame.data(), frame.size());
    return mq6d_decode_frame(dec, copy.get(), (uint32_t)frame.size());
}

static void capture_hook(void* ctx, Mq6Decoder* dec, uint32_t row, uint32_t column)
{
    Mq6Capture* cap = (Mq6Capture*)ctx;
    Mq6CapturedMb mb{};
    mb.row = row;
    mb.column = column;
    mb.field = dec->mb_field;
    for (int b = 0; b < 6; b++) {
        // The quantiser's order table says where zigzag index i was stored; reading through it
        // makes the levels independent of the block layout.
        for (int i = 0; i < 64; i++) mb.levels[b][i] = dec->blocks[b].coeffs[dec->quant->order[i]];
        mb.counts[b] = dec->blocks[b].coeff_count;
        mb.block_modes[b] = dec->blocks[b].mode;
        mb.mvs[b] = dec->blocks[b].mv;
    }
    mb.mode = dec->mb_mode;
    cap->mbs.push_back(mb);
}

void Mq6Capture::attach(Mq6Decoder* dec)
{
    dec->mb_hook = capture_hook;
    // The decoder keeps the bare address of the capture, which must therefore stay in place as
    // long as the hook can run.
    dec->mb_hook_ctx = this;
}

Mq6EncPicture mq6_test_picture_of(const Yv12Buffer* frame)
{
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, frame->y_width, frame->y_height);
    for (int y = 0; y < frame->y_height; y++)
        std::memcpy(&p.y[(size_t)y * p.width], frame->y + (size_t)y * frame->y_stride,
                    (size_t)p.width);
    for (int y = 0; y < frame->uv_height; y++) {
        std::memcpy(&p.u[(size_t)y * p.width / 2], frame->u + (size_t)y * frame->uv_stride,
                    (size_t)p.width / 2);
        std::memcpy(&p.v[(size_t)y * p.width / 2], frame->v + (size_t)y * frame->uv_stride,
                    (size_t)p.width / 2);
    }
    return p;
}

Mq6EncPicture mq6_test_make_picture(int width, int height, uint32_t seed)
{
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, width, height);
    Mq6EncRandom rng{seed};
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // The two waves stay within 28 to 228 before the small noise is added, so the clamp
            // has slack on both sides.
            double v = 128 + 70 * std::sin(x * 0.05 + seed) * std::cos(y * 0.037) +
                       30 * std::sin((x + y) * 0.2) + (double)mq6e_random_below(&rng, 9) - 4;
            p.y[(size_t)y * width + x] = (uint8_t)std::lround(std::fmin(255, std::fmax(0, v)));
        }
    for (int y = 0; y < height / 2; y++)
        for (int x = 0; x < width / 2; x++) {
            p.u[(size_t)y * width / 2 + x] = (uint8_t)(128 + 50 * std::sin(x * 0.07));
            p.v[(size_t)y * width / 2 + x] = (uint8_t)(128 + 40 * std::cos(y * 0.09 + x * 0.02));
        }
    return p;
}
