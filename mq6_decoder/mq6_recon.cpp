#include "mq6_decoder/mq6_recon.h"

#include <cstring>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_slots.h"

void mq6d_idct_mb(Mq6Decoder *dec)
{
    for (int b = 0; b < 6; b++) {
        Mq6BlockDesc *bd = &dec->blocks[b];
        uint32_t count = bd->coeff_count <= 64 ? bd->coeff_count : 64;
        mq6d_idct_by_count[count](bd->coeffs, bd->dequant, bd->residual);
        std::memset(bd->coeffs, 0, 64 * sizeof(int16_t));
    }
}

void mq6d_recon_intra_c(Mq6Decoder *dec)
{
    for (int b = 0; b < 6; b++) {
        const Mq6BlockDesc *bd = &dec->blocks[b];
        uint8_t *dst = dec->new_base + bd->offset;
        const int16_t *res = bd->residual;
        for (int r = 0; r < 8; r++, dst += bd->row_stride, res += 8)
            for (int x = 0; x < 8; x++)
                dst[x] = mq6_clamp_sum16(res[x] + 128);
    }
}

void mq6d_recon_inter_nomv(Mq6Decoder *dec)
{
    (void)dec;
    mq6_log_error("mq6d: reconstruction without vector is not built yet\n");
}

void mq6d_recon_inter_mv(Mq6Decoder *dec)
{
    (void)dec;
    mq6_log_error("mq6d: motion-compensated reconstruction is not built yet\n");
}
