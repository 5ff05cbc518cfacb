/*
 * Serves a local file through a table of source callbacks, so that callers work with a SalSource
 * pointer instead of a descriptor. Opening allocates the state, measures the file and hands the
 * object out; the other callbacks turn the pointer back into that state by its tag and refuse one
 * that does not match. Reads and seeks keep a position beside the kernel's own, from which the
 * remaining bytes are computed. Closing frees the object, so it has to be the last call on it.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "stream_plugin/avi_source/hfb_log.h"
#include "stream_plugin/avi_source/sal_source.h"

struct FileSource {
    // Read through a SalSource pointer before the cast back, so it must stay where SalSource keeps
    // its tag.
    uint32_t tag;
    int descriptor;
    // Measured once at open; a file that grows later still reports its old end.
    int64_t size;
    char* name;       // any length: names longer than a fixed field are not refused
    int64_t position; // kept here so that measuring what remains costs no system call
    char error_text[256];
    int error_code;
};

const SalKind file_source_kind = {
    .tag = SAL_TAG_FILE,
    .open = file_source_open,
    .close = file_source_close,
    .read = file_source_read,
    .read_full = file_source_read,
    .seek = file_source_seek,
    .get_name = file_source_name,
    .remaining = file_source_remaining,
    .get_error = file_source_get_error,
};

namespace {
FileSource* file_source_of(SalSource* s)
{
    return s && s->tag == SAL_TAG_FILE ? reinterpret_cast<FileSource*>(s) : nullptr;
}
} // namespace

int file_source_set_error(FileSource* f, int code, const char* detail)
{
    const char* text = sal_error_text(code);
    // A code without a text leaves the previously stored error as it was.
    if (!text) return SAL_ERR_NO_TEXT;
    if (detail)
        std::snprintf(f->error_text, sizeof f->error_text, "%s : %s", text, detail);
    else
        std::snprintf(f->error_text, sizeof f->error_text, "%s", text);
    f->error_code = code;
    return 0;
}

int file_source_open(const char* name, SalSource** out, const SalStart* start)
{
    if (!name || !out) return -1;
    FileSource* f = static_cast<FileSource*>(std::calloc(1, sizeof(FileSource)));
    if (!f) return -1;
    f->tag = SAL_TAG_FILE;
    f->descriptor = -1;
    f->name = strdup(name);
    if (!f->name) {
        std::free(f);
        return -1;
    }
    f->descriptor = ::open(name, O_RDONLY | O_CLOEXEC);
    // Seeking to the end yields the size and also refuses anything that cannot seek, such as a
    // pipe. The position then returns to 0 or goes to the start offset, which counts from the
    // beginning of the file.
    int64_t end = f->descriptor >= 0 ? ::lseek(f->descriptor, 0, SEEK_END) : -1;
    if (f->descriptor < 0 || end < 0 || ::lseek(f->descriptor, 0, SEEK_SET) < 0 ||
        (start && ::lseek(f->descriptor, start->offset, SEEK_SET) < 0)) {
        char detail[600];
        std::snprintf(detail, sizeof detail, "%.500s: %s", name, std::strerror(errno));
        file_source_set_error(f, SAL_ERR_OPENING_FILE, detail);
        hfb_log_error("file_source_open: %s\n", f->error_text);
        // The object is freed below, so its text is handed on here; file_source_get_error needs a
        // live source.
        sal_set_open_error(f->error_text);
        if (f->descriptor >= 0) ::close(f->descriptor);
        std::free(f->name);
        std::free(f);
        return -1;
    }
    f->size = end;
    f->position = start ? start->offset : 0;
    *out = reinterpret_cast<SalSource*>(f);
    return 0;
}

void file_source_close(SalSource* s)
{
    FileSource* f = file_source_of(s);
    if (!f) return;
    if (f->descriptor >= 0) ::close(f->descriptor);
    std::free(f->name);
    std::free(f);
}

int file_source_read(SalSource* s, void* dst, int n)
{
    FileSource* f = file_source_of(s);
    if (!f || n < 0) return -1;
    // Without a destination, n bytes are skipped. A seek may pass the end of the file, and n is
    // returned even then.
    if (!dst) {
        int64_t at = ::lseek(f->descriptor, n, SEEK_CUR);
        if (at < 0) return -1;
        f->position = at;
        return n;
    }
    if (n == 0) return 0;
    // A regular file reads short only at its end; the loop covers interrupted reads.
    int got = 0;
    while (got < n) {
        ssize_t r = ::read(f->descriptor, static_cast<char*>(dst) + got, size_t(n - got));
        if (r < 0) {
            if (errno == EINTR) continue;
            // Bytes read before the failure have moved the kernel's position, so it is asked for
            // instead of computed.
            f->position = ::lseek(f->descriptor, 0, SEEK_CUR);
            return got ? got : -1;
        }
        if (r == 0) break;
        got += int(r);
    }
    f->position += got;
    return got;
}

int64_t file_source_seek(SalSource* s, int64_t offset, int whence)
{
    FileSource* f = file_source_of(s);
    if (!f) return -1;
    int64_t at = ::lseek(f->descriptor, offset, whence);
    if (at >= 0) f->position = at;
    return at;
}

int file_source_name(SalSource* s, char* dst, int size)
{
    FileSource* f = file_source_of(s);
    if (!f || !dst) return -1;
    size_t len = std::strlen(f->name);
    // The terminator needs room too: a name of 3 characters takes a size of at least 4.
    if (size < 0 || len >= size_t(size)) return -1;
    std::memcpy(dst, f->name, len + 1);
    return 0;
}

int64_t file_source_remaining(SalSource* s)
{
    FileSource* f = file_source_of(s);
    if (!f) return -1;
    // A skip or seek beyond the end would make the difference negative; it counts as nothing left.
    return f->size > f->position ? f->size - f->position : 0;
}

int file_source_get_error(SalSource* s, int* code, char* dst, int size)
{
    FileSource* f = file_source_of(s);
    if (!f) return -1;
    // The code is delivered even when the text does not fit and the call returns -1.
    if (code) *code = f->error_code;
    size_t len = std::strlen(f->error_text);
    if (!dst || size < 0 || len >= size_t(size)) return -1;
    std::memcpy(dst, f->error_text, len + 1);
    return 0;
}
