/*
 * Runs the thread that shows decoded pictures at their time. Each pass copies what it needs from
 * the instance under the buffer mutex, then with the mutex released idles, repaints or shows the
 * head entry of the ring, and sleeps on an event until the next look. Time comes from the audio
 * clock if one is installed, otherwise from a millisecond timer that the thread stops while the
 * ring is starved. The remaining functions manage the record behind the thread: start creates it
 * on demand, wake and clear cut a sleep short, and destroy joins the thread before freeing what
 * the loop reads.
 */
#include "player_plugin/av_render/av_render_thread.h"

#include <cmath>
#include <new>

#include "player_plugin/av_render/av_render_video.h"
#include "player_plugin/av_render/video_ren_win32.h"
#include "zel_util/ms_timer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_mutex.h"

namespace {

const int av_render_win32_loglevel = ZELLOG_DEBUG;

std::atomic<av_render_present_hook> g_present_hook{nullptr};
std::atomic<void*> g_present_ctx{nullptr};
std::atomic<av_render_look_hook> g_look_hook{nullptr};
std::atomic<void*> g_look_ctx{nullptr};

// The arguments are evaluated only when the level is enabled, so they must not have side effects
// the code relies on.
#define ART_LOG(level, printer, ...)                                                               \
    do {                                                                                           \
        if (av_render_win32_loglevel >= (level)) printer(__VA_ARGS__);                             \
    } while (0)

// What one pass needs of the instance, read with the buffer mutex held.
struct pass_view {
    vrw32* w;
    bool clock_installed;
    bool audio_paused;
    bool video_paused;
    video_ren_audio_clock_fn audio_clock;
    void* audio_clock_context;
    // Added to the played audio time to place it among the video time stamps, so it must be in 90
    // kHz units like head_ts.
    int64_t base;
    int32_t jitter_threshold;
    uint32_t head_state;
    uint32_t head_index;
    int64_t head_ts;
    // Compared after the picture was shown, to notice a clear that ran while the mutex was
    // released.
    uint32_t clear_gen;
    // Filled only when a ready entry is timed by the running timer; the audio clock and pause
    // paths do not read it.
    int64_t timer_now_ms;
};

// A failed repaint is only logged and never ends the loop.
void repaint(vrw32* w, bool error_level)
{
    int rv = video_ren_update_surface(w);
    if (rv == 0) return;
    if (error_level)
        ART_LOG(ZELLOG_ERROR, zel_log_error, "av_ren_thd: video_ren_update_surface failed rv:%d\n",
                rv);
    else
        ART_LOG(ZELLOG_DEBUG, zel_log_debug, "av_ren_thd: video_ren_update_surface failed rv:%d\n",
                rv);
}

// Repaints of the last picture without a ready entry reach the hook with state 0.
void report_repaint()
{
    if (av_render_present_hook hook = g_present_hook.load()) hook(g_present_ctx.load(), 0, 0, 0);
}

// Sleeps up to ms on the wake-up event; false when the thread must end.
bool wait_wakeup(avr32* t, uint32_t ms)
{
    // The cap makes the thread look again before a picture that lies far ahead, so a changed clock
    // or ring is noticed in time.
    if (ms > AVR_THREAD_MAX_SLEEP_MS) ms = AVR_THREAD_MAX_SLEEP_MS;
    DWORD r = WaitForSingleObject(t->wakeup_event, ms);
    if (r == WAIT_OBJECT_0) {
        if (t->exit_thread.load()) {
            t->clear.store(0);
            return false;
        }
        // A clear, or playback that started or resumed: look at the ring again now.
        t->clear.store(0);
        return true;
    }
    if (r == WAIT_TIMEOUT) return !t->exit_thread.load();
    ART_LOG(ZELLOG_ERROR, zel_log_error, "avr32: WFSO ret:%u, gle:%u\n", r, GetLastError());
    // A broken wait would return at once on every pass and make the loop spin, so it ends the
    // thread.
    t->exit_thread.store(1);
    return false;
}

DWORD av_ren_thd(LPVOID param)
{
    AvRender* avr = static_cast<AvRender*>(param);
    avr32* t = avr->thread;
    // Read once for the thread's whole life, so the video side must stay allocated until the
    // thread has been joined.
    AvRenderVideo* v = avr->video;
    bool timer_paused_by_thread = false;
    bool starved_repainted = false;
    while (!t->exit_thread.load()) {
        uint32_t sleep = 1;
        int32_t jitter = 0;
        pass_view pv{};
        if (zel_util_lock_mutex(&avr->buffer_mutex, -1) != 0) {
            ART_LOG(ZELLOG_ERROR, zel_log_error, "av_ren_thd: error locking buffer mutex\n");
            if (!wait_wakeup(t, AVR_THREAD_IDLE_SLEEP_MS)) break;
            continue;
        }
        pv.w = v->vr.vrw32;
        pv.clock_installed = v->vr.clock_timer != nullptr;
        pv.audio_paused = avr->aud_setup && avr->ar.paused;
        pv.video_paused = v->vr.paused;
        pv.audio_clock = v->vr.audio_clock;
        pv.audio_clock_context = v->vr.audio_clock_context;
        pv.base = pv.audio_clock ? av_render_sync_base(avr) : v->vr.vbase;
        pv.jitter_threshold = v->vr.jitter_threshold;
        pv.clear_gen = v->clear_gen;
        // Without a ring the head counts as free, which keeps the pass from treating the zeroed
        // head fields as a picture.
        pv.head_state = VSTORAGE_FREE;
        if (pv.w && pv.w->output_bufs && pv.w->num_output_bufs) {
            pv.head_index = pv.w->head_index;
            const VideoRenBuffer* e = &pv.w->output_bufs[pv.head_index];
            pv.head_state = video_ren_entry_state(e);
            pv.head_ts = e->ts;
        }
        bool idle = !pv.w || !pv.w->output_bufs || !pv.clock_installed || pv.audio_paused;
        bool ready = pv.head_state == VSTORAGE_DRAW || pv.head_state == VSTORAGE_REPAINT;
        if (!idle && !ready) {
            // Stopping the timer keeps a gap in the input from making later pictures late: after
            // 500 ms without an entry, the next one would otherwise count as 500 ms overdue. The
            // flag makes the thread resume only a pause of its own.
            if (!pv.audio_clock && !pv.video_paused && !timer_paused_by_thread) {
                timer_pause(v->vr.clock_timer);
                timer_paused_by_thread = true;
            }
        } else if (!idle && ready) {
            if (timer_paused_by_thread) {
                timer_resume(v->vr.clock_timer);
                timer_paused_by_thread = false;
            }
            if (!pv.audio_clock && !pv.video_paused)
                pv.timer_now_ms = timer_get_raw(v->vr.clock_timer);
        }
        zel_util_unlock_mutex(&avr->buffer_mutex);

        if (idle) {
            sleep = AVR_THREAD_IDLE_SLEEP_MS;
            if (pv.w && pv.audio_paused) {
                repaint(pv.w, false);
                report_repaint();
            }
        } else if (!ready) {
            // Starved: repaint once, not at every 1 ms pass.
            if (!starved_repainted) {
                repaint(pv.w, true);
                report_repaint();
                starved_repainted = true;
            }
        } else {
            starved_repainted = false;
            bool paused_case = false;
            bool due = false;
            int64_t now = 0, due_time = 0;
            if (pv.audio_clock) {
                int64_t played = 0;
                uint8_t device_paused = 0;
                pv.audio_clock(pv.audio_clock_context, 90000.0, &played, &device_paused);
                if (device_paused) {
                    paused_case = true;
                } else {
                    now = played + pv.base;
                    due_time = pv.head_ts;
                    // Positive means late: now 189000 against ts 180000 is 9000 ticks, or 100 ms.
                    // Less than a millisecond early truncates to 0, so the entry is not yet due
                    // but the sleep is 0 and the next pass follows at once.
                    jitter = static_cast<int32_t>(
                        std::trunc(double(now - pv.head_ts) / (90000.0 * 0.001)));
                    due = pv.head_ts <= now;
                }
            } else if (pv.video_paused) {
                paused_case = true;
            } else {
                now = pv.timer_now_ms;
                // The timer counts milliseconds, so the time stamp is converted for the
                // comparison; the hooks get now multiplied by 90 to return to 90 kHz.
                due_time = ts_to_ms(pv.head_ts);
                jitter = static_cast<int32_t>(now - due_time);
                due = due_time <= now;
            }
            if (paused_case) {
                ART_LOG(ZELLOG_TRACE, zel_log_trace, "video_render aud paused?\n");
                jitter = 0;
                sleep = AVR_THREAD_IDLE_SLEEP_MS;
                repaint(pv.w, true);
                report_repaint();
            } else {
                int64_t s = -int64_t(jitter);
                uint32_t start = get_time_ms();
                ART_LOG(ZELLOG_TRACE, zel_log_trace,
                        "video_render ts:%lld buf_index:%d tstime:%lld, currtime:%lld jitter:%d "
                        "sleep:%d\n",
                        static_cast<long long>(pv.head_ts), int(pv.head_index),
                        static_cast<long long>(due_time), static_cast<long long>(now), jitter,
                        int(s));
                // Showing runs without the mutex so that the input can keep filling the ring; the
                // head is retired only afterwards.
                if (due) {
                    if (pv.head_state == VSTORAGE_REPAINT)
                        repaint(pv.w, true);
                    else
                        ZEL_ASSERT(video_ren_write_video(pv.w) == OV_OK);
                    if (av_render_present_hook hook = g_present_hook.load())
                        hook(g_present_ctx.load(), pv.head_ts, pv.audio_clock ? now : now * 90,
                             pv.head_state);
                    if (zel_util_lock_mutex(&avr->buffer_mutex, -1) == 0) {
                        // A clear since the look at the head emptied the ring already.
                        if (v->clear_gen == pv.clear_gen && pv.w->head_index == pv.head_index)
                            video_ren_retire_head(pv.w);
                        ZEL_ASSERT(zel_util_unlock_mutex(&avr->buffer_mutex) == 0);
                    } else {
                        ART_LOG(ZELLOG_ERROR, zel_log_error,
                                "av_ren_thd: error locking buffer mutex\n");
                    }
                }
                // Time spent since the look is taken off the wait: a picture due in 40 ms after 3
                // ms of work leaves 37. For a late picture the value is negative and the sleep
                // becomes 0, so the next entry is looked at immediately.
                s -= int64_t(get_time_ms() - start);
                sleep = s > 0 ? uint32_t(s > 0x7fffffff ? 0x7fffffff : s) : 0;
                if (av_render_look_hook hook = g_look_hook.load())
                    hook(g_look_ctx.load(), pv.head_ts, pv.audio_clock ? now : now * 90, due,
                         sleep);
            }
        }
        // Idle, starved and paused passes leave jitter at 0 and cannot trigger this. In the new
        // state the input queues repaints instead of decoding until a marked entry arrives, which
        // lets late video catch up.
        if (jitter > pv.jitter_threshold) {
            ART_LOG(ZELLOG_DEBUG, zel_log_debug,
                    "av_ren_thd: setting state V_WAIT_FOR_MARKER because (jitter:%d > "
                    "jitter_threshold:%d)\n",
                    jitter, pv.jitter_threshold);
            if (zel_util_lock_mutex(&avr->buffer_mutex, -1) == 0) {
                v->vr.video_state = V_WAIT_FOR_MARKER;
                zel_util_unlock_mutex(&avr->buffer_mutex);
            }
        }
        t->passes.fetch_add(1);
        if (!wait_wakeup(t, sleep)) break;
    }
    return 0;
}

} // namespace

