/*
 * Provides text searches, bounded copies and formatting, a tokenizer, a URL splitter and a
 * character replacer. Searches that have a bound or ignore case meet in find_within, which works
 * on explicit lengths and needs no terminator. The URL parts and the replaced text are blocks from
 * this layer's allocator; free_url releases the former, and zel_free the latter. The tokenizer
 * allocates nothing and points into the caller's text.
 */
#include "zel_util/zel_string.h"

#include <cctype>
#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace {

char lower(char c)
{
    // tolower accepts only unsigned char values and EOF, so a negative char has to be converted
    // first.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// First occurrence of sub[0..sublen) lying wholly inside s[0..n), or NULL.
const char* find_within(const char* s, size_t n, const char* sub, size_t sublen, bool fold)
{
    if (sublen > n) return nullptr;
    // An empty sub matches at s itself, even with n 0, because the loop still runs once.
    for (size_t i = 0; i + sublen <= n; i++) {
        size_t k = 0;
        if (fold) {
            while (k < sublen && lower(s[i + k]) == lower(sub[k])) k++;
        } else {
            while (k < sublen && s[i + k] == sub[k]) k++;
        }
        if (k == sublen) return s + i;
    }
    return nullptr;
}

// The search part of the two *_before functions: sub must end at or before the first stop.
const char* find_before(const char* s, const char* sub, const char* stop, bool fold)
{
    if (!s || !sub) return nullptr;
    size_t limit = std::strlen(s);
    if (stop) {
        // With s "a=1;b=2" and stop ";" the limit is 3, so "b" is not found. The stop is matched
        // with its exact case even when fold is set, and without a match the whole text is
        // searched.
        const char* at = std::strstr(s, stop);
        if (at) limit = static_cast<size_t>(at - s);
    }
    return find_within(s, limit, sub, std::strlen(sub), fold);
}

// Copies n bytes into a terminated block of its own. An empty part gives NULL without setting
// no_mem, which keeps "absent" apart from "allocation failed". The flag is only set, not cleared,
// so one check after a series of copies is enough.
char* copy_part(const char* from, size_t n, bool* no_mem)
{
    if (n == 0) return nullptr;
    char* part = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
    if (!part) {
        *no_mem = true;
        return nullptr;
    }
    std::memcpy(part, from, n);
    part[n] = '\0';
    return part;
}

} // namespace

// Without a match, or with a NULL sub, the result is the length of s, so it can serve directly as
// a copy length, as in util_strcpy_until.
int util_strpos(const char* s, const char* sub)
{
    if (!s) return 0;
    const char* at = sub ? std::strstr(s, sub) : nullptr;
    return static_cast<int>(at ? at - s : static_cast<ptrdiff_t>(std::strlen(s)));
}

// Tries the sep-separated items in turn, each hit narrowing the search to the text before it. With
// s "a/b?c", list "?,/" and sep ',', "?" gives 3, then "/" is looked for in the first 3 characters
// and gives 1. Without a hit the result is the length of s.
int util_strpos_any(const char* s, const char* list, char sep)
{
    if (!s) return 0;
    const size_t len = std::strlen(s);
    size_t best = len;
    if (!list) return static_cast<int>(len);
    const char* item = list;
    for (;;) {
        const char* item_end = std::strchr(item, sep);
        const size_t item_len = item_end ? static_cast<size_t>(item_end - item) : std::strlen(item);
        // An empty item (a doubled or trailing separator) names nothing to look for.
        if (item_len > 0) {
            const char* at = find_within(s, best, item, item_len, false);
            if (at) best = static_cast<size_t>(at - s);
        }
        // With sep '\0', strchr finds the list's own terminator, and stepping over it would leave
        // the text; the list then counts as one item.
        if (!item_end || sep == '\0') break;
        item = item_end + 1;
    }
    return static_cast<int>(best);
}

