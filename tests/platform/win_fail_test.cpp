/*
 * Arms the calls of the thread, GDI, wave-out, mixer and ACM facilities to fail, switches them all
 * off with one reset, then makes real calls into each facility to see that no armed failure is
 * left.
 */
#include "platform/win_fail.h"

#include <gtest/gtest.h>

#include "platform/win_acm.h"
#include "platform/win_gdi.h"
#include "platform/win_mixer.h"
#include "platform/win_thread.h"
#include "platform/win_waveout.h"

namespace {

// TRUE tells acmDriverEnum to go on with the next driver.
int count_driver(HACMDRIVERID, uintptr_t, uint32_t)
{
    return TRUE;
}

// Every call of every facility is armed; a facility the reset forgot fails its call below.
TEST(FailCallsReset, SwitchesOffEveryHookOfTheLayer)
{
    // Each loop runs to its enum's count, so a call added to the enum is armed without a change
    // here.
    for (int c = 0; c < WIN_THREAD_CALL_COUNT; c++)
        win_thread_fail_call(WinThreadCall(c), 1, ERROR_NOT_ENOUGH_MEMORY);
    for (int c = 0; c < WIN_GDI_CALL_COUNT; c++)
        win_gdi_fail_call(WinGdiCall(c), 1, ERROR_NOT_ENOUGH_MEMORY);
    for (int c = 0; c < WIN_WAVEOUT_CALL_COUNT; c++)
        win_waveout_fail_call(WinWaveOutCall(c), 1, MMSYSERR_NOMEM);
    for (int c = 0; c < WIN_MIXER_CALL_COUNT; c++)
        win_mixer_fail_call(WinMixerCall(c), 1, MMSYSERR_NOMEM);
    for (int c = 0; c < WIN_ACM_CALL_COUNT; c++)
        win_acm_fail_call(WinAcmCall(c), 1, MMSYSERR_NOMEM);
    win_fail_calls_reset();

    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(event, nullptr);
    CloseHandle(event);
    HDC dc = CreateCompatibleDC(0);
    EXPECT_NE(dc, 0u);
    DeleteDC(dc);
    MMTIME t{};
    t.wType = TIME_BYTES;
    // Handle 0 names no device, so the invalid-handle error is the proper answer; a hook still
    // armed would give MMSYSERR_NOMEM.
    EXPECT_EQ(waveOutGetPosition(0, &t, sizeof t), MMRESULT(MMSYSERR_INVALHANDLE));
    HMIXER m = 0;
    EXPECT_EQ(mixerOpen(&m, 0, 0, 0, MIXER_OBJECTF_MIXER), MMRESULT(MMSYSERR_NOERROR));
    mixerClose(m);
    EXPECT_EQ(acmDriverEnum(count_driver, 0, 0), MMRESULT(MMSYSERR_NOERROR));
}

} // namespace
