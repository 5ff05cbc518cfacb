// Byte counting, bandwidth and the fill of a stream's buffer.
#include <cstring>

#include "stream_plugin/common/util/rtp/rtp_lib.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_result.h"

// Keeps a running total of received bytes, turns it into an average rate, and tells how full the
// stream's output buffer is, both as a percentage and as milliseconds of media. The bandwidth
// clock starts with the first bytes counted, so the rate covers the time since data began to
// arrive and not since set-up.
int RTP_CountBytes(RtpStream* rtp, int64_t bytes)
{
    if (!rtp) return OV_INVALID_PARAMS;
    if (bytes <= 0) return OV_OK;
    if (rtp->bytes_received == 0) timer_start(&rtp->bw_timer, 0);
    rtp->bytes_received += bytes;
    return OV_OK;
}

int RTP_GetBandwidth(RtpStream* rtp, double* bytes_per_second)
{
    if (!rtp || !bytes_per_second) return OV_INVALID_PARAMS;
    *bytes_per_second = 0.0;
    if (rtp->bytes_received == 0) return OV_OK;
    const int64_t ms = timer_get_time(&rtp->bw_timer);
    // Within the first millisecond the rate stays 0, which avoids a division by zero.
    if (ms > 0) *bytes_per_second = double(rtp->bytes_received) / (double(ms) * 0.001);
    return OV_OK;
}

int RTP_GetBufferLevel(RtpStream* rtp, uint16_t* percent)
{
    if (!rtp || !percent) return OV_INVALID_PARAMS;
    *percent = 0;
    if (!rtp->out_buffer) return OV_OK;
    const int size = zel_buffer_size(rtp->out_buffer, rtp->out_index);
    const int used = zel_buffer_used(rtp->out_buffer, rtp->out_index);
    // The fraction is cut, not rounded: 1000 used of 32768 gives 3.
    if (size > 0 && used > 0) *percent = uint16_t(double(used) / double(size) * 100.0);
    return OV_OK;
}

int RTP_GetBufferedMs(RtpStream* rtp, int32_t* ms)
{
    if (!rtp || !ms) return OV_INVALID_PARAMS;
    *ms = 0;
    zel_buffer_entry first{}, last{};
    int rv = zel_buffer_read_front(rtp->out_buffer, rtp->out_index, &first);
    if (rv != OV_OK) return rv;
    rv = zel_buffer_get_last(rtp->out_buffer, rtp->out_index, &last);
    if (rv != OV_OK) return rv;
    int64_t t0 = 0, t1 = 0;
    // Entry times tick at 90 kHz, so a distance of 45000 between the two becomes 500 ms.
    read_entry_header(first.meta_data, nullptr, &t0, nullptr);
    read_entry_header(last.meta_data, nullptr, &t1, nullptr);
    *ms = int32_t(double(t1 - t0) / 90000.0 * 1000.0);
    return OV_OK;
}
