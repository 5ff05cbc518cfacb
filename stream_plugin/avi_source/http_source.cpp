// The HTTP source (see http_source.h), in four sections: the receive ring; the stopwatch
// of its time-outs; the helpers (URL parts, socket waits, receiving into the ring and
// filling it, the reply header, the request with or without a Range, resuming after a cut,
// creation, asking again and moving within the bytes held); the operations (errors, the
// step-by-step open and the calls the source layer makes through http_source_kind).
#include "stream_plugin/avi_source/http_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/win_time.h"
#include "stream_plugin/avi_source/hfb_log.h"

const SalKind http_source_kind = {
    .tag = SAL_TAG_HTTP,
    .open = yelt_open,
    .close = yelt_close,
    .read = yelt_read,
    .read_full = yelt_read_full,
    .seek = yelt_seek,
    .get_name = yelt_get_url,
    .remaining = yelt_remaining,
    .get_error = yelt_get_error,
};

// --- ring ---

int http_ring_init(HttpRing* r, uint32_t size, uint32_t percent)
{
    std::memset(r, 0, sizeof *r);
    r->data = size ? static_cast<uint8_t*>(std::calloc(size, 1)) : nullptr;
    if (!r->data) return -1;
    r->size = size;
    r->fill_percent = percent;
    return 0;
}

int http_ring_write(HttpRing* r, const uint8_t* bytes, uint32_t n)
{
    if (!r->data || n > r->size - r->count) return -1;
    uint32_t at = uint32_t((uint64_t(r->read_position) + r->count) % r->size);
    uint32_t first = std::min(n, r->size - at);
    std::memcpy(r->data + at, bytes, first);
    std::memcpy(r->data, bytes + first, n - first);
    if (at + n >= r->size) r->wrapped = 1;
    r->count += n;
    return 0;
}

uint32_t http_ring_read(HttpRing* r, uint8_t* dst, uint32_t n)
{
    if (!r->data) return 0;
    n = std::min(n, r->count);
    uint32_t first = std::min(n, r->size - r->read_position);
    if (dst) {
        std::memcpy(dst, r->data + r->read_position, first);
        std::memcpy(dst + first, r->data, n - first);
    }
    r->count -= n;
    r->read_position = uint32_t((uint64_t(r->read_position) + n) % r->size);
    r->consumed += n;
    return n;
}

int http_ring_skip_forward(HttpRing* r, uint32_t n)
{
    if (!r->data || n >= r->count) return -1;
    r->read_position = uint32_t((uint64_t(r->read_position) + n) % r->size);
    r->count -= n;
    return 0;
}

int http_ring_skip_back(HttpRing* r, uint32_t n)
{
    if (!r->data || n >= r->size - r->count) return -1;
    if (n <= r->read_position)
        r->read_position -= n;
    else if (r->wrapped)
        r->read_position = r->read_position + r->size - n;
    else
        return -1;
    r->count += n;
    return 0;
}

void http_ring_free(HttpRing* r)
{
    std::free(r->data);
    r->data = nullptr;
    r->count = r->read_position = 0;
}

// --- stopwatch ---

void ms_stopwatch_start(ms_stopwatch* w)
{
    w->start = timeGetTime();
}

uint32_t ms_stopwatch_elapsed(const ms_stopwatch* w)
{
    uint32_t now = timeGetTime();
    return now >= w->start ? now - w->start : now - w->start + 86400000u;
}

// --- helpers ---

