// The output stage: one post-processing step chosen within the frame budget, deinterlace,
// noise, the statistics line, display scaling, placement and the colour conversion.
#include <climits>
#include <cstdio>

#include "decoder_framework/yv12_scale.h"
#include "mq7_decoder/mq7_adapter.h"
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_log.h"
#include "mq7_decoder/mq7_postproc.h"
#include "platform/win_time.h"

// Turns the last decoded frame into pixels on the destination surface. The renderer takes a time
// budget from the decode time, runs one post-processing step into a separate frame, or none at
// level 0, then scales if the stream asks for it, clips and centres the result, and hands it to
// the colour converter. Measured step times are kept in the decoder state between calls, so one
// frame's cost steers the choice for later frames. The clock here reads microseconds from the
// performance counter and yields 0 when the counter is unavailable.
uint64_t mq7dxv_now_us()
{
    LARGE_INTEGER frequency{}, count{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
        !QueryPerformanceCounter(&count))
        return 0;
    return (uint64_t)count.QuadPart * 1000000u / (uint64_t)frequency.QuadPart;
}

static uint32_t elapsed_us(uint64_t start)
{
    return (uint32_t)(mq7dxv_now_us() - start);
}

// Scale factors as out/in, indexed by the two-bit scale codes: 1/1, 5/4, 5/3 and 2/1. Code 1 turns
// 320 pixels into 400.
static const int32_t scale_out[4] = {1, 5, 5, 2};
static const int32_t scale_in[4] = {1, 4, 3, 1};

// Runs the step the level and the measured times allow, from last into pp.
static void post_process(Mq7DxvState* st, Mq7FrameState* fs, int level, int q, uint32_t budget)
{
    Yv12Buffer *last = &fs->last, *pp = &fs->pp;
    // Deinterlacing replaces the other steps and leaves the measured times alone. The pp stride
    // serves both source and destination, so the two frames must share one layout.
    if (st->decoder && st->decoder->segment_enabled[3] && st->deinterlace) {
        mq7_deinterlace_plane(last->y, pp->y, pp->y_width, pp->y_height, pp->y_stride);
        mq7_deinterlace_plane(last->u, pp->u, pp->uv_width, pp->uv_height, pp->uv_stride);
        mq7_deinterlace_plane(last->v, pp->v, pp->uv_width, pp->uv_height, pp->uv_stride);
        return;
    }
    uint64_t start = mq7dxv_now_us();
    // These levels ignore the budget and record no time. The excess over 100 multiplies q: level
    // 105 with q 20 gives 100. At exactly 100 the strength is 0, which leaves the pixels
    // unchanged. The product is formed in 64 bits and capped before it is narrowed to int.
    if (level >= 100) {
        long long strength = (long long)q * (level - 100);
        mq7_deblock(last, pp, strength > INT_MAX ? INT_MAX : (int)strength);
        return;
    }
    // A step runs only if its last known time is below the budget. When smoothing does not fit,
    // control falls through to plain deblocking and then to a copy, so pp is filled on each path.
    // A budget of 0 always ends in the copy, since no unsigned time is below it.
    if (level >= 3 && st->smooth_time_us < budget) {
        if (level >= 4)
            mq7_postproc_full(last, pp, q);
        else
            mq7_postproc_smooth(last, pp, q);
        st->smooth_time_us = elapsed_us(start);
        return;
    }
    if (level >= 1 && st->deblock_time_us < budget) {
        mq7_deblock(last, pp, q);
        st->deblock_time_us = elapsed_us(start);
        return;
    }
    yv12_copy_frame(last, pp);
}

// Where the picture goes in the destination, after the clip rectangle and centring; false
// when nothing of it lies inside the destination.
struct Placement {
    int32_t x, y, width, height, uv_width, uv_height;
};

