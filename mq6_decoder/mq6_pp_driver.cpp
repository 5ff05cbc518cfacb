#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"
#include "mq6_decoder/mq6_slots.h"

// Steps by level (progressive | interlaced | interlaced and deinterlaced):
//   0       nothing | nothing | deinterlace last_frame
//   1       nothing
//   2, 3, 9+ deblock, extend, dering (interlaced the same)
//   4       deblock | field deblock | field deblock into pp_frame2, deinterlace
//   5, 6    deblock, extend, dering, noise | field deblock, extend, field dering | the same in
//           pp_frame2, deinterlace
//   7       deblock, noise | field deblock | field deblock into pp_frame2, deinterlace
//   8       edge pass | edge pass | edge pass into pp_frame2, deinterlace
void mq6d_postprocess(Mq6Decoder* dec, uint32_t, int32_t level, int32_t q)
{
    Mq6PostProcState* s = dec->pp_state;
    if (!s || !dec->pp_frame || !dec->last_frame) return;
    s->level = level;
    s->q = q < 0 ? 0 : q > 63 ? 63 : q;
    Yv12Buffer *last = dec->last_frame, *pp = dec->pp_frame, *pp2 = dec->pp_frame2;
    const bool fields = s->interlaced != 0;
    const bool deint = fields && s->deinterlace != 0;
    Yv12Buffer* target = deint ? pp2 : pp;
    auto noise = [&] {
        if (!fields) mq6_pp_dsp.add_noise(pp->y, pp->y_width, pp->y_height, pp->y_stride, s->q);
    };
    switch (level) {
    case 0:
        if (deint) mq6_pp_dsp.deinterlace(last, pp);
        break;
    case 1: break;
    case 4:
        if (fields)
            mq6d_deblock_interlaced(dec, last, target);
        else
            mq6d_deblock(dec, last, pp);
        if (deint) mq6_pp_dsp.deinterlace(pp2, pp);
        break;
    case 5:
    case 6:
        if (fields) {
            mq6d_deblock_interlaced(dec, last, target);
            yv12_extend_borders(target);
            mq6d_dering_interlaced(dec, target, target);
            if (deint) mq6_pp_dsp.deinterlace(pp2, pp);
        } else {
            mq6d_deblock(dec, last, pp);
            yv12_extend_borders(pp);
            mq6d_dering(dec, pp, pp);
            noise();
        }
        break;
    case 7:
        if (fields) {
            mq6d_deblock_interlaced(dec, last, target);
            if (deint) mq6_pp_dsp.deinterlace(pp2, pp);
        } else {
            mq6d_deblock(dec, last, pp);
            noise();
        }
        break;
    case 8:
        mq6d_loop_filter_pass(dec, last, target);
        if (deint) mq6_pp_dsp.deinterlace(pp2, pp);
        break;
    default: // 2, 3 and above 8
        mq6d_deblock(dec, last, pp);
        yv12_extend_borders(pp);
        mq6d_dering(dec, pp, pp);
        break;
    }
    mq6d_clear_mmx_state();
}
