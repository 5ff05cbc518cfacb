// The layer's test fault hooks together. Each facility a test can make fail has one hook of
// one shape, <facility>_fail_call(call, nth, result): the nth coming call of that kind
// (1 = the next one) fails once with result, and nth 0 switches it off. The hooks are
// win_thread_fail_call, win_gdi_fail_call, win_waveout_fail_call, win_mixer_fail_call and
// win_acm_fail_call; each costs one check when off.
//
// The test programs' common main switches every hook off before and after each test, so
// that a test that stops half-way leaves no failure armed for the next one.
#pragma once

// Switches off every fault hook of the layer.
void win_fail_calls_reset(void);
