#include <gtest/gtest.h>

#include "platform/win_thread.h"
#include "zel_util/zel_mem.h"

namespace {

// The first test leaves failures armed, as one that stops half-way would; the common main
// switches them off before the second, through the utilities' reset, which reaches the
// platform layer's hooks too.
TEST(CommonMain, ATestLeavesFailuresArmed)
{
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    win_thread_fail_call(WIN_THREAD_CALL_CREATE, 1, ERROR_NOT_ENOUGH_MEMORY);
}

TEST(CommonMain, TheNextTestStartsWithNone)
{
    void* p = zel_malloc(8);
    EXPECT_NE(p, nullptr);
    zel_free(p);
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(event, nullptr);
    CloseHandle(event);
}

} // namespace
