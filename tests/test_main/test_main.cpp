// GoogleTest's main with one listener added: every fault hook is switched off before and
// after each test, so that a test that arms one and stops half-way (a failed ASSERT, an
// allocation that was never reached) cannot fail a call of the next test.
#include <gtest/gtest.h>

#include "platform/win_fail.h"
#include "zel_util/zel_fail.h"

// Weak: a program that links the utilities resets through them (their hooks and the
// platform's); one that links only the platform layer resets the layer's; one that links
// nothing of ours has no hook to reset.
__attribute__((weak)) void zel_fail_calls_reset(void);
__attribute__((weak)) void win_fail_calls_reset(void);

namespace {

void switch_off_fault_hooks()
{
    if (zel_fail_calls_reset)
        zel_fail_calls_reset();
    else if (win_fail_calls_reset)
        win_fail_calls_reset();
}

class fault_hooks_off : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { switch_off_fault_hooks(); }
    void OnTestEnd(const ::testing::TestInfo&) override { switch_off_fault_hooks(); }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new fault_hooks_off);
    return RUN_ALL_TESTS();
}
