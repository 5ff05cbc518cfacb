// ov8host: the command-line host. It registers the plugins as the front end does, opens a
// URL, plays it and prints what it polls every 500 ms until the end of the stream, a time
// limit or Ctrl-C.
//
//   ov8host [--headless] [--seconds N] [--options TEXT] [--verbose] [--pcm-dump FILE] [--help] URL
//
// --pcm-dump appends every PCM block queued on the sound device to FILE, for tests that
// compare what reached the device with a decoder's own output.
//
// Exit status 0 when the play ended without an error (a warning such as a stream that
// nothing decodes is shown, not an error), 1 after an error, 2 for unusable arguments.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cctype>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include "mq7_decoder/mq7_adapter.h"
#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "platform/win_ddraw.h"
#include "platform/win_gdi.h"
#include "platform/win_thread.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/dxa_pp/dxa_pp.h"
#include "speex_adapter/speex_adapter.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "xacDXcommon/xac_dxa.h"
#include "zel_util/ms_timer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

std::atomic<int> g_interrupted{0};

void on_signal(int) { g_interrupted.store(1); }

// The engine's records go to the standard error stream; without --verbose only errors.
int g_log_level = ZELLOG_ERROR;

int host_log(void*, int level, const char* format, va_list args)
{
    if (level > g_log_level)
        return 0;
    std::vfprintf(stderr, format, args);
    return 0;
}

// What the callbacks report, read by the poll loop.
struct host_state {
    std::mutex mu;
    std::string state = "opening";
    std::string status;
    std::string warning; // the engine's last warning: a problem that lets the play go on
    bool opened = false;
    bool closed = false;
    bool error = false;
    int close_rv = 0;
    std::condition_variable changed; // a callback came
};

// Sleeps until a callback came or the next of the host's own moments (all in ms since the
// open): the next poll line, the next try to request play, the time limit. Ctrl-C is seen
// within 100 ms, since a signal handler cannot wake a condition.
void wait_for_host_event(host_state* s, uint32_t now, uint32_t next_poll, uint32_t next_play_try,
                         uint32_t limit)
{
    uint32_t until = std::min({next_poll, next_play_try, limit, now + 100});
    if (until <= now)
        return;
    std::unique_lock<std::mutex> lock(s->mu);
    const bool opened = s->opened;
    s->changed.wait_for(lock, std::chrono::milliseconds(until - now),
                        [&] { return s->closed || s->opened != opened; });
}

// The status of a running play: the state's own text, with a standing warning after it.
std::string with_warning(const host_state* s, const std::string& text)
{
    return s->warning.empty() ? text : text + "; WARNING : " + s->warning;
}

void set_error(host_state* s, const std::string& text)
{
    s->error = true;
    s->state = "error";
    s->status = "ERROR : " + text;
}

// An information call. With CB_ERROR and a failure code it is an error; with CB_ERROR and
// no failure ("Not all streams could be setup") the play goes on, so it is a warning.
// Progress texts come while the source fills, at first and on every rebuffer. The clip range
// the RTSP source reports is data, not a status.
void on_info(host_state* s, int rv, int flags, const char* info)
{
    const std::string text = info ? info : "";
    if (flags == CB_ERROR && rv < 0) {
        set_error(s, text);
    } else if (flags == CB_ERROR) {
        s->warning = text;
        s->status = "WARNING : " + text;
    } else if (flags == CB_PROGRESS) {
        if (!s->error) {
            s->state = "buffering";
            s->status = with_warning(s, text.empty() ? "Buffering" : "Buffering " + text);
        }
    } else if (!text.empty() && text.rfind("media=clipinfo", 0) != 0) {
        s->status = text;
    }
}

void host_callback(void* ctx, int reason, int rv, int flags, const char* info)
{
    host_state* s = static_cast<host_state*>(ctx);
    std::lock_guard<std::mutex> lock(s->mu);
    s->changed.notify_all();
    switch (reason) {
    case OPEN_CB:
        if (rv < 0) {
            if (!s->error)
                set_error(s, "open failed (" + std::to_string(rv) + ")");
        } else {
            s->opened = true;
            s->state = "open";
            s->status = with_warning(s, "Opened");
        }
        break;
    case PLAY_CB:
        if (rv < 0) {
            set_error(s, "play failed (" + std::to_string(rv) + ")");
        } else {
            s->state = "playing";
            s->status = with_warning(s, "Playing");
        }
        break;
    case PAUSE_CB:
        if (rv >= 0) {
            s->state = "paused";
            s->status = with_warning(s, "Paused");
        }
        break;
    case INFO_CB:
        on_info(s, rv, flags, info);
        break;
    case CLOSE_CB:
        s->closed = true;
        s->close_rv = rv;
        if (rv < 0 && rv != OV_DONE && !s->error)
            set_error(s, "closed (" + std::to_string(rv) + ")");
        if (!s->error) {
            s->state = "ended";
            s->status = with_warning(s, "Stopped");
        }
        break;
    default:
        break;
    }
}