namespace {

HttpSource* http_source_of(SalSource* s)
{
    return s && s->tag == SAL_TAG_HTTP ? reinterpret_cast<HttpSource*>(s) : nullptr;
}

// The value of key in the URL's query; only the query is searched, so a path or host that
// happens to hold the key's name is not mistaken for it.
bool url_param(const char* url, const char* key, long* value)
{
    const char* p = std::strchr(url, '?');
    if (!p) return false;
    size_t key_len = std::strlen(key);
    for (p++; *p;) {
        const char* end = std::strchr(p, '&');
        if (!end) end = p + std::strlen(p);
        if (size_t(end - p) > key_len && std::strncmp(p, key, key_len) == 0 && p[key_len] == '=') {
            char* stop = nullptr;
            errno = 0;
            long v = std::strtol(p + key_len + 1, &stop, 10);
            if (stop == p + key_len + 1 || errno == ERANGE) return false;
            *value = v;
            return true;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

bool host_char_ok(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// The path as it may stand in a request line: blanks, control and non-ASCII bytes escaped,
// so that no URL can end the line early or add header lines.
std::string request_path(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

int split_url(const char* url, std::string* host, uint16_t* port, std::string* path)
{
    const char* p = std::strstr(url, "http://");
    if (!p) return SAL_ERR_RESOLVING_HOSTNAME;
    p += 7;
    const char* h = p;
    while (*p && *p != ':' && *p != '/' && *p != '?') p++;
    host->assign(h, size_t(p - h));
    if (host->empty() || !std::all_of(host->begin(), host->end(), host_char_ok))
        return SAL_ERR_RESOLVING_HOSTNAME;
    long number = 80;
    if (*p == ':') {
        const char* d = ++p;
        number = 0;
        while (*p >= '0' && *p <= '9' && number <= 65535) number = number * 10 + (*p++ - '0');
        if (p == d || number < 1 || number > 65535 || (*p && *p != '/' && *p != '?'))
            return SAL_ERR_RESOLVING_HOSTNAME;
    }
    *port = uint16_t(number);
    if (*p == '/') p++;
    const char* q = std::strchr(p, '?');
    path->assign(p, q ? size_t(q - p) : std::strlen(p));
    return 0;
}

// The URL writes a port after its host.
bool url_names_port(const char* url)
{
    const char* p = std::strstr(url, "http://");
    if (!p) return false;
    p += 7;
    while (*p && *p != ':' && *p != '/' && *p != '?') p++;
    return *p == ':';
}

bool body_complete(const HttpSource* h)
{
    return h->body_received >= h->content_length;
}

uint32_t fill_target(const HttpSource* h)
{
    return uint32_t(uint64_t(h->ring.fill_percent) * h->ring.size / 100);
}

void close_socket(HttpSource* h)
{
    if (h->socket != INVALID_SOCKET) ::close(h->socket);
    h->socket = INVALID_SOCKET;
}

// Waits until the socket is ready for events or ms pass; >0 ready, 0 time-out, <0 error.
int wait_socket(SOCKET s, short events, uint32_t ms)
{
    pollfd p = {s, events, 0};
    int timeout = int(std::min<uint32_t>(ms, INT_MAX));
    for (;;) {
        int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

uint32_t time_left(const ms_stopwatch* w, uint32_t timeout)
{
    uint32_t e = ms_stopwatch_elapsed(w);
    return e >= timeout ? 0 : timeout - e;
}

int fail_open(HttpSource* h, int code, const char* name, const char* detail)
{
    hfb_log_error("yelt_open: %s\n", name);
    http_source_set_error(h, code, detail);
    sal_set_open_error(h->error_text);
    close_socket(h);
    // A failed resume keeps the bytes that did arrive readable.
    if (!h->resuming) http_ring_free(&h->ring);
    return code;
}

int resume(HttpSource* h);
int resume_step(HttpSource* h, uint32_t wait_ms);

// Drops the bytes that precede the asked position when the server sent the whole body.
void drop_skipped(HttpSource* h)
{
    if (h->skip <= 0) return;
    uint32_t k = uint32_t(std::min<int64_t>(h->skip, h->ring.count));
    h->ring.read_position = uint32_t((uint64_t(h->ring.read_position) + k) % h->ring.size);
    h->ring.count -= k;
    h->skip -= k;
}

// One receive without waiting into the ring at its write position, at most n bytes and never
// past the body. Bytes received, 0 when nothing is there, or a negative code.
int receive_piece(HttpSource* h, uint32_t n)
{
    HttpRing* r = &h->ring;
    uint32_t at = uint32_t((uint64_t(r->read_position) + r->count) % r->size);
    n = std::min({n, r->size - r->count, r->size - at});
    n = uint32_t(std::min<int64_t>(n, h->content_length - h->body_received));
    if (n == 0) return 0;
    if (h->discard > 0) {
        // Bytes of a resumed answer that the ring holds already.
        uint8_t scratch[16384];
        ssize_t dropped = ::recv(h->socket, scratch,
                                 size_t(std::min<int64_t>({h->discard, int64_t(sizeof scratch),
                                                           h->content_length - h->body_received})),
                                 MSG_DONTWAIT);
        if (dropped > 0) {
            h->discard -= dropped;
            h->body_received += dropped;
            return 0;
        }
        if (dropped < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        return resume(h);
    }
    ssize_t got = ::recv(h->socket, r->data + at, n, MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        int e = win_socket_set_error_from_errno();
        char detail[64];
        std::snprintf(detail, sizeof detail, " : WSAGetLastError = %d", e);
        http_source_set_error(h, SAL_ERR_SERVER_CONNECTION, detail);
        return resume(h);
    }
    if (got == 0) {
        // The server closed before the body ended: ask again from the first byte not received.
        char detail[96];
        std::snprintf(detail, sizeof detail,
                      "connection closed after %" PRId64 " of %" PRId64 " bytes", h->body_received,
                      h->content_length);
        http_source_set_error(h, SAL_ERR_RECEIVING_DATA, detail);
        return resume(h);
    }
    if (at + uint32_t(got) >= r->size) r->wrapped = 1;
    r->count += uint32_t(got);
    h->body_received += got;
    h->resumes = 0;
    return int(got);
}

// One pass of receives for up to space bytes: the piece up to the ring's end, then, when it
// filled completely, the piece at the ring's start.
int receive_pass(HttpSource* h, uint32_t space)
{
    int total = 0;
    for (int piece = 0; piece < 2 && space > 0; piece++) {
        uint32_t at = uint32_t((uint64_t(h->ring.read_position) + h->ring.count) % h->ring.size);
        uint32_t room = std::min(space, h->ring.size - at);
        int got = receive_piece(h, space);
        if (got < 0) return got;
        total += got;
        space -= uint32_t(got);
        drop_skipped(h);
        if (uint32_t(got) < room) break;
    }
    return total;
}

// Fills until the ring holds `goal` bytes (wait) or for one pass (no wait).
int fill(HttpSource* h, bool wait, int want, uint32_t goal)
{
    if (!h->ring.data) return -1;
    if (h->socket == INVALID_SOCKET) return body_complete(h) && !h->failed ? 0 : -1;
    if (h->failed) return h->error_code;
    uint32_t target = fill_target(h);
    goal = std::min(goal, target);
    ms_stopwatch w;
    ms_stopwatch_start(&w);
    int received = 0;
    for (;;) {
        if (h->resuming) {
            // A waiting fill waits in short slices; one that does not wait only looks.
            int r = resume_step(h, wait ? std::min<uint32_t>(time_left(&w, h->timeout), 50) : 0);
            if (r < 0) return r;
            if (h->resuming) {
                if (!wait) break;
                continue;
            }
            ms_stopwatch_start(&w);
        }
        if (h->ring.count >= target || body_complete(h)) {
            h->last_data_ms = timeGetTime();
            break;
        }
        if (wait && h->ring.count >= goal) break;
        uint32_t space = target - h->ring.count;
        if (want > 0 && 2 * uint64_t(want) < space) space = 2 * uint32_t(want);
        int got = receive_pass(h, space);
        if (got < 0) return got;
        if (h->resuming) {
            // The connection broke off: its replacement is under way.
            if (!wait) break;
            continue;
        }
        received += got;
        if (got > 0) h->last_data_ms = timeGetTime();
        if (got > 0 && !wait) break;
        if (got > 0) continue;
        // Nothing arrived. A waiting fill waits for the socket within its time-out; a
        // non-waiting one fails only when nothing has come for longer than the time-out.
        uint32_t since_data = timeGetTime() - h->last_data_ms;
        uint32_t left = wait ? time_left(&w, h->timeout) : (since_data >= h->timeout ? 0 : 1);
        if (left == 0) {
            char detail[64];
            std::snprintf(detail, sizeof detail, "Bytes received = %d", received);
            http_source_set_error(h, SAL_ERR_CONNECTION_TIMED_OUT, detail);
            // A stalled connection is replaced like a broken one.
            int r = resume(h);
            if (r < 0) return r;
            ms_stopwatch_start(&w);
            continue;
        }
        if (!wait) break;
        wait_socket(h->socket, POLLIN, left);
    }
    return received;
}

// Replies that are HTTP but that this source does not read, by what the server does.
const char* const unsupported_forms[] = {
    "sends the file in chunks (chunked transfer coding)",
    "sends the file in a transfer coding",
    "sends the file without a Content-Length, ending it by closing the connection",
};

// Finds `name:` at the start of a header line (any case); its value with blanks skipped.
const char* header_field(const char* header, const char* name)
{
    size_t n = std::strlen(name);
    for (const char* line = std::strstr(header, "\r\n"); line; line = std::strstr(line, "\r\n")) {
        line += 2;
        if (line[0] == '\r') return nullptr;
        if (strncasecmp(line, name, n) == 0 && line[n] == ':') {
            const char* v = line + n + 1;
            while (*v == ' ' || *v == '\t') v++;
            return v;
        }
    }
    return nullptr;
}

// One step of reading the reply header, waiting at most wait_ms for bytes: 1 once its blank
// line is there, 0 before, or a source code. At most HTTP_SOURCE_HEADER_MAX bytes. The bytes
// are peeked first and only the header is taken off the socket, so the body always goes to
// the ring, whatever its size.
int receive_header_step(HttpSource* h, uint32_t wait_ms)
{
    int room = HTTP_SOURCE_HEADER_MAX - h->header_length;
    if (room == 0)
        return fail_open(h, SAL_ERR_PARSING_HTTP_HEADER, "SAL_ERR_PARSING_HTTP_HEADER",
                         "header without an end");
    if (wait_socket(h->socket, POLLIN, wait_ms) <= 0) return 0;
    char* at = h->header + h->header_length;
    ssize_t got = ::recv(h->socket, at, size_t(room), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (got <= 0) {
        char detail[64];
        if (got == 0)
            std::snprintf(detail, sizeof detail, "connection closed in the header");
        else
            std::snprintf(detail, sizeof detail, "WSAGetLastError = %d",
                          win_socket_set_error_from_errno());
        return fail_open(h, SAL_ERR_RECEIVING_DATA, "SAL_ERR_RECEIVING_DATA", detail);
    }
    int from = std::max(0, h->header_length - 3);
    int end = h->header_length + int(got);
    int take = int(got);
    for (int i = from; i + 4 <= end; i++)
        if (std::memcmp(h->header + i, "\r\n\r\n", 4) == 0) {
            take = i + 4 - h->header_length;
            break;
        }
    ssize_t taken = ::recv(h->socket, at, size_t(take), MSG_DONTWAIT);
    if (taken != take)
        return fail_open(h, SAL_ERR_RECEIVING_DATA, "SAL_ERR_RECEIVING_DATA",
                         "short read of peeked bytes");
    h->header_length += take;
    h->header[h->header_length] = 0;
    return h->header_length >= 4 &&
                   std::memcmp(h->header + h->header_length - 4, "\r\n\r\n", 4) == 0
               ? 1
               : 0;
}

} // namespace

int http_source_parse_header(HttpSource* h, int64_t offset, bool ranged)
{
    int major = 0, minor = 0, status = 0;
    if (std::sscanf(h->header, "HTTP/%d.%d %d", &major, &minor, &status) != 3 || status < 100 ||
        status > 999)
        return fail_open(h, SAL_ERR_PARSING_HTTP_HEADER, "SAL_ERR_PARSING_HTTP_HEADER",
                         "no status line");
    h->status = status;
    char detail[64];
    if (status == 404 || status == 410) {
        std::snprintf(detail, sizeof detail, "status %d", status);
        return fail_open(h, SAL_ERR_404_FILE_NOT_FOUND, "SAL_ERR_404_FILE_NOT_FOUND",
                         status == 404 ? nullptr : detail);
    }
    if (status < 200 || status > 299) {
        std::snprintf(detail, sizeof detail, "status %d", status);
        return fail_open(h, SAL_ERR_HTTP_STATUS, "SAL_ERR_HTTP_STATUS", detail);
    }
    // A coded body would be read as the resource's bytes.
    const char* coding = header_field(h->header, "Transfer-Encoding");
    if (coding && strncasecmp(coding, "identity", 8) != 0) {
        const char* end = std::strstr(coding, "\r\n");
        const bool chunked = end && memmem(coding, size_t(end - coding), "chunked", 7);
        return fail_open(h, SAL_ERR_PARSING_HTTP_HEADER, "SAL_ERR_PARSING_HTTP_HEADER",
                         chunked ? unsupported_forms[0] : unsupported_forms[1]);
    }
    // Without a length the body ends when the server closes: a cut could not be told from
    // the end, nor a Range be asked for.
    const char* length = header_field(h->header, "Content-Length");
    if (!length)
        return fail_open(h, SAL_ERR_PARSING_HTTP_HEADER, "SAL_ERR_PARSING_HTTP_HEADER",
                         unsupported_forms[2]);
    if (*length < '0' || *length > '9')
        return fail_open(h, SAL_ERR_PARSING_CONTENT_LEN, "SAL_ERR_PARSING_CONTENT_LEN", nullptr);
    int64_t n = 0;
    for (const char* d = length; *d >= '0' && *d <= '9'; d++) {
        if (n > (INT64_MAX - 9) / 10)
            return fail_open(h, SAL_ERR_PARSING_CONTENT_LEN, "SAL_ERR_PARSING_CONTENT_LEN",
                             "too large");
        n = n * 10 + (*d - '0');
    }
    h->content_length = n;
    h->body_received = 0;
    h->skip = 0;
    h->body_offset = offset;
    if (status == 206) {
        const char* range = header_field(h->header, "Content-Range");
        long long first = -1;
        if (range && std::sscanf(range, "bytes %lld-", &first) == 1 && first != offset) {
            std::snprintf(detail, sizeof detail, "range starts at %lld", first);
            return fail_open(h, SAL_ERR_PARSING_HTTP_HEADER, "SAL_ERR_PARSING_HTTP_HEADER", detail);
        }
    } else if (ranged) {
        // The server ignored the Range: the body starts at the resource's start.
        h->body_offset = 0;
        if (h->resuming)
            h->discard = offset;
        else
            h->skip = offset;
    }
    h->resource_length = h->body_offset + h->content_length;
    return 0;
}

namespace {

enum { STAGE_NONE = 0, STAGE_CONNECTING = 1, STAGE_HEADER = 2 };

// Starts a request for the bytes from offset on (ranged: with a Range header): the socket,
// the host's address and a connect that does not wait. 0 or a source code.
int ask_start(HttpSource* h, int64_t offset, bool ranged)
{
    std::string host, path;
    uint16_t port = 80;
    bool url_ok = split_url(h->path_url, &host, &port, &path) == 0;
    std::string request = "GET /" + request_path(path) + " HTTP/1.1\r\nHost: " + host;
    // A virtual host on another port is known by its port too.
    if (url_ok && url_names_port(h->path_url)) request += ":" + std::to_string(port);
    request += "\r\n";
    if (ranged) {
        char range[64];
        std::snprintf(range, sizeof range, "Range: bytes=%" PRId64 "-\r\n", offset);
        request += range;
    }
    request += "\r\n";
    h->stage_request = request;
    h->stage_offset = offset;
    h->stage_ranged = ranged;
    h->stage = STAGE_NONE;

    h->socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h->socket == INVALID_SOCKET) {
        win_socket_set_error_from_errno();
        return fail_open(h, SAL_ERR_SOCKET_CREATE, "SAL_ERR_SOCKET_CREATE", nullptr);
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (!url_ok || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return fail_open(h, SAL_ERR_RESOLVING_HOSTNAME, "SAL_ERR_RESOLVING_HOSTNAME",
                         url_ok ? host.c_str() : nullptr);
    sockaddr_in to = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    to.sin_port = htons(port);

    // The connect and the header wait together are bounded by the time-out.
    h->stage_start_ms = timeGetTime();
    ::fcntl(h->socket, F_SETFL, ::fcntl(h->socket, F_GETFL) | O_NONBLOCK);
    int c = ::connect(h->socket, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (c < 0 && errno != EINPROGRESS) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "WSAGetLastError = %d",
                      win_socket_set_error_from_errno());
        return fail_open(h, SAL_ERR_SERVER_CONNECTION, "SAL_ERR_SERVER_CONNECTION", detail);
    }
    h->stage = STAGE_CONNECTING;
    return 0;
}

uint32_t stage_left(const HttpSource* h)
{
    uint32_t e = timeGetTime() - h->stage_start_ms;
    return e >= h->timeout ? 0 : h->timeout - e;
}

// Takes the request started by ask_start on, waiting at most wait_ms: 1 once the reply
// header is read and accepted, 0 before, or a source code.
int ask_step(HttpSource* h, uint32_t wait_ms)
{
    uint32_t left = stage_left(h);
    if (left == 0) {
        h->stage = STAGE_NONE;
        return fail_open(h, SAL_ERR_CONNECTION_TIMED_OUT, "Error Connection timed out", nullptr);
    }
    wait_ms = std::min(wait_ms, left);
    if (h->stage == STAGE_CONNECTING) {
        int ready = wait_socket(h->socket, POLLOUT, wait_ms);
        if (ready == 0) return 0;
        int err = 0;
        socklen_t len = sizeof err;
        if (ready < 0 || ::getsockopt(h->socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno ? errno : EIO;
        if (err) {
            errno = err;
            h->stage = STAGE_NONE;
            char detail[64];
            std::snprintf(detail, sizeof detail, "WSAGetLastError = %d",
                          win_socket_set_error_from_errno());
            return fail_open(h, SAL_ERR_SERVER_CONNECTION, "SAL_ERR_SERVER_CONNECTION", detail);
        }
        // A request of a few hundred bytes goes into a new connection's send buffer at once.
        const std::string& q = h->stage_request;
        for (size_t sent = 0; sent < q.size();) {
            ssize_t r = ::send(h->socket, q.data() + sent, q.size() - sent, MSG_NOSIGNAL);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (wait_socket(h->socket, POLLOUT, stage_left(h)) > 0) continue;
                errno = ETIMEDOUT;
            }
            if (r < 0) {
                win_socket_set_error_from_errno();
                h->stage = STAGE_NONE;
                return fail_open(h, SAL_ERR_SENDING_DATA, "SAL_ERR_SENDING_DATA", nullptr);
            }
            sent += size_t(r);
        }
        h->stage = STAGE_HEADER;
        h->header_length = 0;
        h->header[0] = 0;
        return 0;
    }
    if (h->stage != STAGE_HEADER) return 1;
    int r = receive_header_step(h, wait_ms);
    if (r <= 0) {
        if (r < 0) h->stage = STAGE_NONE;
        return r;
    }
    h->stage = STAGE_NONE;
    r = http_source_parse_header(h, h->stage_offset, h->stage_ranged);
    return r < 0 ? r : 1;
}

// Connects, sends the request and reads and checks the reply header, waiting as long as
// the time-out allows. 0 or a source code.
int connect_and_ask(HttpSource* h, int64_t offset, bool ranged)
{
    int rv = ask_start(h, offset, ranged);
    while (rv == 0) rv = ask_step(h, stage_left(h));
    return rv < 0 ? rv : 0;
}

// The first fill failed: the open fails with -1, as a failure of the parser's reads would.
int http_source_fail_fill(HttpSource* h)
{
    hfb_log_error("yelt_open: SAL_ERR_RECEIVING_DATA\n");
    close_socket(h);
    http_ring_free(&h->ring);
    return -1;
}

// Connects, sends the request and reads the reply header, then fills the ring.
int http_source_request(HttpSource* h, const SalStart* start, bool wait)
{
    int64_t offset = start ? start->offset : 0;
    h->position = offset;
    h->failed = 0;
    h->resumes = 0;
    h->discard = 0;
    h->resuming = 0;
    int rv = connect_and_ask(h, offset, start != nullptr);
    if (rv < 0) return rv;

    // A ring size too large for memory falls back to the default.
    if (http_ring_init(&h->ring, uint32_t(h->ring_size), HTTP_RING_FILL_PERCENT) < 0) {
        h->ring_size = HTTP_SOURCE_DEFAULT_RING_BYTES;
        if (http_ring_init(&h->ring, uint32_t(h->ring_size), HTTP_RING_FILL_PERCENT) < 0)
            return fail_open(h, SAL_ERR_RECEIVING_DATA, "SAL_ERR_RECEIVING_DATA",
                             "no memory for the ring");
    }
    h->last_data_ms = timeGetTime();
    if (fill(h, wait, 0, fill_target(h)) < 0) return http_source_fail_fill(h);
    return 0;
}

// Replaces a connection that broke off or stalled by one asking for the first byte not yet
// received; the bytes held stay. Gives up after HTTP_SOURCE_MAX_RESUMES in a row without a
// byte, keeping the error of the last failure. 0 or a source code.
int resume(HttpSource* h)
{
    close_socket(h);
    // Bytes still to be dropped (before the asked position, or held already) are not asked
    // for again: a cut inside them would otherwise give them twice, or lose the drop.
    const int64_t from = h->body_offset + h->body_received + std::max<int64_t>(h->skip, 0) +
                         std::max<int64_t>(h->discard, 0);
    if (h->skip > 0 && h->ring.data) {
        // The ring then holds only dropped bytes, which lie before `from` with a gap: none of
        // them is history of the position.
        h->ring.read_position = 0;
        h->ring.count = 0;
        h->ring.wrapped = 0;
    }
    h->skip = 0;
    h->discard = 0;
    // Where the next body starts, so that a resume that fails before its reply asks again
    // from the same byte.
    h->body_offset = from;
    h->body_received = 0;
    while (h->resumes < HTTP_SOURCE_MAX_RESUMES) {
        h->resumes++;
        std::fprintf(stderr, "yelt: resuming at byte %" PRId64 " (%s)\n", from, h->error_text);
        h->resuming = 1;
        h->discard = 0;
        if (ask_start(h, from, true) == 0) return 0; // the fills take it on (resume_step)
    }
    h->resuming = 0;
    std::string text =
        std::string(h->error_text) + " (given up after " + std::to_string(h->resumes) + " resumes)";
    std::snprintf(h->error_text, sizeof h->error_text, "%s", text.c_str());
    h->failed = 1;
    return h->error_code < 0 ? h->error_code : SAL_ERR_RECEIVING_DATA;
}

// Takes a resume on, waiting at most wait_ms: 0 (done, or still under way), or the code of
// giving up.
int resume_step(HttpSource* h, uint32_t wait_ms)
{
    int r = ask_step(h, wait_ms);
    if (r == 0) return 0;
    if (r > 0) {
        h->resuming = 0;
        h->last_data_ms = timeGetTime();
        return 0;
    }
    return resume(h);
}

void http_source_destroy(HttpSource* h)
{
    close_socket(h);
    http_ring_free(&h->ring);
    std::free(h->path_url);
    std::free(h->full_url);
    delete h;
    WSACleanup();
}

HttpSource* http_source_create(const char* url, int* rv)
{
    HttpSource* h = new (std::nothrow) HttpSource();
    if (!h) {
        *rv = -1;
        return nullptr;
    }
    h->tag = SAL_TAG_HTTP;
    h->socket = INVALID_SOCKET;
    h->full_url = strdup(url);
    h->path_url = strdup(url);
    if (!h->full_url || !h->path_url) {
        std::free(h->full_url);
        std::free(h->path_url);
        delete h;
        *rv = -1;
        return nullptr;
    }
    if (char* q = std::strchr(h->path_url, '?')) *q = 0;
    long v = 0;
    h->timeout = url_param(url, "timeout", &v) && v >= 0 && v <= INT_MAX
                     ? uint32_t(v)
                     : HTTP_SOURCE_DEFAULT_TIMEOUT_MS;
    h->ring_size = url_param(url, "buffer", &v) && v > 0 && v <= INT_MAX / 1024
                       ? int32_t(v * 1024)
                       : HTTP_SOURCE_DEFAULT_RING_BYTES;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        http_source_set_error(h, SAL_ERR_WSASTARTUP, nullptr);
        std::free(h->full_url);
        std::free(h->path_url);
        delete h;
        *rv = SAL_ERR_WSASTARTUP;
        return nullptr;
    }
    return h;
}

// Replaces the connection with a request from the current position.
int64_t rerequest(HttpSource* h)
{
    close_socket(h);
    if (h->resource_length > 0 && h->position >= h->resource_length && !h->failed) {
        // Nothing lies there to ask for (a server would refuse the range): reads find the end.
        if (!h->ring.data &&
            http_ring_init(&h->ring, uint32_t(h->ring_size), HTTP_RING_FILL_PERCENT) < 0)
            return -1;
        // The bytes held lie before the old position: none of them is history of the new one.
        h->ring.count = 0;
        h->ring.read_position = 0;
        h->ring.wrapped = 0;
        h->body_offset = h->position;
        h->content_length = 0;
        h->body_received = 0;
        h->skip = h->discard = 0;
        return h->position;
    }
    http_ring_free(&h->ring);
    SalStart start = {h->position, 0};
    if (http_source_request(h, &start, false) < 0) return -1;
    return h->position;
}

// Moves to target inside the bytes held or their history, else asks again from there.
int64_t move_to(HttpSource* h, int64_t target, bool same_asks_again)
{
    if (target < 0) return -1;
    // While bytes before the position are still being dropped, the ring does not begin at the
    // position: nothing in it or its history lies at a known offset yet.
    const bool ring_placed = h->skip <= 0;
    if (target > h->position && h->ring.data && ring_placed) {
        int64_t d = target - h->position;
        if (d < int64_t(h->ring.count) && http_ring_skip_forward(&h->ring, uint32_t(d)) == 0) {
            h->position = target;
            if (!h->failed) fill(h, false, int(std::min<int64_t>(d, INT_MAX)), 0);
            return target;
        }
    } else if (target < h->position && h->ring.data && ring_placed) {
        int64_t d = h->position - target;
        if (d < int64_t(h->ring.size) && http_ring_skip_back(&h->ring, uint32_t(d)) == 0) {
            h->position = target;
            return target;
        }
    } else if (target == h->position && !same_asks_again) {
        return target;
    }
    h->position = target;
    return rerequest(h);
}

} // namespace

// --- operations ---

int http_source_set_error(HttpSource* h, int code, const char* detail)
{
    const char* text = sal_error_text(code);
    if (!text) return SAL_ERR_NO_TEXT;
    if (detail)
        std::snprintf(h->error_text, sizeof h->error_text, "%s : %s", text, detail);
    else
        std::snprintf(h->error_text, sizeof h->error_text, "%s", text);
    h->error_code = code;
    return 0;
}

const char* http_source_unsupported_form(const char* error_text)
{
    if (!error_text) return nullptr;
    for (const char* form : unsupported_forms)
        if (std::strstr(error_text, form)) return form;
    return nullptr;
}

int http_source_split_url(const char* url, char* host, int host_size, uint16_t* port, char* path,
                          int path_size)
{
    if (!url || !host || !port || !path) return SAL_ERR_RESOLVING_HOSTNAME;
    std::string h, p;
    int rv = split_url(url, &h, port, &p);
    if (rv < 0) return rv;
    if (int(h.size()) >= host_size || int(p.size()) >= path_size) return SAL_ERR_RESOLVING_HOSTNAME;
    std::memcpy(host, h.c_str(), h.size() + 1);
    std::memcpy(path, p.c_str(), p.size() + 1);
    return 0;
}

namespace {
// A source opened step by step, waiting for the next open of its URL on this thread.
thread_local HttpSource* handed_over = nullptr;
} // namespace

int http_source_open_start(const char* url, SalSource** out)
{
    if (!url || !out) return -1;
    *out = nullptr;
    int rv = 0;
    HttpSource* h = http_source_create(url, &rv);
    if (!h) return rv;
    h->position = 0;
    h->open_start_ms = timeGetTime();
    rv = ask_start(h, 0, false);
    if (rv < 0) {
        http_source_destroy(h);
        return rv;
    }
    *out = reinterpret_cast<SalSource*>(h);
    return 0;
}

int http_source_open_step(SalSource* s, uint32_t wait_ms)
{
    HttpSource* h = http_source_of(s);
    if (!h) return -1;
    // The ring is made once the first reply header is in; a resume's header comes later.
    if (!h->ring.data && !h->resuming) {
        int r = ask_step(h, wait_ms);
        if (r <= 0) return r;
        // The same ring and first fill as an open that waits.
        if (http_ring_init(&h->ring, uint32_t(h->ring_size), HTTP_RING_FILL_PERCENT) < 0) {
            h->ring_size = HTTP_SOURCE_DEFAULT_RING_BYTES;
            if (http_ring_init(&h->ring, uint32_t(h->ring_size), HTTP_RING_FILL_PERCENT) < 0)
                return fail_open(h, SAL_ERR_RECEIVING_DATA, "SAL_ERR_RECEIVING_DATA",
                                 "no memory for the ring");
        }
        h->last_data_ms = timeGetTime();
        return 0;
    }
    if (h->resuming && resume_step(h, wait_ms) < 0) return http_source_fail_fill(h);
    if (h->resuming) return 0;
    if (fill(h, false, 0, 0) < 0) return http_source_fail_fill(h);
    if (h->resuming) return 0;
    if (h->ring.count >= fill_target(h) || body_complete(h)) return 1;
    const uint32_t elapsed = timeGetTime() - h->open_start_ms;
    if (elapsed >= h->timeout) {
        // The header and the first fill had the time-out between them: a slow server that
        // brought enough plays (and rebuffers); one that trickles fails the open.
        if (h->ring.count >= std::min<uint32_t>(HTTP_SOURCE_OPEN_MIN_BYTES, fill_target(h)))
            return 1;
        char detail[96];
        std::snprintf(detail, sizeof detail, "%u bytes in %u ms", unsigned(h->ring.count),
                      unsigned(elapsed));
        return fail_open(h, SAL_ERR_CONNECTION_TIMED_OUT, "Error Connection timed out", detail);
    }
    if (h->socket != INVALID_SOCKET)
        wait_socket(h->socket, POLLIN, std::min(wait_ms, h->timeout - elapsed));
    return 0;
}

void http_source_hand_over(SalSource* s)
{
    if (HttpSource* old = handed_over) http_source_destroy(old);
    handed_over = http_source_of(s);
}

int yelt_open(const char* url, SalSource** out, const SalStart* start)
{
    if (!url) return -1;
    if (HttpSource* ready = handed_over) {
        handed_over = nullptr;
        if (!start && out && std::strcmp(ready->full_url, url) == 0) {
            *out = reinterpret_cast<SalSource*>(ready);
            return 0;
        }
        http_source_destroy(ready);
    }
    int rv = 0;
    HttpSource* h = http_source_create(url, &rv);
    if (!h) return rv;
    rv = http_source_request(h, start, true);
    if (rv < 0) {
        http_source_destroy(h);
        return rv;
    }
    if (out)
        *out = reinterpret_cast<SalSource*>(h);
    else
        http_source_destroy(h);
    return 0;
}

void yelt_close(SalSource* s)
{
    if (HttpSource* h = http_source_of(s)) http_source_destroy(h);
}

int yelt_read(SalSource* s, void* dst, int n)
{
    HttpSource* h = http_source_of(s);
    if (!h || n < 0 || !h->ring.data) return -1;
    if (h->ring.count >= fill_target(h)) h->last_data_ms = timeGetTime();
    uint32_t taken = http_ring_read(&h->ring, static_cast<uint8_t*>(dst), uint32_t(n));
    h->position += taken;
    int filled = h->failed ? h->error_code : fill(h, false, n, 0);
    // Bytes that did arrive are delivered before an error is.
    if (taken == 0 && filled < 0) return -1;
    return int(taken);
}

int yelt_read_full(SalSource* s, void* dst, int n)
{
    HttpSource* h = http_source_of(s);
    if (!h || n < 0 || !h->ring.data) return -1;
    uint8_t* d = static_cast<uint8_t*>(dst);
    int delivered = 0;
    for (;;) {
        uint32_t taken =
            http_ring_read(&h->ring, d ? d + delivered : nullptr, uint32_t(n - delivered));
        h->position += taken;
        delivered += int(taken);
        if (delivered == n) break;
        if (h->failed) return -1;
        if (body_complete(h) && h->ring.count == 0) break; // the resource ends here
        if (fill(h, true, n - delivered, uint32_t(n - delivered)) < 0) return -1;
    }
    if (!h->failed) fill(h, false, n, 0);
    return delivered;
}

int64_t yelt_seek(SalSource* s, int64_t offset, int whence)
{
    HttpSource* h = http_source_of(s);
    if (!h) return -1;
    if (offset < 0)
        std::fprintf(stderr, "Trying to seek backwards with offset = %d\n", int(offset));
    switch (whence) {
    case SEEK_SET: return move_to(h, offset, true);
    case SEEK_CUR:
        if (offset == 0) return h->position;
        return move_to(h, h->position + offset, false);
    case SEEK_END: std::fprintf(stderr, "SEEK_END is not supported\n"); return rerequest(h);
    default: return -1;
    }
}

int64_t yelt_remaining(SalSource* s)
{
    HttpSource* h = http_source_of(s);
    if (!h) return -1;
    // The read-ahead reads only what this answers: take in what has arrived first, or a ring
    // that reads emptied would never be topped up again.
    if (!h->failed && h->ring.data) fill(h, false, 0, 0);
    // Once the connection is lost for good, nothing more will come: the bytes held are still
    // read, and then the reads meet the error instead of waiting for bytes that never come.
    if (h->failed)
        return h->ring.count == 0
                   ? -1
                   : std::max<int64_t>(h->resource_length - h->position, h->ring.count);
    return int64_t(h->ring.count);
}

int yelt_get_url(SalSource* s, char* dst, int size)
{
    HttpSource* h = http_source_of(s);
    if (!h || !dst) return -1;
    size_t len = std::strlen(h->full_url);
    if (size < 0 || len >= size_t(size)) return -1;
    std::memcpy(dst, h->full_url, len + 1);
    return 0;
}

int yelt_get_error(SalSource* s, int* code, char* dst, int size)
{
    HttpSource* h = http_source_of(s);
    if (!h) return -1;
    if (code) *code = h->error_code;
    size_t len = std::strlen(h->error_text);
    if (!dst || size < 0 || len >= size_t(size)) return -1;
    std::memcpy(dst, h->error_text, len + 1);
    return 0;
}

int yelt_fill(SalSource* s, bool wait, int want)
{
    HttpSource* h = http_source_of(s);
    if (!h) return -1;
    return fill(h, wait, want, fill_target(h));
}