void util_strcpy_until(char* dst, const char* src, const char* sub, int dst_size)
{
    if (!dst || dst_size < 1) return;
    if (!src) {
        dst[0] = '\0';
        return;
    }
    size_t n = static_cast<size_t>(util_strpos(src, sub));
    // Leaves room for the terminator: "abcdef" with no match and dst_size 4 is cut to "abc".
    if (n > static_cast<size_t>(dst_size - 1)) n = static_cast<size_t>(dst_size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

const char* util_strnstr(const char* s, const char* sub, int n)
{
    if (!s || !sub || n < 0) return nullptr;
    // strnlen stops at n or at the terminator, so s need not be terminated within its first n
    // bytes.
    return find_within(s, strnlen(s, static_cast<size_t>(n)), sub, std::strlen(sub), false);
}

const char* util_stristr(const char* s, const char* sub)
{
    if (!s || !sub) return nullptr;
    return find_within(s, std::strlen(s), sub, std::strlen(sub), true);
}

const char* util_strnistr(const char* s, const char* sub, int n)
{
    if (!s || !sub || n < 0) return nullptr;
    return find_within(s, strnlen(s, static_cast<size_t>(n)), sub, std::strlen(sub), true);
}

const char* util_strstr_before(const char* s, const char* sub, const char* stop)
{
    return find_before(s, sub, stop, false);
}

const char* util_stristr_before(const char* s, const char* sub, const char* stop)
{
    return find_before(s, sub, stop, true);
}

char* util_strlwr(char* s)
{
    if (s)
        for (char* p = s; *p; p++) *p = lower(*p);
    return s;
}

// Skips the space character only; a tab ends the run.
const char* util_skip_spaces(const char* s)
{
    if (!s) return nullptr;
    while (*s == ' ') s++;
    return s;
}

// Returns the characters actually stored, where vsnprintf reports the length it wanted: "hello"
// into size 4 stores "hel" and returns 3. A NULL buf returns the full length, for measuring first;
// a size below 1 writes nothing and returns 0.
int util_snprintf(char* buf, int size, const char* format, ...)
{
    if (!format) return OV_INVALID_PARAMS;
    va_list args;
    va_start(args, format);
    int n;
    if (!buf) {
        n = std::vsnprintf(nullptr, 0, format, args);
    } else if (size < 1) {
        n = 0;
    } else {
        n = std::vsnprintf(buf, static_cast<size_t>(size), format, args);
        if (n < 0)
            buf[0] = '\0';
        else if (n > size - 1)
            n = size - 1;
    }
    va_end(args);
    return n < 0 ? OV_ERROR : n;
}

// Returns the start of the next token and its length in toklen; the text is not modified, so the
// token is not terminated. "a,,b" split at "," gives "a", an empty token and "b"; the cursor is
// NULL after the last one, and the next call returns NULL.
const char* util_strsep(const char** cursor, const char* end, const char* delims, int ndelims,
                        int* toklen)
{
    if (!cursor || !*cursor) {
        if (toklen) *toklen = 0;
        return nullptr;
    }
    const char* start = *cursor;
    // A count beyond the delimiter text's end would read past it.
    const size_t nd = !delims       ? 0
                      : ndelims < 0 ? std::strlen(delims)
                                    : strnlen(delims, static_cast<size_t>(ndelims));
    const char* p = start;
    // With end given, the text needs no terminator and a zero byte is ordinary content.
    for (; end ? p < end : *p != '\0'; p++) {
        if (nd && std::memchr(delims, *p, nd)) {
            if (toklen) *toklen = static_cast<int>(p - start);
            *cursor = p + 1;
            return start;
        }
    }
    if (toklen) *toklen = p > start ? static_cast<int>(p - start) : 0;
    *cursor = nullptr;
    return start;
}

int parse_url(const char* url, parsed_url* out)
{
    if (!url || !out) return OV_INVALID_PARAMS;
    std::memset(out, 0, sizeof *out);
    bool no_mem = false;
    const char* p = url;

    const char* colon = std::strchr(p, ':');
    if (colon) {
        out->scheme = copy_part(p, static_cast<size_t>(colon - p), &no_mem);
        p = colon + 1;
    }
    if (p[0] == '/' && p[1] == '/') p += 2;

    // User-info ends at an "@" before the first "/", or before the end when no path follows.
    const char* slash = std::strchr(p, '/');
    const char* info_end = slash ? slash : p + std::strlen(p);
    const char* at =
        static_cast<const char*>(std::memchr(p, '@', static_cast<size_t>(info_end - p)));
    if (at) {
        // The first colon splits the user-info, so a password may itself contain colons.
        const char* sep =
            static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(at - p)));
        if (sep) {
            out->user = copy_part(p, static_cast<size_t>(sep - p), &no_mem);
            out->password = copy_part(sep + 1, static_cast<size_t>(at - sep - 1), &no_mem);
        } else {
            out->user = copy_part(p, static_cast<size_t>(at - p), &no_mem);
        }
        p = at + 1;
    }

    const size_t host_len = std::strcspn(p, ":/");
    out->host = copy_part(p, host_len, &no_mem);
    p += host_len;
    if (*p == ':') {
        p++;
        const size_t port_len = std::strcspn(p, "/");
        out->port = copy_part(p, port_len, &no_mem);
        p += port_len;
    }

    // Here p stands at a "/" or at the end of the text, so a path keeps its leading slash.
    const size_t path_len = std::strcspn(p, "?");
    out->path = copy_part(p, path_len, &no_mem);
    p += path_len;
    if (*p == '?') out->query = copy_part(p + 1, std::strlen(p + 1), &no_mem);

    // Failed copies are only noted along the way; here the parts that did succeed are released and
    // *out is zeroed again.
    if (no_mem) {
        free_url(out);
        return OV_NO_MEM;
    }
    // Reached with no part at all by an empty text, or by bare separators such as "://".
    if (!out->scheme && !out->user && !out->password && !out->host && !out->port && !out->path &&
        !out->query)
        return OV_INVALID_PARAMS;
    return OV_OK;
}

void free_url(parsed_url* url)
{
    if (!url) return;
    zel_free(url->scheme);
    zel_free(url->user);
    zel_free(url->password);
    zel_free(url->host);
    zel_free(url->port);
    zel_free(url->path);
    zel_free(url->query);
    // Zeroing the record makes a second call harmless, as zel_free ignores NULL.
    std::memset(url, 0, sizeof *url);
}

// Takes s over on success: it is freed and the new text returned, so s must come from this layer's
// allocator. On NULL the caller still owns s.
char* replace_char(char* s, char c, const char* text)
{
    if (!s || !text) return nullptr;
    const size_t len = std::strlen(s);
    const size_t text_len = std::strlen(text);
    size_t count = 0;
    for (size_t i = 0; i < len; i++)
        if (s[i] == c) count++;
    // For "a b c" with ' ' replaced by "%20" this is 5 - 2 + 3 x 2 + 1 = 10 bytes, terminator
    // included.
    const uint64_t total = uint64_t(len) - count + uint64_t(text_len) * count + 1;
    if (total > UINT32_MAX) return nullptr;
    // The zeroed block supplies the terminator, which the loop below does not write.
    char* result = static_cast<char*>(zel_calloc(1, static_cast<uint32_t>(total)));
    if (!result) return nullptr;
    char* w = result;
    for (size_t i = 0; i < len; i++) {
        if (s[i] == c) {
            std::memcpy(w, text, text_len);
            w += text_len;
        } else {
            *w++ = s[i];
        }
    }
    zel_free(s);
    return result;
}
