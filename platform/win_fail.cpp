/*
 * Disarms the thread, GDI, wave-out, mixer and ACM fault hooks by setting nth to 0 for each kind
 * of call they know.
 */
#include "platform/win_fail.h"

#include "platform/win_acm.h"
#include "platform/win_gdi.h"
#include "platform/win_mixer.h"
#include "platform/win_thread.h"
#include "platform/win_waveout.h"

#include <cstdint>

namespace {

// Call kinds must be numbered from 0 to count - 1; the enum and result types are deduced from the
// hook.
template <typename Call, typename Result>
void switch_off(void (*fail_call)(Call, uint32_t, Result), int count)
{
    for (int call = 0; call < count; call++) fail_call(static_cast<Call>(call), 0, Result());
}

} // namespace

void win_fail_calls_reset(void)
{
    switch_off(win_thread_fail_call, WIN_THREAD_CALL_COUNT);
    switch_off(win_gdi_fail_call, WIN_GDI_CALL_COUNT);
    switch_off(win_waveout_fail_call, WIN_WAVEOUT_CALL_COUNT);
    switch_off(win_mixer_fail_call, WIN_MIXER_CALL_COUNT);
    switch_off(win_acm_fail_call, WIN_ACM_CALL_COUNT);
}
