// Reply headers from a web server, checked as the HTTP source checks them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "stream_plugin/avi_source/http_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static HttpSource* h = new HttpSource();
    // The first byte chooses the request's form; the rest is the header as received.
    bool ranged = data[0] & 1;
    int64_t offset = ranged ? int64_t(data[0]) * 1000 : 0;
    size_t n = std::min(size - 1, size_t(HTTP_SOURCE_HEADER_MAX));
    *h = HttpSource();
    h->tag = SAL_TAG_HTTP;
    h->socket = INVALID_SOCKET;
    std::memcpy(h->header, data + 1, n);
    h->header[n] = 0;
    h->header_length = int32_t(n);
    int rv = http_source_parse_header(h, offset, ranged);
    if (rv == 0 && (h->content_length < 0 || h->skip < 0 || h->skip > offset)) __builtin_trap();
    return 0;
}
