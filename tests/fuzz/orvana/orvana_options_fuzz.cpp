// Feeds a URI and an option string, as a host would hand them to Orvana_Open, through the
// core's text handling: the "ovopts=" move, the masking of user-info for logs, the core's
// own keys and the merging of tagged options for each kind of stream.
//   input: URI text, 0 byte, option text
#include <cstdint>
#include <cstring>
#include <string>

#include "orvana/orvana_state.h"
#include "orvana/plugin_registry.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        orvana_loglevel = ZELLOG_NONE;
        return true;
    }();
    (void)quiet;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t zero = input.find('\0');
    std::string uri = input.substr(0, zero);
    std::string options = zero == std::string::npos ? std::string() : input.substr(zero + 1);
    options = options.substr(0, strlen(options.c_str()));

    char* masked = orvana_masked_url(uri.c_str());
    zel_free(masked);

    char* url = nullptr;
    char* merged = nullptr;
    if (orvana_split_uri(uri.c_str(), options.c_str(), &url, &merged) != OV_OK) return 0;
    for (int kind = OV_STREAM_LIVE; kind <= OV_STREAM_LOCAL; ++kind) {
        ovstate h;
        memset(&h, 0, sizeof(h));
        size_t n = strlen(merged) + 1;
        h.options = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n)));
        if (!h.options) break;
        memcpy(h.options, merged, n);
        parse_handle_options(&h, h.options);
        if (store_suboptions(&h, kind) == OV_OK) parse_handle_options(&h, h.options);
        zel_free(h.options);
    }
    zel_free(url);
    zel_free(merged);
    return 0;
}
