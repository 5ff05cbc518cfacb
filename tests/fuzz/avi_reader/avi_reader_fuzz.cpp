// A whole file through the file reader as the core drives it: open, play (from a range, or in
// fast forward or rewind), updates with the stream buffers drained, pause and resume, close.
//   input: one mode byte, then the file
//   mode bits 0-1: play, play from the middle, fast forward, rewind; bit 2: no audio;
//   bit 3: pause and resume part-way; bit 4: play again from the start part-way;
//   bit 5: a key-indexed file read frame by frame; bit 6: a read-ahead buffer too small for
//   the frames, which the reader must grow.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "stream_plugin/avi_reader/avi_reader.h"
#include "stream_plugin/avi_source/hfb_log.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

int avi_reader_fuzz_fd()
{
    static int fd = -1;
    if (fd < 0) fd = memfd_create("avi_reader_fuzz", 0);
    return fd;
}

void ignore(void*, int, int, int, const char*) {}
int quiet(void*, int, const char*, va_list)
{
    return 0;
}
int quiet_assert(void*, const char*, const char*, int)
{
    return 0;
}

void drain(zel_buffer* b)
{
    int n = zel_buffer_num_buffers(b);
    for (int i = 0; i < n; i++) {
        zel_buffer_entry e;
        while (zel_buffer_read_front(b, i, &e) == 0) {
            volatile uint8_t sink = e.size > 0 ? e.data[0] ^ e.data[e.size - 1] : 0;
            (void)sink;
            zel_buffer_rfe(b, i);
        }
    }
}

playinfo range(double start, int scale)
{
    playinfo p = {};
    p.sdata.range_set = 1;
    p.sdata.scale_set = 1;
    p.sdata.scale = scale;
    p.sdata.start = start;
    p.sdata.end = -1.0;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        zel_log_set_hook(quiet, nullptr);
        zel_util_set_assert_callback(quiet_assert, nullptr);
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    int fd = avi_reader_fuzz_fd();
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size > 1 && pwrite(fd, data + 1, size - 1, 0) != ssize_t(size - 1)) return 0;
    char url[64];
    std::snprintf(url, sizeof url, "file:///proc/self/fd/%d", fd);
    // Small buffers keep the runs fast; a file's own suggested sizes must not decide them here.
    std::string options = (mode & 64) ? "hfb_buf_size=1024" : "hfb_buf_size=16384";
    options += "&vid_buf_size=65536&aud_buf_size=65536";
    if (mode & 4) options += "&noaudio=1";
    if (mode & 32) options += "&keyFile=1";
    const ov_stream_plugin* d = aviReader_get_plugin();
    void* r = nullptr;
    if (d->open(url, options.c_str(), ignore, nullptr, ZELLOG_NONE, &r) != 0 || !r) return 0;
    zel_free(d->get_data_format(r));
    char clip[256];
    int clip_size = sizeof clip;
    d->get_param(r, "clip-info", clip, &clip_size);
    zel_buffer* out = nullptr;
    d->get_output_buffers(r, &out);

    playinfo p;
    int rv = 0;
    switch (mode & 3) {
    case 0: rv = d->play(r, nullptr, ignore, nullptr); break;
    case 1:
        p = range(0.5, 1);
        rv = d->play(r, &p, ignore, nullptr);
        break;
    case 2:
        p = range(0.0, 4);
        rv = d->ff(r, &p, ignore, nullptr);
        break;
    default:
        p = range(1.0, -4);
        rv = d->rw(r, &p, ignore, nullptr);
        break;
    }
    if (rv == 0) {
        for (int turn = 0; turn < 300; turn++) {
            int u = d->update(r);
            if (out) drain(out);
            if (u == OV_DONE || (u < 0 && u != OV_BUFFER_FULL)) break;
            if (turn == 20 && (mode & 8)) {
                d->pause(r, ignore, nullptr);
                d->update(r);
                d->play(r, nullptr, ignore, nullptr);
            }
            if (turn == 40 && (mode & 16)) {
                p = range(0.0, 1);
                d->play(r, &p, ignore, nullptr);
            }
        }
        d->stop(r, ignore, nullptr);
    }
    d->close(r, ignore, nullptr);
    return 0;
}