// Expects p to hold the picture size on entry and fills in the position. Shrinking to the clip
// width and destination height comes first, so centring sees the final size: 320 pixels in a
// 640-wide clip move right by 160.
static bool place(VScreen* screen, int32_t screen_w, int32_t screen_h, int32_t x_offset,
                  int32_t y_offset, Placement* p)
{
    int32_t cx = 0, cy = 0, cw = 0;
    ZelDxv_GetVScreenClip(screen, &cx, &cy, &cw, nullptr);
    p->x = cx + x_offset;
    p->y = cy + y_offset;
    if (cw < p->width) {
        p->width = cw;
        p->uv_width = (cw + 1) / 2;
    }
    if (screen_h < p->height) {
        p->height = screen_h;
        p->uv_height = (screen_h + 1) / 2;
    }
    if (p->width < cw) p->x += (cw - p->width) / 2;
    // An even x keeps luma and half-width chroma aligned, because the chroma column is x / 2.
    if (p->x & 1) p->x -= 1;
    if (p->height < screen_h) p->y += (screen_h - p->height) / 2;
    // The clip rectangle may lie partly outside the destination: keep to the destination.
    if (p->x < 0 || p->y < 0 || p->x >= screen_w || p->y >= screen_h) return false;
    // Crops on the right: x 600 and width 100 on a 640-wide destination leave 40 luma and 20
    // chroma columns.
    if (p->x + p->width > screen_w) {
        p->width = screen_w - p->x;
        p->uv_width = (p->width + 1) / 2;
    }
    if (p->y + p->height > screen_h) {
        p->height = screen_h - p->y;
        p->uv_height = (p->height + 1) / 2;
    }
    return p->width > 0 && p->height > 0;
}

// Second and third planes of a planar destination of height h: for a bottom-up one (negative
// pitch) the planes follow the luma plane in memory and are written from their last rows.
static void place_planar(CcSourcePicture* pic, uint8_t* address, int32_t pitch, int32_t h,
                         const Placement& p)
{
    int32_t chroma_pitch = (pitch + 1) >> 1;
    uint8_t* plane2_top = nullptr;
    cc_planar_chroma_planes(address, pitch, h, &plane2_top, &pic->plane3_offset);
    // Chroma has half the rows and columns, so the luma position is halved both ways. The signed
    // offset also works for a negative pitch.
    pic->dst_plane2 = plane2_top + (ptrdiff_t)(p.y / 2) * chroma_pitch + p.x / 2;
    pic->uv_plane_size = pitch >= 0 ? chroma_pitch * p.uv_height : 0;
}

