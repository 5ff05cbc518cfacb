// Frames of an AVI-family file, as the file reader hands them out, for the test server.
#include <string>

#include "orvana/plugin_common.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "tools/rtp_sender/rtp_sender.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace rtp_sender {

namespace {

// Records the open result delivered through the reader's callback. -9999 means no result yet;
// callbacks with other reasons leave it unchanged.
struct reader_events {
    int opened = -9999;
    static void cb(void* ctx, int reason, int rv, int, const char*)
    {
        if (reason == OPEN_CB) static_cast<reader_events*>(ctx)->opened = rv;
    }
};

// Opens path with the file reader and runs it until the open completes.
int open_reader(const std::string& path, reader_events* ev, void** inst)
{
    // On OV_OK the caller owns *inst and must close it. On failure the instance is already closed
    // and *inst is null.
    const ov_stream_plugin* p = aviReader_get_plugin();
    *inst = nullptr;
    int rv = p->open(("file://" + path).c_str(), "", reader_events::cb, ev, 0, inst);
    if (rv < 0 || !*inst) return rv < 0 ? rv : OV_ERROR;
    // The open finishes asynchronously, so the reader is driven by update until the callback
    // fires, an update fails or the turn limit is reached.
    for (int i = 0; i < 100000 && ev->opened == -9999 && rv >= 0; i++) rv = p->update(*inst);
    if (ev->opened != OV_OK) {
        p->close(*inst, nullptr, nullptr);
        *inst = nullptr;
        // If the callback never fired, the marker value is replaced by a general error so that it
        // does not leak to the caller.
        return ev->opened == -9999 ? OV_ERROR : ev->opened;
    }
    return OV_OK;
}

} // namespace

int data_format_from_file(const std::string& path, std::string* out)
{
    const ov_stream_plugin* p = aviReader_get_plugin();
    reader_events ev;
    void* inst = nullptr;
    const int rv = open_reader(path, &ev, &inst);
    if (rv != OV_OK) return rv;
    char* text = p->get_data_format(inst);
    // The text is copied before it is freed; a null text leaves *out untouched and returns an
    // error.
    if (text) *out = text;
    zel_free(text);
    p->close(inst, nullptr, nullptr);
    return text ? OV_OK : OV_ERROR;
}

// Plays the file by repeated updates and sorts its entries into one script per stream. Frames are
// appended, so scripts already in *out keep theirs, and frames read before an error stay there.
int scripts_from_file(const std::string& path, const std::vector<double>& clockrates,
                      std::map<int, stream_script>* out)
{
    const ov_stream_plugin* p = aviReader_get_plugin();
    reader_events ev;
    void* inst = nullptr;
    int rv = open_reader(path, &ev, &inst);
    if (rv != OV_OK) return rv;
    rv = p->play(inst, nullptr, reader_events::cb, &ev);
    zel_buffer* buf = nullptr;
    std::vector<bool> done;
    // Bounded: a file of a few hundred frames needs far fewer turns.
    for (int turn = 0; turn < 1000000 && rv >= 0; turn++) {
        rv = p->update(inst);
        // The buffer may not exist during the first turns, so it is asked for again until it does.
        if (!buf && p->get_output_buffers(inst, &buf) != OV_OK) buf = nullptr;
        if (!buf) continue;
        const int n = zel_buffer_num_buffers(buf);
        // Growing keeps the flags already set and starts streams that appear later as unfinished.
        done.resize(size_t(n), false);
        for (int s = 0; s < n; s++) {
            zel_buffer_entry e{};
            while (!done[size_t(s)] && zel_buffer_read_front(buf, s, &e) == OV_OK) {
                uint8_t info = 0;
                int64_t ts90 = 0;
                read_entry_header(e.meta_data, &info, &ts90, nullptr);
                if (info & OV_ENTRY_EOF) {
                    done[size_t(s)] = true;
                } else if (e.size >= 1 && !(info & OV_ENTRY_TIMESTAMP)) {
                    const double rate =
                        size_t(s) < clockrates.size() ? clockrates[size_t(s)] : 90000.0;
                    frame f;
                    // The first byte of an entry is a flag, with 1 marking a key frame, and is not
                    // part of the frame's data.
                    f.key = e.data[0] == 1;
                    f.data.assign(e.data + 1, e.data + e.size);
                    // Rescales from 90 kHz, dropping the fraction: 3000 at a clock rate of 8000
                    // becomes 266.
                    f.ts = uint32_t(double(ts90) * rate / 90000.0);
                    (*out)[s].frames.push_back(std::move(f));
                }
                // Releases the front entry, whatever its kind, so that the next read moves on. It
                // comes last because e.data is still read above.
                zel_buffer_rfe(buf, s);
            }
        }
        // With no streams known yet, an empty list must not count as finished.
        bool all = !done.empty();
        for (bool d : done) all = all && d;
        if (all) break;
    }
    p->close(inst, nullptr, nullptr);
    return rv < 0 ? rv : OV_OK;
}

} // namespace rtp_sender
