// Fuzzes the container parser and the read-ahead buffer: the input is opened as a file,
// read through the stream handles, positioned and read directly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "stream_plugin/avi_source/hfb.h"
#include "stream_plugin/avi_source/hfb_log.h"

namespace {

// One in-memory file serves the whole process, so it still holds the previous input until the
// caller truncates it. After a failed creation fd stays -1 and the next call tries again.
int container_fuzz_fd()
{
    static int fd = -1;
    if (fd < 0) fd = memfd_create("container_fuzz", 0);
    return fd;
}

void container_fuzz_read(HfbBuffer* b, HfbFile* f, HfbStreamHandle** h, int n, int frame)
{
    if (HFB_Seek(b, f, frame, 2048) < 0) return;
    std::vector<bool> ended(size_t(n), false);
    // Stops at the first turn that neither fills the buffer nor gets anything from a handle; 400
    // turns bound the rest.
    for (int turn = 0; turn < 400; turn++) {
        bool progress = HFB_Fill(b, 2048, HFB_FILL_ALWAYS) > 0;
        for (int i = 0; i < n; i++) {
            for (int k = 0; k < 64 && !ended[size_t(i)]; k++) {
                uint8_t* data = nullptr;
                int size = 0;
                int e = HFB_GetNextFrame(h[i], &data, &size, 1, 1);
                if (e == HFB_FRAME_END) ended[size_t(i)] = true;
                // A bad chunk counts as progress, so a turn that meets nothing else does not end
                // the reading.
                if (e == HFB_FRAME_BAD_CHUNK) progress = true;
                if (e < 0) break;
                // The volatile sink keeps the compiler from dropping these loads, so a wrong
                // pointer or size is really touched.
                volatile uint8_t sink = size > 0 ? data[0] ^ data[size - 1] : 0;
                (void)sink;
                HFB_GetFrameTime(h[i], e);
                HFB_GetFrameDuration(h[i], e);
                HFB_ReleaseFrame(b, e);
                progress = true;
            }
            HFB_GetFramesBuffered(h[i]);
        }
        if (!progress) break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    hfb_set_loglevel(0);
    int fd = container_fuzz_fd();
    // Without the truncation a short input would keep the tail of a longer one before it.
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size && pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    HfbBuffer* b = HFB_CreateBuffer(8192, 0);
    if (!b) return 0;
    HfbFile* f = HFB_OpenFile(path, b, nullptr);
    if (f) {
        int n = 0;
        HfbStreamHandle** h = HFB_GetStreamArray(f, 0, &n);
        if (h) {
            container_fuzz_read(b, f, h, n, 0);
            int k = HFB_FindKeyFrame(h[0], 3);
            // A result of 0 or below becomes frame 1, so the second pass does not repeat the first
            // from frame 0.
            container_fuzz_read(b, f, h, n, k > 0 ? k : 1);
            std::vector<uint8_t> dst(4096);
            for (int i = 0; i < n; i++) {
                for (int frame = 0; frame < 4; frame++) {
                    // Passed by address, so it is set back to 4096 before each read.
                    int cap = int(dst.size());
                    HFB_ReadDataBlocking(h[i], dst.data(), &cap,
                                         f->index_kind == HFB_INDEX_KEY_INDEXED ? 1 : 0, frame);
                }
                HFB_PeekFrameWord(b, i * 4);
            }
            double a, v;
            HFB_GetStartTimes(f, &a, &v);
            HFB_GetIndexTime(f, &a);
            HFB_ReleaseStreamArray(h, n);
        }
        HFB_CloseFile(f);
    }
    HFB_DestroyBuffer(b);
    return 0;
}