// The first renderer instance of the handle, as the core names it.
std::string renderer_id(void* handle)
{
    char* list = nullptr;
    if (Orvana_GetPPList(handle, 2, &list) != 0 || !list)
        return "";
    std::string id(list);
    zel_free(list);
    size_t amp = id.find('&');
    return amp == std::string::npos ? id : id.substr(0, amp);
}

void print_poll(void* handle, uint32_t t_ms, host_state* s)
{
    std::string playtime = "-", video_buf = "-", audio_buf = "-", bandwidth = "-";
    std::string id = renderer_id(handle);
    if (!id.empty()) {
        int64_t ms = 0;
        int size = 8;
        if (Orvana_GetPPParam(handle, id.c_str(), "playtime", &ms, &size) == 0)
            playtime = std::to_string(ms);
        uint8_t stats[16];
        size = 16;
        if (Orvana_GetPPParam(handle, id.c_str(), "vstats", stats, &size) == 0) {
            float fill = 0;
            std::memcpy(&fill, stats + 8, 4);
            video_buf = std::to_string(int(fill * 100.0f + 0.5f));
        }
        size = 16;
        if (Orvana_GetPPParam(handle, id.c_str(), "astats", stats, &size) == 0) {
            uint32_t queued = 0;
            std::memcpy(&queued, stats, 4);
            // The wave-out side holds 32 blocks of 32768 bytes.
            audio_buf = std::to_string(int(uint64_t(queued) * 100 / (32u * 32768u)));
        }
    }
    // The RTSP source answers bytes per second as an 8-byte double; the file and HTTP
    // sources have no such figure.
    double bytes_per_second = 0;
    int size = 8;
    if (handle && Orvana_GetSPParam(handle, "bandwidth", &bytes_per_second, &size) == 0 && size == 8)
        bandwidth = std::to_string(int64_t(bytes_per_second * 8.0 + 0.5));
    std::string state, status;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        state = s->state;
        status = s->status;
    }
    std::printf("t=%u state=%s playtime=%s video_buf=%s audio_buf=%s bandwidth=%s status=\"%s\"\n", t_ms,
                state.c_str(), playtime.c_str(), video_buf.c_str(), audio_buf.c_str(), bandwidth.c_str(),
                status.c_str());
    std::fflush(stdout);
}

// A hidden window makes the window layer choose its display backend now (SDL when a display
// opens, else headless), so that its displays are known; the name of the one chosen.
const char* probe_display()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ov8host_probe";
    RegisterClassA(&wc);
    HWND probe = CreateWindowExA(0, "ov8host_probe", "", WS_POPUP, 0, 0, 1, 1, 0, 0, 0, nullptr);
    const char* name = win_gdi_backend_name();
    if (probe)
        DestroyWindow(probe);
    UnregisterClassA("ov8host_probe", 0);
    return name;
}

const char kUsage[] =
    "usage: ov8host [--headless] [--seconds N] [--options TEXT] [--verbose] [--pcm-dump FILE] [--help] URL\n"
    "  URL             rtsp://..., http://... or file://... (schemes in any case), or a file path\n"
    "  --headless      use the headless sound and display devices even where real ones open\n"
    "  --seconds N     close the play after N seconds (N > 0)\n"
    "  --options TEXT  engine options k=v&k=v, after ov_eof_behavior=1; for instance\n"
    "                  ov_eof_behavior=0 pause at the end, 2 keep the handle open\n"
    "                  ov_max_buffer=MS rebuffer when more than MS ms are buffered\n"
    "                  ov_empty_behavior=0 no rebuffer when a stream runs dry\n"
    "                  default_trans=udp|interleaved RTSP transport; buffer_milli=MS RTSP buffering\n"
    "                  vid_buf_milli=MS, aud_buf_milli=MS file buffering; avir_start_time=S start at S s\n"
    "                  vr_use_ddraw=0 draw video without DirectDraw surfaces\n"
    "  --verbose       print the engine's log records (standard error)\n"
    "  --pcm-dump FILE write every PCM block queued on the sound device to FILE\n";

void dump_pcm(void* ctx, HWAVEOUT, const void* data, uint32_t bytes)
{
    std::fwrite(data, 1, bytes, static_cast<FILE*>(ctx));
}

struct host_args {
    bool headless = false;
    double seconds = 0;
    std::string options = "ov_eof_behavior=1";
    std::string url;
    std::string pcm_dump;
};

