#include "speex_adapter/speex_quiet.h"

#include "speex_adapter/speex_adapter.h"
#include "zel_util/zel_log.h"

// libspeex has no hook for its warnings: it prints them with the C library's checked
// fprintf on the standard error stream, which the utility library's quiet scope diverts.
namespace {

void to_log(const char* text)
{
    if (speexdxa_loglevel.load(std::memory_order_relaxed) >= ZELLOG_INFO)
        zel_log_info("speexdxa: libspeex %s", text);
}

} // namespace

speexdxa_quiet::speexdxa_quiet() : previous_(zel_quiet_enter(to_log)) {}
speexdxa_quiet::~speexdxa_quiet()
{
    zel_quiet_leave(previous_);
}
