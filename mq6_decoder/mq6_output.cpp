#include "mq6_decoder/mq6_output.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "decoder_framework/yv12_scale.h"
#include "mq6_decoder/mq6_clock.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"
#include "mq6_decoder/mq6_slots.h"
#include "platform/win_gdi.h"
#include "platform/win_vfw.h"

namespace {

const uint32_t kLevelOrder[4] = {6, 5, 4, 8};

uint32_t first_level_below(const Mq6Decoder* dec, uint32_t extra, uint32_t limit)
{
    for (uint32_t level : kLevelOrder)
        if (dec->pp_avg_us[level] + extra < limit) return level;
    return 0;
}

inline int32_t min32(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

} // namespace

uint32_t mq6d_choose_pp_level(Mq6Decoder* dec)
{
    uint32_t base = dec->decode_us + dec->pp_avg_us[8] + dec->blit_avg_us;
    uint32_t steady = dec->decode_avg_us + dec->blit_avg_us;
    uint32_t total = dec->pp_avg_us[dec->pp_level % 10] + base;
    if (!dec->pp_avg_us[6]) dec->pp_avg_us[6] = steady >> 1;
    if (!dec->pp_avg_us[5]) dec->pp_avg_us[5] = steady >> 1;
    if (!dec->pp_avg_us[4]) dec->pp_avg_us[4] = steady >> 2;
    if (!dec->pp_avg_us[8]) dec->pp_avg_us[8] = steady >> 3;
    uint32_t b = dec->cpu_budget;
    if (b == 0) return dec->pp_level;
    int32_t over = (int32_t)(b * 31000 / 100), keep_high = (int32_t)(b * 30000 / 100),
            keep_low = (int32_t)(b * 28000 / 100);
    if ((int32_t)total > over) {
        dec->decode_avg_us = dec->decode_us;
        return first_level_below(dec, base, (uint32_t)over);
    }
    if ((int32_t)total > keep_low && (int32_t)total < keep_high) return dec->pp_level;
    return first_level_below(dec, steady, (uint32_t)keep_low);
}

void mq6d_get_postproc_frame(Mq6Decoder* dec, CcSourcePicture* picture)
{
    uint32_t t0, t1;
    mq6d_read_tsc(&t0);
    dec->pp_level = mq6d_choose_pp_level(dec);
    Yv12Buffer* shown = dec->last_frame;
    uint32_t level = dec->pp_level;
    if (!shown) return; // nothing decoded yet: the description stays as it was
    if ((level != 0 || (dec->interlaced && dec->deinterlace)) && dec->pp_frame) {
        int32_t run = (int32_t)(level > 200 ? level - 200 : level > 100 ? level - 100 : level);
        mq6d_postprocess(dec, dec->frame_type, run, (int32_t)dec->avg_q);
        shown = dec->pp_frame;
        mq6d_read_tsc(&t1);
        if (level > 200)
            mq6d_show_mb_modes(dec);
        else if (level > 100)
            mq6d_show_stats(dec);
    } else {
        mq6d_read_tsc(&t1);
    }
    if (dec->luma_clamp_low != 0 && dec->pp_frame)
        mq6_pp_dsp.clamp_luma((int32_t)dec->luma_clamp_low, (int32_t)dec->luma_clamp_high,
                              dec->pp_frame, dec->pp_frame);
    if ((dec->coded_width < dec->requested_width || dec->coded_height < dec->requested_height) &&
        dec->scaled_frame && dec->scaled_frame->allocation) {
        // A header may declare a display larger than the scaled frame; the scaler would then
        // place the picture before the frame's first byte, so it is held to the frame.
        Yv12Buffer* sf = dec->scaled_frame;
        yv12_scale_or_copy(shown, sf, min32((int32_t)dec->display_width, sf->y_width),
                           min32((int32_t)dec->display_height, sf->y_height),
                           (int32_t)dec->scaling_mode, (int32_t)dec->h_out, (int32_t)dec->h_in,
                           (int32_t)dec->v_out, (int32_t)dec->v_in);
        shown = sf;
    }
    cc_describe_picture(shown, picture);
    uint32_t t = dec->cpu_mhz ? (t1 - t0) / dec->cpu_mhz : 0;
    uint32_t& avg = dec->pp_avg_us[dec->pp_level % 10];
    avg = avg == 0 ? t : (7 * avg + t) >> 3;
}

namespace {

// The text in the window layer's built-in font as a one-bit bitmap of 8 rows, 8 pixels (one
// byte) per character, top row first. The layer draws into 32-bit bitmaps only, so the text
// is drawn white on black there and each lit pixel becomes a set bit. False when the layer
// cannot draw.
bool render_text_bits(const char* text, int n, std::vector<uint8_t>* bits)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = (uint32_t)sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 8 * n;
    info.bmiHeader.biHeight = -8;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = CreateCompatibleDC(0);
    if (!dc) return false;
    void* pixels = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &pixels, 0, 0);
    bool drawn = false;
    if (bitmap && pixels) {
        HGDIOBJ old = SelectObject(dc, bitmap);
        SetTextColor(dc, RGB(255, 255, 255));
        // One character at a time: the font's own cells are narrower than 8 pixels.
        drawn = true;
        for (int i = 0; i < n; i++) drawn = TextOutA(dc, 8 * i, 0, text + i, 1) != 0 && drawn;
        GdiFlush();
        bits->assign((size_t)n * 8, 0);
        const uint32_t* row = static_cast<const uint32_t*>(pixels);
        for (int y = 0; y < 8; y++, row += 8 * n)
            for (int x = 0; x < 8 * n; x++)
                if (row[x] & 0xFFFFFFu)
                    (*bits)[(size_t)y * n + x / 8] |= (uint8_t)(0x80u >> (x & 7));
        SelectObject(dc, old);
    }
    if (bitmap) DeleteObject(bitmap);
    DeleteDC(dc);
    return drawn;
}

} // namespace

