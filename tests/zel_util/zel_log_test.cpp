#include "zel_util/zel_log.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "zel_util/zel_buffer.h"

namespace {

TEST(Log, EachPrinterPassesItsLevelAndArgumentsToTheHook)
{
    struct Case {
        void (*printer)(const char*, ...);
        int level;
    } cases[] = {{zel_log_error, ZELLOG_ERROR},
                 {zel_log_info, ZELLOG_INFO},
                 {zel_log_debug, ZELLOG_DEBUG},
                 {zel_log_trace, ZELLOG_TRACE}};
    for (const Case& c : cases) {
        log_capture log;
        c.printer("x=%d s=%s\n", c.level * 10, "ok");
        ASSERT_EQ(log.levels.size(), 1u);
        EXPECT_EQ(log.levels[0], c.level);
        EXPECT_EQ(log.text, "x=" + std::to_string(c.level * 10) + " s=ok\n");
    }
}

TEST(Log, WithoutHookTheTextGoesToStandardError)
{
    testing::internal::CaptureStderr();
    zel_log_info("plain %s %d\n", "line", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain line 5\n");
}

TEST(Log, SetLoglevelReachesTheUtilityEntryAndCircularBufferLevels)
{
    zel_util_set_loglevel(2);
    EXPECT_EQ(zel_util_loglevel.load(), 2);
    int size = 64;
    zel_buffer* buf = nullptr;
    ASSERT_EQ(zel_buffer_create(&buf, 1, &size), 0);
    {
        log_capture log;
        zel_buffer_dump(buf, -1);
        EXPECT_NE(log.text.find("zel_buffer_dump: num_buffers:1\n"), std::string::npos);
        EXPECT_NE(log.text.find("Buffer locked:0 size:64, front:64, used:0, back:0\n"),
                  std::string::npos);
    }
    zel_util_set_loglevel(ZELLOG_NONE);
    {
        log_capture log;
        zel_buffer_dump(buf, -1);
        EXPECT_EQ(log.text, "");
    }
    zel_buffer_destroy(buf);
}

TEST(Assert, WithoutHookTheExactReportGoesToStandardErrorAndTheCallerContinues)
{
    testing::internal::CaptureStderr();
    zel_util_assert("player->num_bufs > 0", "orvana/ovplayer.cpp", 120);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n[assertion failed]:\n    file: orvana/ovplayer.cpp\n    line: 120\n"
              "    Expression: player->num_bufs > 0\n\n");
}

TEST(Assert, HookGetsExpressionFileAndLine)
{
    struct seen {
        std::string expression, file;
        int line = 0;
    } got;
    zel_util_set_assert_callback(
        [](void* ctx, const char* e, const char* f, int l) {
            auto* s = static_cast<seen*>(ctx);
            s->expression = e;
            s->file = f;
            s->line = l;
            return 0;
        },
        &got);
    int* data_format = nullptr;
    const int line = __LINE__ + 1;
    const bool ok = ZEL_ASSERT(data_format);
    zel_util_set_assert_callback(nullptr, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(got.expression, "data_format");
    // Relative to the source root, whichever folder the build ran in.
    EXPECT_EQ(got.file, "tests/zel_util/zel_log_test.cpp");
    EXPECT_EQ(got.line, line);
    EXPECT_TRUE(ZEL_ASSERT(line > 0));
}

} // namespace
