// The buffering model's per-stream measurement, the interleaved receiver reports, and
// the buffered-time statistic.
#include <cstring>

#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

namespace {

enum class held { empty, ended, some };

// What stream i holds by the buffering model's measure: milliseconds from its oldest to its
// newest entry, or media bytes. Entries arrive from the network in the order it gave them:
// a newest entry older than the oldest (two time lines after a seek the server answered
// from earlier) counts as nothing buffered rather than as a huge amount.
held stream_amount(RtspPlugin* plug, int i, uint32_t* amt, int* rv)
{
    RtpStream* stream = plug->streams[i];
    *amt = 0;
    *rv = OV_OK;
    zel_buffer_entry oldest{}, newest{};
    int r = zel_buffer_read_front(stream->out_buffer, stream->out_index, &oldest);
    if (r == OV_OK) r = zel_buffer_get_last(stream->out_buffer, stream->out_index, &newest);
    if (r != OV_OK) {
        *rv = r == OV_BUFFER_EMPTY ? OV_OK : r;
        return held::empty;
    }
    uint8_t info = 0;
    int64_t ts = 0, ts2 = 0;
    read_entry_header(oldest.meta_data, nullptr, &ts, nullptr);
    read_entry_header(newest.meta_data, &info, &ts2, nullptr);
    if (info & OV_ENTRY_EOF) return held::ended;
    if (plug->buffering_type == BUFFER_TYPE_MILLI) {
        if (ts2 >= ts)
            *amt = static_cast<uint32_t>(static_cast<double>(ts2 - ts) / 90000.0 * 1000.0);
        else
            RTSP_DEBUG("rtsp_plugin: buffering: stream:%d newest entry %lld before oldest %lld\n",
                       i, static_cast<long long>(ts2), static_cast<long long>(ts));
    } else if (plug->buffering_type == BUFFER_TYPE_BYTES) {
        const int count = zel_buffer_entry_count(stream->out_buffer, stream->out_index);
        const int used = zel_buffer_used(stream->out_buffer, stream->out_index);
        // The entry headers are not media.
        if (count > 0 && used >= OV_ENTRY_HEADER_SIZE * count)
            *amt =
                static_cast<uint32_t>(used) - static_cast<uint32_t>(OV_ENTRY_HEADER_SIZE * count);
    } else {
        ZEL_ASSERT((plug->buffering_type == BUFFER_TYPE_MILLI) ||
                   (plug->buffering_type == BUFFER_TYPE_BYTES));
        *rv = OV_ERROR;
        return held::empty;
    }
    return held::some;
}

uint32_t current_target(const RtspPlugin* plug, int i)
{
    return plug->initial_buffering ? plug->targets[i].prebuffer : plug->targets[i].rebuffer;
}

} // namespace

int rtsp_buffer_fill(RtspPlugin* plug, int i, uint16_t* percent)
{
    if (!plug || i < 0 || i >= plug->numRTPStreamsSetup || !percent || !plug->targets)
        return OV_INVALID_PARAMS;
    uint32_t amt = 0;
    int rv = OV_OK;
    const held h = stream_amount(plug, i, &amt, &rv);
    const uint32_t target = current_target(plug, i);
    double ratio = h == held::ended ? 1.0
                   : target         ? static_cast<double>(amt) / static_cast<double>(target)
                                    : 1.0;
    if (h == held::empty) ratio = 0.0;
    *percent = static_cast<uint16_t>(ratio >= 1.0 ? 100 : ratio * 100.0);
    return rv;
}

