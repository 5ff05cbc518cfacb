// URLs and option texts come from the host and from servers: parse_url, the tokenizer and
// the bounded searches must take any text.
#include <cstdint>
#include <cstring>
#include <string>

#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"
#include "zel_util/zel_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();

    parsed_url u;
    const int rv = parse_url(s, &u);
    if (rv == OV_OK) {
        // Every part is a piece of the input.
        for (const char* part : {u.scheme, u.user, u.password, u.host, u.port, u.path, u.query})
            if (part && !std::strstr(s, part)) __builtin_trap();
    }
    free_url(&u);

    // Tokens over the raw bytes (bounded by end), then over the text.
    const char* end = reinterpret_cast<const char*>(data) + size;
    const char* cursor = size ? reinterpret_cast<const char*>(data) : nullptr;
    int len = 0;
    while (cursor) {
        const char* tok = util_strsep(&cursor, end, "&=,", -1, &len);
        if (!tok || len < 0 || tok + len > end) __builtin_trap();
    }
    cursor = s;
    while (cursor) util_strsep(&cursor, nullptr, "&", 1, &len);

    const int n = size ? data[0] : 0;
    util_strnstr(s, "://", n);
    util_strnistr(s, "rtsp", n);
    util_stristr_before(s, "session:", "\r\n\r\n");
    util_strpos_any(s, "&|;|\r\n", '|');
    char small[8];
    util_strcpy_until(small, s, "?", static_cast<int>(sizeof small));

    char* copy = static_cast<char*>(zel_malloc(static_cast<uint32_t>(text.size() + 1)));
    if (copy) {
        std::memcpy(copy, s, text.size() + 1);
        char* replaced = replace_char(copy, ' ', "%20");
        zel_free(replaced ? replaced : copy);
    }
    return 0;
}