// 0 to run, 1 for --help (usage printed), 2 for arguments the host cannot use (usage and
// the reason printed).
int parse_args(int argc, char** argv, host_args* out)
{
    auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "ov8host: %s\n%s", why.c_str(), kUsage);
        return 2;
    };
    bool have_url = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 1;
        } else if (a == "--headless") {
            out->headless = true;
        } else if (a == "--verbose") {
            g_log_level = ZELLOG_TRACE;
        } else if (a == "--seconds") {
            if (!has_value)
                return refuse("--seconds needs a number");
            const char* text = argv[++i];
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            if (!*text || *end || !(v > 0) || v > 1e9)
                return refuse(std::string("--seconds takes a number above 0, not \"") + text + "\"");
            out->seconds = v;
        } else if (a == "--pcm-dump") {
            if (!has_value)
                return refuse("--pcm-dump needs a file name");
            out->pcm_dump = argv[++i];
        } else if (a == "--options") {
            if (!has_value)
                return refuse("--options needs a text");
            out->options += "&";
            out->options += argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return refuse("unknown option " + a);
        } else if (have_url) {
            return refuse("one URL only");
        } else {
            out->url = a;
            have_url = true;
        }
    }
    if (!have_url || out->url.empty())
        return refuse("no URL");
    return 0;
}

// Where a URL goes: the stream plugin type, the URL as the engine gets it (scheme in lower
// case, a path made a file URL) and the first status. False for a scheme no plugin reads.
struct source {
    const char* type = nullptr;
    std::string uri;
    const char* first_status = "";
};

bool source_of(const std::string& url, source* out)
{
    // A scheme is letters, digits, "+", "-" or "." after a letter, then "://", at the start.
    size_t n = 0;
    while (n < url.size() && (std::isalnum(static_cast<unsigned char>(url[n])) || url[n] == '+' ||
                              url[n] == '-' || url[n] == '.'))
        n++;
    const bool has_scheme = n > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
                            url.compare(n, 3, "://") == 0;
    if (!has_scheme) {
        // A bare path, relative or absolute, is a local file.
        std::string path = url;
        if (path[0] != '/') {
            char* cwd = get_current_dir_name();
            path = std::string(cwd ? cwd : ".") + "/" + path;
            std::free(cwd);
        }
        out->type = "aviReader";
        out->uri = "file://" + path;
        out->first_status = "Loading file...";
        return true;
    }
    std::string scheme = url.substr(0, n);
    for (char& c : scheme)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    out->uri = scheme + url.substr(n);
    if (scheme == "file" || scheme == "http") {
        out->type = "aviReader";
        out->first_status = "Loading file...";
    } else if (scheme == "rtsp") {
        out->type = "rtsp";
        out->first_status = "Connecting...";
    } else {
        return false;
    }
    return true;
}

// The sound library's own messages, which the platform keeps off the standard error stream.
void sound_library_message(const char* line)
{
    if (g_log_level >= ZELLOG_DEBUG)
        zel_log_debug("ov8host: %s", line);
}

// One probe decides the sound backend, so that the host can say which one plays; the name
// says the driver too ("sdl (pulseaudio)").
std::string choose_audio_backend(bool headless)
{
    std::string name = "headless";
    if (!headless) {
        win_waveout_select_backend(WIN_WAVEOUT_AUTO);
        WAVEFORMATEX probe{};
        probe.wFormatTag = WAVE_FORMAT_PCM;
        probe.nChannels = 2;
        probe.nSamplesPerSec = 44100;
        probe.wBitsPerSample = 16;
        probe.nBlockAlign = 4;
        probe.nAvgBytesPerSec = 44100 * 4;
        HWAVEOUT hwo = 0;
        if (waveOutOpen(&hwo, WAVE_MAPPER, &probe, 0, 0, 0) == MMSYSERR_NOERROR) {
            const char* backend = win_waveout_backend_name(hwo);
            const char* driver = win_waveout_driver_name(hwo);
            if (backend && std::strcmp(backend, "sdl") == 0)
                name = std::string("sdl (") + (driver ? driver : "?") + ")";
            waveOutClose(hwo);
        }
    }
    win_waveout_select_backend(name == "headless" ? WIN_WAVEOUT_HEADLESS : WIN_WAVEOUT_REAL);
    return name;
}

std::string choose_video_backend(bool headless)
{
    win_gdi_select_backend(headless ? WIN_GDI_BACKEND_HEADLESS : WIN_GDI_BACKEND_AUTO);
    const std::string backend = probe_display();
    return backend == "sdl" ? "sdl (" + std::string(win_gdi_display_driver()) + ")" : backend;
}

// The decoders, in the front end's order: the video decoder before the audio one.
int register_codecs()
{
    int rv = mq7dxv_register();
    speexdxa_loglevel.store(g_log_level);
    if (rv == 0)
        rv = speexdxa_register();
    if (rv == 0)
        rv = xacdxa_register();
    return rv;
}