int rtsp_check_buffering(RtspPlugin* plug, int i, double* smallest, int* ratio_set, int* all_done)
{
    if (!plug || i < 0 || i >= plug->numRTPStreamsSetup || !smallest || !ratio_set || !all_done ||
        !plug->targets)
        return OV_INVALID_PARAMS;
    uint32_t amt = 0;
    int rv = OV_OK;
    const held h = stream_amount(plug, i, &amt, &rv);
    if (h == held::empty) {
        *all_done = 0;
        return rv;
    }
    // A stream that has ended holds nothing back.
    if (h == held::ended) return OV_OK;
    const uint32_t buf_amt = current_target(plug, i);
    if (amt < buf_amt) *all_done = 0;
    const double ratio = buf_amt ? static_cast<double>(amt) / static_cast<double>(buf_amt) : 1.0;
    bool smallest_here = false;
    if (!*ratio_set || ratio < *smallest) {
        *smallest = ratio;
        *ratio_set = 1;
        smallest_here = true;
    }
    if (amt != 0 && smallest_here)
        RTSP_DEBUG("rtsp_plugin: buffering: stream:%d done:%d amt:%d buf_amt:%d %%:%.2f\n", i,
                   plug->buffering_done, static_cast<int>(amt), static_cast<int>(buf_amt),
                   ratio * 100.0);
    return OV_OK;
}

int rtsp_send_interleaved_rtcp(RtspPlugin* plug)
{
    if (!ZEL_ASSERT(plug->interleaved)) return OV_INVALID_PARAMS;
    for (int i = 0; i < plug->numRTPStreamsSetup; ++i) {
        uint8_t packet[256];
        int length = 0;
        int rv = RTP_GetRTCPPacket(plug->streams[i], packet, sizeof(packet) - 1, &length);
        if (rv != OV_OK) {
            RTSP_ERROR("rtsp: error getting rtcp packet for stream:%d, rv:%d\n", i, rv);
            return rv;
        }
        int sent = 0;
        while (rv == OV_OK && sent < length) {
            int count = 0;
            rv = zel_net_send(&plug->sock, packet + sent, length - sent, &count);
            if (rv == OV_OK && count <= 0) rv = OV_ERROR;
            sent += count > 0 ? count : 0;
        }
        if (!ZEL_ASSERT(sent == length && !rv)) return rv != OV_OK ? rv : OV_ERROR;
    }
    return OV_OK;
}

namespace {

// Milliseconds between the oldest and the newest complete entry of stream i; false when
// either is missing.
bool buffered_ms(RtspPlugin* plug, int i, int32_t* ms)
{
    RtpStream* stream = plug->streams[i];
    if (!stream->out_buffer) return false;
    zel_buffer_entry oldest{}, newest{};
    if (zel_buffer_read_front(stream->out_buffer, stream->out_index, &oldest) != OV_OK ||
        zel_buffer_get_last(stream->out_buffer, stream->out_index, &newest) != OV_OK)
        return false;
    int64_t t0 = 0, t1 = 0;
    read_entry_header(oldest.meta_data, nullptr, &t0, nullptr);
    read_entry_header(newest.meta_data, nullptr, &t1, nullptr);
    // Timestamps come from the server: a span beyond the 32-bit slot is held at its limit.
    const double span = static_cast<double>(t1 - t0) / 90000.0 * 1000.0;
    *ms = span >= 2147483647.0    ? INT32_MAX
          : span <= -2147483648.0 ? INT32_MIN
                                  : static_cast<int32_t>(span);
    return true;
}

} // namespace

int rtsp_get_buffer_ms(RtspPlugin* plug, void* value, int size)
{
    // With no stream there is no slot to repeat: refused rather than written before the
    // array.
    if (!plug || !value || size < 4 || size % 4 != 0 || plug->numRTPStreamsSetup < 1)
        return OV_INVALID_PARAMS;
    const int slots = size / 4;
    const int n = slots < plug->numRTPStreamsSetup ? slots : plug->numRTPStreamsSetup;
    uint8_t* out = static_cast<uint8_t*>(value);
    memset(out, 0, static_cast<size_t>(size));
    int32_t last = 0;
    for (int i = 0; i < n; ++i) {
        int32_t ms = 0;
        if (buffered_ms(plug, i, &ms)) memcpy(out + 4 * i, &ms, 4);
        memcpy(&last, out + 4 * i, 4);
    }
    for (int i = n; i < slots; ++i) memcpy(out + 4 * i, &last, 4);
    return OV_OK;
}