void av_render_win32_set_present_hook(av_render_present_hook fn, void* ctx)
{
    // The context is stored before the function and the loop loads them in the opposite order, so
    // a thread that sees a first hook also sees its context.
    g_present_ctx.store(ctx);
    g_present_hook.store(fn);
}

void av_render_win32_set_look_hook(av_render_look_hook fn, void* ctx)
{
    g_look_ctx.store(ctx);
    g_look_hook.store(fn);
}

// Can be called repeatedly: an existing record is kept. The record is attached to the instance
// only once its event exists, so the other functions need not test the event.
int av_render_win32_create(AvRender* avr)
{
    if (!avr) return OV_INVALID_PARAMS;
    if (avr->thread) return 0;
    avr32* t = new (std::nothrow) avr32{};
    if (!t) return OV_NO_MEM;
    // Auto-reset and initially unset: a signal sent while the thread is busy is kept and ends its
    // next wait, and one signal ends one wait.
    t->wakeup_event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (!t->wakeup_event) {
        ART_LOG(ZELLOG_ERROR, zel_log_error,
                "av_render_win32: _create: error creating wakeup event, gle:%u\n", GetLastError());
        delete t;
        return OV_ERROR;
    }
    avr->thread = t;
    return 0;
}

// Succeeds without starting anything when no video is set up or a thread exists, so a 0 does not
// prove that a thread runs. The video check matters because the thread reads avr->video as it
// begins.
int av_render_win32_start(AvRender* avr)
{
    int rv = av_render_win32_create(avr);
    if (rv != 0) return rv;
    avr32* t = avr->thread;
    if (!avr->vid_setup || t->thread) return 0;
    t->exit_thread.store(0);
    t->thread = CreateThread(nullptr, 0, av_ren_thd, avr, 0, nullptr);
    // The record and its event stay after a failure, so a later call can try again.
    if (!ZEL_ASSERT(t->thread != nullptr)) return OV_ERROR;
    return 0;
}

