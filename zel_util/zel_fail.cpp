/*
 * Disarms the allocation countdown, then the platform layer's hooks, leaving no failure pending in
 * either.
 */
#include "zel_util/zel_fail.h"

#include "platform/win_fail.h"
#include "zel_util/zel_mem.h"

void zel_fail_calls_reset(void)
{
    for (int call = 0; call < ZEL_MEM_CALL_COUNT; call++)
        zel_mem_fail_call(static_cast<ZelMemCall>(call), 0, nullptr);
    win_fail_calls_reset();
}