// Undone in the order of registration; a decoder that was never registered is skipped.
void unregister_codecs()
{
    mq7dxv_unregister();
    speexdxa_unregister();
    xacdxa_unregister();
}

} // namespace

int main(int argc, char** argv)
{
    host_args args;
    const int parsed = parse_args(argc, argv, &args);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    source src;
    if (!source_of(args.url, &src)) {
        std::printf("t=0 state=error playtime=- video_buf=- audio_buf=- bandwidth=- status=\"ERROR : Unknown scheme\"\n");
        return 1;
    }
    const std::string uri = src.uri;
    const char* type = src.type;
    const double seconds = args.seconds;
    const std::string options = args.options;

    FILE* pcm_dump = nullptr;
    if (!args.pcm_dump.empty()) {
        pcm_dump = std::fopen(args.pcm_dump.c_str(), "wb");
        if (!pcm_dump) {
            std::fprintf(stderr, "ov8host: cannot write %s\n", args.pcm_dump.c_str());
            return 2;
        }
        win_waveout_set_write_tap(dump_pcm, pcm_dump);
    }

    zel_log_set_hook(host_log, nullptr);
    win_waveout_set_message_hook(sound_library_message);
    const std::string audio_backend = choose_audio_backend(args.headless);
    const std::string video_backend = choose_video_backend(args.headless);
    // Every display gets the usual DirectDraw driver, so pictures go through DirectDraw
    // surfaces as on a machine that has them; vr_use_ddraw=0 in --options turns that off.
    win_ddraw_install_drivers();
    std::fprintf(stderr, "ov8host: audio backend %s; video backend %s with DirectDraw\n", audio_backend.c_str(),
                 video_backend.c_str());

    // Registration order is search order, as in the front end: the codecs, then RTSP and the
    // file reader, then dxa_pp and av_render. The registry keeps copies of the descriptors.
    int rv = register_codecs();
    ov_stream_plugin* rtsp = rv == 0 ? rtsp_get_plugin() : nullptr;
    if (rv == 0)
        rv = rtsp ? OrvanaRegisterStreamPlugin(rtsp) : OV_NO_MEM;
    if (rv == 0)
        rv = OrvanaRegisterStreamPlugin(aviReader_get_plugin());
    ov_player_plugin* dxa = dxa_pp_get_plugin();
    ov_player_plugin* avr = av_render_get_plugin();
    if (rv == 0)
        rv = dxa ? OrvanaRegisterPlayerPlugin(dxa) : OV_NO_MEM;
    if (rv == 0)
        rv = avr ? OrvanaRegisterPlayerPlugin(avr) : OV_NO_MEM;
    dxa_pp_free_plugin(dxa);
    dxa_pp_free_plugin(avr);
    if (rv != 0) {
        std::fprintf(stderr, "ov8host: cannot register the plugins (%d)\n", rv);
        unregister_codecs();
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        return 1;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    host_state s;
    s.status = src.first_status;
    void* handle = nullptr;
    uint32_t t0 = get_time_ms();
    rv = Orvana_Open(uri.c_str(), type, options.c_str(), host_callback, &s, g_log_level, 0, &handle);
    if (rv != 0) {
        print_poll(nullptr, 0, &s);
        unregister_codecs();
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        return 1;
    }
    bool play_requested = false;
    bool close_requested = false;
    uint32_t next_poll = 0;
    uint32_t next_play_try = 0;
    for (;;) {
        uint32_t now = get_time_ms() - t0;
        bool opened, closed;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            opened = s.opened;
            closed = s.closed;
        }
        if (opened && !play_requested && now >= next_play_try) {
            ov_state_data sd{0, 0, 1, -1.0, -1.0};
            if (OrvanaSetPlayerState(handle, OVIS_PLAY, &sd) == 0)
                play_requested = true;
            else
                next_play_try = now + 10;
        }
        if (now >= next_poll || closed) {
            print_poll(closed ? nullptr : handle, now, &s);
            next_poll += 500;
        }
        if (closed)
            break;
        if (!close_requested && (g_interrupted.load() || (seconds > 0 && now >= seconds * 1000.0))) {
            Orvana_Close(handle);
            close_requested = true;
        }
        wait_for_host_event(&s, now, next_poll, opened && !play_requested ? next_play_try : UINT32_MAX,
                            seconds > 0 && !close_requested ? uint32_t(seconds * 1000.0) : UINT32_MAX);
    }
    Orvana_WaitHandleThreads(10000);
    unregister_codecs();
    OrvanaFreeStreamPlugins();
    OrvanaFreePlayerPlugins();
    win_waveout_set_write_tap(nullptr, nullptr);
    if (pcm_dump)
        std::fclose(pcm_dump);
    std::lock_guard<std::mutex> lock(s.mu);
    return s.error ? 1 : 0;
}