// Draws the current picture with an offset from the clip origin. A missing surface, a missing
// picture or a placement outside the destination returns DXV_OK without drawing; errors are kept
// for a failed allocation and an unusable output format.
int mq7dxv_render(XImage* image, VScreen* screen, Mq7DxvState* st, int32_t x_offset,
                  int32_t y_offset)
{
    if (!screen) return DXV_OK;
    uint8_t* address = nullptr;
    int32_t screen_w = 0, screen_h = 0, pitch = 0;
    if (ZelDxv_GetVScreenInfo(screen, &address, &screen_w, &screen_h, &pitch) != DXV_OK || !address)
        return DXV_OK;
    Mq7FrameState* fs = mq7dxv_borrowed_frame_state(st);
    if (!fs || !fs->last.allocation || !fs->pp.allocation || fs->width == 0 || fs->height == 0) {
        // No key frame decoded yet: nothing is drawn, and the cleared address tells the
        // caller that its buffer holds no picture.
        mq7_log_info("mq7dxv: no key frame decoded yet, nothing drawn\n");
        ZelDxv_AlterVScreenAddr(screen, nullptr);
        return DXV_OK;
    }

    uint32_t decode_us = st->decoder ? st->decoder->decode_time_us : 0;
    // Clamped at 0, because the unsigned subtraction would otherwise wrap to a huge budget after a
    // slow decode.
    uint32_t budget = decode_us >= MQ7_FRAME_BUDGET_US ? 0 : MQ7_FRAME_BUDGET_US - decode_us;
    // Unmeasured steps get a guess from the decode time: 10000 us gives 5000 for deblocking and
    // 10000 for smoothing.
    if (st->deblock_time_us == 0) st->deblock_time_us = decode_us >> 1;
    if (st->smooth_time_us == 0) st->smooth_time_us = decode_us;
    // The reset must follow the guesses above. The zeros then reach post_process, where both steps
    // look free under a non-zero budget, so a step that had been ruled out as too slow can be
    // timed again.
    if (st->countdown == 0) {
        st->countdown = MQ7_REMEASURE_COUNTDOWN;
        st->deblock_time_us = 0;
        st->smooth_time_us = 0;
    } else {
        st->countdown--;
    }

    if (st->pp_level == 0) {
        st->out_frame = fs->last;
    } else {
        // Divides by eight, rounding to nearest: 100 gives 13, 99 gives 12.
        int q = (st->level_average + 4) / 8;
        // MMX registers overlap the x87 registers, and the deblocking strength is computed in
        // floating point, so the state is cleared before the step and again after its MMX passes.
        mq7_clear_mmx_state();
        // Adding 100 to a level turns the statistics on and is taken off again: 104 runs level 4
        // with text.
        bool stats = st->pp_level >= 100;
        post_process(st, fs, stats ? st->pp_level - 100 : st->pp_level, q, budget);
        mq7_clear_mmx_state();
        Yv12Buffer* pp = &fs->pp;
        if (st->add_noise == 1)
            mq7_add_noise(pp->y, pp->y_width, pp->y_height, pp->y_stride, 63 - q);
        if (stats) {
            char text[160];
            std::snprintf(
                text, sizeof text, "F:%1ldG:%1ldQ:%3ldF:%3ldP:%dS:%6ld,T:%d,2:%d,4:%d,M:%d",
                (long)(fs->frame_type == 0), (long)fs->golden_refresh, (long)fs->q_index,
                (long)fs->filter_level, st->pp_level, (long)ZelDxv_GetXImageDataLength(image),
                (int)decode_us, (int)st->deblock_time_us, (int)st->smooth_time_us, (int)budget);
            // Drawn after the noise so the text stays clean, and into pp so the decoder's
            // reference frame is untouched.
            mq7_draw_text(text, pp->y, pp->y_stride, pp->y_width, pp->y_height);
        }
        st->out_frame = *pp;
    }

    Placement p{};
    uint32_t hs = fs->hscale & 3, vs = fs->vscale & 3;
    if (hs || vs) {
        const Yv12Buffer* shown = &st->out_frame;
        // Code 2 on 320 columns gives 533, which is then raised to the even width 534.
        int32_t w = shown->y_width * scale_out[hs] / scale_in[hs];
        if (w & 1) w++;
        int32_t h = scale_out[vs] * shown->y_height / scale_in[vs];
        if (yv12_alloc_frame_buffer(&st->scaled_frame, w, h, 8) != 0) {
            mq7_log_error("mq7dxv: no memory for the %dx%d scaled picture\n", w, h);
            return DXV_ERR_NO_MEMORY;
        }
        yv12_scale_or_copy(shown, &st->scaled_frame, w, h, 1, scale_out[hs], scale_in[hs],
                           scale_out[vs], scale_in[vs]);
        cc_describe_picture(&st->scaled_frame, &st->picture);
        // The placed size comes from the stream's dimensions, not from the buffer width used for
        // scaling.
        p.width = scale_out[hs] * (int32_t)fs->width / scale_in[hs];
        p.height = scale_out[vs] * (int32_t)fs->height / scale_in[vs];
    } else {
        cc_describe_picture(&st->out_frame, &st->picture);
        p.width = (int32_t)fs->width;
        p.height = (int32_t)fs->height;
    }
    p.uv_width = p.width / 2;
    p.uv_height = p.height / 2;

    if (!st->converter || st->converter == cc_no_converter()) return DXV_ERR_FORMAT;
    int bpp = cc_bytes_per_pixel(st->output_format);
    if (bpp <= 0) return DXV_ERR_FORMAT;
    if (!place(screen, screen_w, screen_h, x_offset, y_offset, &p)) return DXV_OK;
    CcSourcePicture* pic = &st->picture;
    pic->y_width = p.width;
    pic->y_height = p.height;
    pic->uv_width = p.uv_width;
    pic->uv_height = p.uv_height;
    // The converter steps rows by minus the stride: negated, it reads top-down.
    pic->y_stride = -pic->y_stride;
    pic->uv_stride = -pic->uv_stride;
    // Byte address of the top-left pixel; with a negative pitch, larger y moves back through
    // memory.
    uint8_t* dest = address + (ptrdiff_t)p.x * bpp + (ptrdiff_t)p.y * pitch;
    if (st->output_format == ZELDXV_YV12 || st->output_format == ZELDXV_I420)
        place_planar(pic, address, pitch, screen_h, p);
    st->converter(dest, pitch, pic);
    return DXV_OK;
}
