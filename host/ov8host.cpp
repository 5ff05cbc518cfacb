// ov8host: the command-line host. It registers the plugins as the front end does, opens a
// URL, plays it and prints what it polls every 500 ms until the end of the stream, a time
// limit or Ctrl-C.
//
//   ov8host [--headless] [--seconds N] [--options TEXT] [--verbose] [--pcm-dump FILE] URL
//
// --pcm-dump appends every PCM block queued on the sound device to FILE, for tests that
// compare what reached the device with a decoder's own output.
//
// Exit status 0 only when no error was reported.
#include <atomic>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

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
    bool opened = false;
    bool closed = false;
    bool error = false;
    int close_rv = 0;
};

void host_callback(void* ctx, int reason, int rv, int flags, const char* info)
{
    host_state* s = static_cast<host_state*>(ctx);
    std::lock_guard<std::mutex> lock(s->mu);
    switch (reason) {
    case OPEN_CB:
        if (rv < 0) {
            s->error = true;
            s->state = "error";
            s->status = "ERROR : open failed (" + std::to_string(rv) + ")";
        } else {
            s->opened = true;
            s->state = "open";
            s->status = "Opened";
        }
        break;
    case PLAY_CB:
        if (rv < 0) {
            s->error = true;
            s->status = "ERROR : play failed (" + std::to_string(rv) + ")";
        } else {
            s->state = "playing";
            s->status = "Playing";
        }
        break;
    case PAUSE_CB:
        s->state = "paused";
        break;
    case INFO_CB:
        if (info && flags == CB_ERROR) {
            s->error = true;
            s->status = std::string("ERROR : ") + info;
        } else if (info && flags == CB_PROGRESS) {
            s->status = info;
        }
        break;
    case CLOSE_CB:
        s->closed = true;
        s->close_rv = rv;
        if (rv < 0 && rv != OV_DONE) {
            s->error = true;
            if (s->status.rfind("ERROR", 0) != 0)
                s->status = "ERROR : closed (" + std::to_string(rv) + ")";
        }
        s->state = s->error ? "error" : "ended";
        if (!s->error)
            s->status = "Stopped";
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
    int32_t bps = 0;
    int size = 4;
    if (Orvana_GetSPParam(handle, "bandwidth", &bps, &size) == 0)
        bandwidth = std::to_string(bps);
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

void usage()
{
    std::fprintf(stderr,
                 "usage: ov8host [--headless] [--seconds N] [--options TEXT] [--verbose] [--pcm-dump FILE] URL\n");
}

void dump_pcm(void* ctx, HWAVEOUT, const void* data, uint32_t bytes)
{
    std::fwrite(data, 1, bytes, static_cast<FILE*>(ctx));
}

} // namespace

int main(int argc, char** argv)
{
    bool headless = false;
    double seconds = 0;
    std::string options = "ov_eof_behavior=1";
    const char* url = nullptr;
    FILE* pcm_dump = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--verbose") == 0) {
            g_log_level = ZELLOG_TRACE;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--options") == 0 && i + 1 < argc) {
            options += "&";
            options += argv[++i];
        } else if (std::strcmp(argv[i], "--pcm-dump") == 0 && i + 1 < argc) {
            pcm_dump = std::fopen(argv[++i], "wb");
            if (!pcm_dump) {
                std::fprintf(stderr, "ov8host: cannot write %s\n", argv[i]);
                return 2;
            }
            win_waveout_set_write_tap(dump_pcm, pcm_dump);
        } else if (argv[i][0] == '-' && argv[i][1]) {
            usage();
            return 2;
        } else {
            url = argv[i];
        }
    }
    if (!url) {
        usage();
        return 2;
    }
    std::string uri = url;
    const char* type = nullptr;
    const char* first_status = "";
    if (uri.find("file://") != std::string::npos || uri.find("http://") != std::string::npos) {
        type = "aviReader";
        first_status = "Loading file...";
    } else if (uri.find("rtsp://") != std::string::npos) {
        type = "rtsp";
        first_status = "Connecting...";
    } else if (!uri.empty() && uri[0] == '/') {
        uri = "file://" + uri; // a plain absolute path is a local file
        type = "aviReader";
        first_status = "Loading file...";
    } else {
        std::printf("t=0 state=error playtime=- video_buf=- audio_buf=- bandwidth=- status=\"ERROR : Unknown scheme\"\n");
        return 1;
    }

    zel_log_set_hook(host_log, nullptr);
    // One probe decides the sound backend, so that the host can say which one plays.
    const char* audio_backend = "headless";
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
            const char* name = win_waveout_backend_name(hwo);
            if (name && std::strcmp(name, "sdl") == 0)
                audio_backend = "sdl";
            waveOutClose(hwo);
        }
    }
    win_waveout_select_backend(std::strcmp(audio_backend, "sdl") == 0 ? WIN_WAVEOUT_REAL : WIN_WAVEOUT_HEADLESS);
    win_gdi_select_backend(headless ? WIN_GDI_BACKEND_HEADLESS : WIN_GDI_BACKEND_AUTO);
    const char* video_backend = probe_display();
    // Every display gets the usual DirectDraw driver, so pictures go through DirectDraw
    // surfaces as on a machine that has them; vr_use_ddraw=0 in --options turns that off.
    win_ddraw_install_drivers();
    std::fprintf(stderr, "ov8host: audio backend %s; video backend %s with DirectDraw\n", audio_backend,
                 video_backend);

    // The MQ7 decoder is registered with the video decoders, as the front end does at the
    // start of a player, and unregistered at the end.
    int rv = mq7dxv_register();
    if (rv != 0) {
        std::fprintf(stderr, "ov8host: cannot register the MQ7 decoder (%d)\n", rv);
        mq7dxv_unregister();
        return 1;
    }
    // Speex next, as the front end registers it.
    rv = speexdxa_register();
    if (rv != 0) {
        std::fprintf(stderr, "ov8host: cannot register the Speex decoder (%d)\n", rv);
        mq7dxv_unregister();
        return 1;
    }
    // Registration order is search order, as in the front end: RTSP, then the file reader;
    // dxa_pp, then av_render. The registry keeps copies of the descriptors.
    ov_stream_plugin* rtsp = rtsp_get_plugin();
    rv = rtsp ? OrvanaRegisterStreamPlugin(rtsp) : OV_NO_MEM;
    if (rv == 0)
        rv = OrvanaRegisterStreamPlugin(aviReader_get_plugin());
    ov_player_plugin* dxa = dxa_pp_get_plugin();
    ov_player_plugin* avr = av_render_get_plugin();
    if (rv == 0)
        rv = dxa ? OrvanaRegisterPlayerPlugin(dxa) : OV_NO_MEM;
    if (rv == 0)
        rv = avr ? OrvanaRegisterPlayerPlugin(avr) : OV_NO_MEM;
    if (rv == 0)
        rv = xacdxa_register();
    dxa_pp_free_plugin(dxa);
    dxa_pp_free_plugin(avr);
    if (rv != 0) {
        std::fprintf(stderr, "ov8host: cannot register the plugins (%d)\n", rv);
        mq7dxv_unregister();
        speexdxa_unregister();
        xacdxa_unregister();
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        return 1;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    host_state s;
    s.status = first_status;
    void* handle = nullptr;
    uint32_t t0 = get_time_ms();
    rv = Orvana_Open(uri.c_str(), type, options.c_str(), host_callback, &s, 1, 0, &handle);
    if (rv != 0) {
        print_poll(nullptr, 0, &s);
        mq7dxv_unregister();
        speexdxa_unregister();
        xacdxa_unregister();
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        return 1;
    }
    bool play_requested = false;
    bool close_requested = false;
    uint32_t next_poll = 0;
    for (;;) {
        uint32_t now = get_time_ms() - t0;
        bool opened, closed;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            opened = s.opened;
            closed = s.closed;
        }
        if (opened && !play_requested) {
            ov_state_data sd{0, 0, 1, -1.0, -1.0};
            if (OrvanaSetPlayerState(handle, OVIS_PLAY, &sd) == 0)
                play_requested = true;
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
        Sleep(10);
    }
    Orvana_WaitHandleThreads(10000);
    // Codecs are unregistered in the order they were registered.
    mq7dxv_unregister();
    speexdxa_unregister();
    xacdxa_unregister();
    OrvanaFreeStreamPlugins();
    OrvanaFreePlayerPlugins();
    win_waveout_set_write_tap(nullptr, nullptr);
    if (pcm_dump)
        std::fclose(pcm_dump);
    std::lock_guard<std::mutex> lock(s.mu);
    return s.error ? 1 : 0;
}