int mq6d_draw_text(Mq6Decoder* dec, uint32_t offset, const char* format, ...)
{
    char text[257];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    n = n < 0 ? 0 : n > 256 ? 256 : n;
    Yv12Buffer* frame = dec ? dec->pp_frame : nullptr;
    std::vector<uint8_t> bits;
    if (n == 0 || !frame || !frame->allocation || !render_text_bits(text, n, &bits)) return n;
    // The frame is shown bottom row first: the bitmap's last row goes to the first buffer
    // row, so that the text reads upright. Pixels past a row's end or the luma plane are cut.
    uint32_t stride = (uint32_t)frame->y_stride;
    uint32_t luma_end = stride * (uint32_t)(frame->y_height + 2 * frame->border);
    uint32_t column = offset % stride;
    for (uint32_t r = 0; r < 8; r++) {
        uint32_t start = offset + r * stride;
        if (start >= luma_end) break;
        const uint8_t* row_bits = bits.data() + (size_t)(7 - r) * n;
        for (uint32_t x = 0; x < 8u * (uint32_t)n && column + x < stride; x++)
            if (row_bits[x / 8] & (0x80u >> (x & 7))) frame->allocation[start + x] = 255;
    }
    return n;
}

void mq6d_show_stats(Mq6Decoder* dec)
{
    if (!dec->pp_frame) return;
    mq6d_draw_text(dec, (uint32_t)(dec->pp_frame->y_stride + 1) * 48,
                   "F:%d G:%d Q:%d S:%d B: %d W:%d H:%d V:%d Decode:%8d, Blit:%8d, PP:%8d, P:%d",
                   (int)dec->frame_type, (int)dec->golden_refresh,
                   dec->quant ? (int)dec->quant->q_index : 0, (int)dec->frame_size,
                   (int)dec->bool_first.position, (int)dec->block_cols, (int)dec->block_rows,
                   (int)dec->version, (int)dec->decode_avg_us, (int)dec->blit_avg_us,
                   (int)dec->pp_avg_us[8], (int)dec->pp_level);
}

void mq6d_show_mb_modes(Mq6Decoder* dec)
{
    if (!dec->pp_frame || !dec->mb_modes) return;
    for (uint32_t r = 0; r < dec->mb_rows; r++)
        for (uint32_t c = 0; c < dec->mb_cols; c++)
            mq6d_draw_text(dec, (uint32_t)dec->pp_frame->y_stride * (16 * r + 5) + 16 * c + 5, "%d",
                           (int)(int8_t)dec->mb_modes[r * dec->mb_cols + c]);
}