// Does not touch the ring; it only wakes the thread, which resets the flag and looks at the ring
// again.
int av_render_win32_clear(AvRender* avr)
{
    if (!avr || !avr->thread) return OV_INVALID_PARAMS;
    avr->thread->clear.store(1);
    return SetEvent(avr->thread->wakeup_event) ? 0 : OV_ERROR;
}

int av_render_win32_wake(AvRender* avr)
{
    if (!avr || !avr->thread) return OV_INVALID_PARAMS;
    return SetEvent(avr->thread->wakeup_event) ? 0 : OV_ERROR;
}

// Call it without holding the buffer mutex and never from the render thread or its hooks: the join
// has no time limit, and the thread may need that mutex to finish its pass.
int av_render_win32_destroy(AvRender* avr)
{
    if (!avr) return OV_INVALID_PARAMS;
    avr32* t = avr->thread;
    if (!t) return 0;
    if (t->thread) {
        // Set before the event, so that the woken thread finds the flag and leaves instead of
        // sleeping again.
        t->exit_thread.store(1);
        ZEL_ASSERT(SetEvent(t->wakeup_event));
        // Joining the thread itself also covers a thread that has not begun to run.
        ZEL_ASSERT(WaitForSingleObject(t->thread, INFINITE) == WAIT_OBJECT_0);
        CloseHandle(t->thread);
    }
    CloseHandle(t->wakeup_event);
    delete t;
    avr->thread = nullptr;
    return 0;
}
