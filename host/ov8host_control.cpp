// The control as the host drives it by name; see ov8host_control.h.
#include "host/ov8host_control.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/win_registry.h"

namespace {

const char k_prog_id[] = "ov8atl.ov8_control";

// No clearing is strictly needed for a VT_I4 value, but call() clears every argument alike, so the
// same path serves numbers and texts.
VARIANT long_arg(int32_t v)
{
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_I4;
    a.lVal = v;
    return a;
}

// Allocates a BSTR that the caller then owns. Each result here goes straight into call(), which
// clears its arguments after the invoke and so frees the string.
VARIANT text_arg(const std::string& s)
{
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BSTR;
    a.bstrVal = win_com_bstr_from_utf8(s.c_str());
    return a;
}

std::string utf8(BSTR s)
{
    if (!s) return "";
    // Three bytes are reserved per character, and the result is trimmed to the count the
    // conversion returns. Because the length is passed explicitly, no terminator is converted or
    // counted. A failed conversion returns 0 and so gives an empty string.
    std::string out(size_t(SysStringLen(s)) * 3 + 1, '\0');
    int n = WideCharToMultiByte(CP_ACP, 0, s, static_cast<int>(SysStringLen(s)), out.data(),
                                static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The module the ProgID's class names, or "".
std::string registered_module()
{
    BSTR prog = win_com_bstr_from_utf8(k_prog_id);
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(prog, &clsid);
    SysFreeString(prog);
    if (FAILED(hr)) return "";
    // A GUID in braces takes 38 characters, and the terminator makes 39.
    char text[39];
    win_com_guid_to_text(clsid, text);
    HKEY key = nullptr;
    std::string sub = std::string("CLSID\\") + text + "\\InprocServer32";
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    // One byte is held back from the size given to the query, so writing the terminator at
    // buf[size] stays inside the array even when the value fills it. A stored registry string need
    // not end in a null itself.
    char buf[1024];
    DWORD type = 0, size = sizeof(buf) - 1;
    LONG rv = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rv != ERROR_SUCCESS) return "";
    buf[size] = 0;
    return buf;
}

// Hosts started together share the registry folder: one registers while the others wait.
class registry_lock {
public:
    // The folder must exist before the lock file can be opened in it. flock then blocks until any
    // other holder lets go. If the open fails, fd_ stays negative and the destructor has nothing
    // to close.
    registry_lock()
    {
        std::error_code ec;
        std::filesystem::create_directories(win_registry_root_dir(), ec);
        fd_ = open((win_registry_root_dir() + "/.ov8host.lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~registry_lock()
    {
        // Closing the descriptor is what drops the lock; the file itself stays for the next host.
        // O_CLOEXEC keeps an exec'd child from holding the lock open.
        if (fd_ >= 0) close(fd_);
    }

private:
    int fd_ = -1;
};

// Loads the module, runs its own DllRegisterServer and unloads it again. Returns 0, or -1 with the
// reason in why. A module without that entry point counts as E_FAIL and takes the same path as a
// failed registration.
int register_module(const std::string& module, std::string* why)
{
    // RTLD_NOW resolves every function at load time, so a missing symbol is reported here through
    // dlerror instead of ending the process in the middle of registration.
    void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        *why = std::string("cannot load the control: ") + dlerror();
        return -1;
    }
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
    HRESULT hr = reg ? reg() : E_FAIL;
    dlclose(lib);
    if (FAILED(hr)) {
        // Most often the registry folder cannot be written: say which and why.
        const std::string dir = win_registry_root_dir();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::string probe = dir + "/.ov8host.write";
        // Creating a small file yields the system's own reason, such as "Permission denied", which
        // the HRESULT does not carry. If the probe succeeds, the reason stays empty and the
        // message omits the parentheses.
        const int fd =
            ec ? -1 : ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string reason = ec ? ec.message() : fd < 0 ? std::strerror(errno) : "";
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
        }
        *why = "the control did not register in the registry folder " + dir +
               (reason.empty() ? "" : " (" + reason + ")");
        return -1;
    }
    return 0;
}

} // namespace

host_control::~host_control()
{
    release();
}

// The order matters: the object goes first, then libraries no longer in use, and COM itself last.
// Clearing d_ makes a second call harmless, such as the destructor's after an explicit release.
void host_control::release()
{
    if (!d_) return;
    d_->Release();
    d_ = nullptr;
    CoFreeUnusedLibraries();
    CoUninitialize();
}

int host_control::create(const std::string& module, bool force_register, std::string* why)
{
    CoInitialize(nullptr);
    std::error_code ec;
    // The comparison with the registered path is plain text, so links and relative parts are
    // resolved first. A path registered in another spelling simply leads to a new registration.
    std::string path = std::filesystem::weakly_canonical(module, ec).string();
    // Taken before the check, so a host that had to wait sees the registration just made and skips
    // its own. It is held until the function returns, which also covers creating the object.
    registry_lock lock;
    if (force_register || registered_module() != path) {
        if (register_module(path, why) != 0) return -1;
    }
    BSTR prog = win_com_bstr_from_utf8(k_prog_id);
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(prog, &clsid);
    SysFreeString(prog);
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(&d_));
    if (FAILED(hr)) {
        char text[16];
        std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(hr));
        *why = std::string("cannot create the control (") + text + ")";
        return -1;
    }
    return 0;
}

// Takes over the arguments: they are cleared whether or not the invoke succeeded, so callers must
// not use or free them afterwards. With a count of 0, args may be null.
HRESULT host_control::call(const char* name, VARIANT* args, UINT count, VARIANT* result)
{
    HRESULT hr = win_com_invoke_by_name(d_, name, args, count, result, nullptr);
    for (UINT i = 0; i < count; i++) VariantClear(&args[i]);
    return hr;
}

HRESULT host_control::call_long(const char* name, int32_t v)
{
    VARIANT a = long_arg(v);
    return call(name, &a, 1);
}

// A failed call and a value of another type both read as 0, so callers cannot tell them from a
// real 0. Where that difference matters, refresh() uses call() and checks the type itself.
int32_t host_control::get_long(const char* name)
{
    VARIANT r;
    VariantInit(&r);
    if (FAILED(call(name, nullptr, 0, &r)) || r.vt != VT_I4) return 0;
    return r.lVal;
}

std::string host_control::get_text(const char* name)
{
    VARIANT r;
    VariantInit(&r);
    if (FAILED(call(name, nullptr, 0, &r)) || r.vt != VT_BSTR) return "";
    std::string s = utf8(r.bstrVal);
    VariantClear(&r);
    return s;
}

// Settings go to the control before the URL and Play. Two options have calls of their own and the
// rest are joined again: "ov_eof_behavior=2&default_trans=udp&a=1&b=2" gives Set_EOF_Behavior(2),
// SetTransport(1) and the parameter "a=1&b=2". A refused window is only reported on stderr, while
// a refused URL or Play returns -1.
int host_control::play(const std::string& url, const std::string& options, uint32_t window)
{
    std::string rest;
    std::stringstream in(options);
    std::string item;
    while (std::getline(in, item, '&')) {
        if (item.rfind("ov_eof_behavior=", 0) == 0) {
            call_long("Set_EOF_Behavior", std::atoi(item.c_str() + 16));
        } else if (item.rfind("default_trans=", 0) == 0) {
            std::string v = item.substr(14);
            call_long("SetTransport", v == "udp" ? 1 : 0);
        } else if (!item.empty()) {
            rest += (rest.empty() ? "" : "&") + item;
        }
    }
    if (!rest.empty()) {
        VARIANT args[2] = {text_arg("options"), text_arg(rest)};
        call("SetParameter", args, 2);
    }
    // Window handles are the window layer's 32-bit ids, which the IDL long carries.
    if (window && FAILED(call_long("SetWindowHandle", static_cast<int32_t>(window))))
        std::fprintf(stderr, "ov8host: the control refused the video window\n");
    rtsp_ = url.rfind("rtsp://", 0) == 0;
    VARIANT u = text_arg(url);
    if (FAILED(call("SetRtspUrl", &u, 1))) return -1;
    if (FAILED(call("Play"))) return -1;
    // From now on, a refresh() that finds the player inactive takes the play as ended, not as
    // still opening.
    started_ = true;
    return 0;
}

bool host_control::verb(const std::string& line, std::string* why)
{
    std::stringstream in(line);
    std::string word;
    in >> word;
    long n = 0;
    bool has_n = static_cast<bool>(in >> n);
    std::string extra;
    // Catches leftovers after the number: "seek 12x" reads 12, then finds "x", and is refused.
    const bool trailing = has_n && static_cast<bool>(in >> extra);
    // The verbs that take a number, with its range.
    static const struct {
        const char* word;
        long low, high;
    } ranges[] = {{"ff", 1, 5}, {"rw", 1, 5}, {"seek", 0, INT32_MAX}, {"vol", 0, 10000}};
    // This check runs before any state changes, so a refused number also leaves a held pause in
    // place. The limits also keep the later casts to int32_t lossless.
    for (const auto& r : ranges) {
        if (word != r.word) continue;
        if (!has_n || trailing || n < r.low || n > r.high) {
            *why = "\"" + line + "\": " + word + " takes a number from " + std::to_string(r.low) +
                   " to " + std::to_string(r.high) + "; nothing changed";
            return false;
        }
    }
    // Any other verb takes the place of a pause held for the opening play.
    const bool held = pause_held_;
    pause_held_ = false;
    if (word == "play") {
        call("Play");
    } else if (word == "pause") {
        // The engine drops a pause that comes before the play is open, and one during the
        // first buffering leaves it buffering for good.
        if (!played_ &&
            (last_.state.empty() || last_.state == "opening" || last_.state == "buffering"))
            pause_held_ = true;
        else
            call("Pause");
    } else if (word == "ff" && has_n) {
        call_long("FastForward", static_cast<int32_t>(n));
    } else if (word == "rw" && has_n) {
        call_long("Rewind", static_cast<int32_t>(n));
    } else if (word == "seek" && has_n) {
        call_long("SetNextPlayStartTime", static_cast<int32_t>(n));
        call("Play");
    } else if (word == "vol" && has_n) {
        call_long("SetCurrentVolume", static_cast<int32_t>(n));
    } else if (word == "stop") {
        call("Stop");
    } else {
        *why = "not a verb: " + line;
        // An unknown word changes nothing, so the held pause cleared above is put back.
        pause_held_ = held;
        return false;
    }
    // True means the verb was understood and sent or held; the control's own result is not
    // checked.
    return true;
}

void host_control::stop()
{
    call("Stop");
}

// Builds a fresh snapshot from the control's answers, while the error, ended and played flags
// carry over between polls. The result lands in last_, whose state verb() reads to decide whether
// a pause must wait.
void host_control::refresh()
{
    host_poll p;
    p.active = get_long("IsPlayerActive");
    if (p.active) started_ = true;
    // "Name : text": the state's name and the player's last status text.
    std::string composite = get_text("GetStatusString");
    // "Buffering... : 45%" splits into the name "Buffering..." and the text "45%". Without a
    // separator, the whole string is the name.
    size_t sep = composite.find(" : ");
    std::string name = sep == std::string::npos ? composite : composite.substr(0, sep);
    std::string text = sep == std::string::npos ? "" : composite.substr(sep + 3);
    int32_t t = get_long("GetCurrentPlayTime");
    std::string error = get_text("GetErrorString");
    // The same text read again is not a new error, so one already outlived by the play does not
    // become pending again on the next poll.
    if (!error.empty() && error != error_) {
        error_ = error;
        // A text the engine gives as a warning never becomes the play's error.
        error_pending_ = error.rfind("WARNING : ", 0) != 0;
        error_time_ = t > 0 ? t : 0;
    }
    // The play went on after the error: its time moved on while playing.
    if (error_pending_ && name == "Play" && t > error_time_ + 200) error_pending_ = false;
    if (started_ && !p.active) ended_ = true;

    if (name == "Buffering...") {
        p.state = "buffering";
        p.status = text.empty() ? "Buffering" : "Buffering " + text;
    } else if (name == "Play") {
        p.state = "playing";
        p.status = "Playing";
    } else if (name == "Pause") {
        p.state = "paused";
        p.status = "Paused";
    } else if (name == "Fast Forward" || name == "Rewind") {
        p.state = name == "Rewind" ? "rewind" : "fast_forward";
        p.status = get_text("GetPlayerStateString");
    } else if (name == "Stopping") {
        p.state = "stopping";
        p.status = "Stopping";
    } else if (name == "Idle" && ended_) {
        // "Idle" has two meanings: before the play has ended it falls through to "opening",
        // afterwards it is the end.
        p.state = "ended";
        p.status = "Stopped";
    } else {
        p.state = "opening";
        p.status = name == "Idle" ? "Opening" : name;
    }
    if (!error_.empty()) {
        // An error decides the state only once the play has ended with it pending. Otherwise it is
        // added to the status without its prefix, so "ERROR : x" during play reads "Playing;
        // WARNING : x".
        if (ended_ && error_pending_) {
            p.state = "error";
            p.status = error_.rfind("ERROR", 0) == 0 ? error_ : "ERROR : " + error_;
        } else {
            std::string warning = error_;
            for (const char* prefix : {"ERROR : ", "WARNING : "})
                if (warning.rfind(prefix, 0) == 0) warning = warning.substr(std::strlen(prefix));
            p.status += "; WARNING : " + warning;
        }
    }
    p.playtime = p.active && t >= 0 ? std::to_string(t) : "-";
    p.width = get_long("GetVideoWidth");
    p.height = get_long("GetVideoHeight");
    p.channels = get_long("GetNumAudioChannels");
    VARIANT r;
    VariantInit(&r);
    if (SUCCEEDED(call("GetEncodedFrameRate", nullptr, 0, &r)) && r.vt == VT_R8) p.fps = r.dblVal;
    // Only the RTSP source measures its buffers; the file and HTTP sources answer 0 always.
    p.video_buf = rtsp_ && p.active && p.width > 0
                      ? std::to_string(get_long("GetBufferPercentFullVideo"))
                      : "-";
    p.audio_buf = rtsp_ && p.active && p.channels > 0
                      ? std::to_string(get_long("GetBufferPercentFullAudio"))
                      : "-";
    int32_t kbps = get_long("GetCurrentBandwidth");
    // Widened before multiplying, since 2097152 * 1024 no longer fits in 32 bits. A reading of 512
    // gives "524288".
    p.bandwidth = kbps > 0 ? std::to_string(int64_t(kbps) * 1024) : "-";
    p.transport = get_text("GetTransportString");
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(call("GetCurrentVolume", nullptr, 0, &v)) && v.vt == VT_I4)
        p.volume = std::to_string(v.lVal);
    last_ = p;
    if (p.state == "playing") played_ = true;
    // The first poll that sees "playing" sends the held pause, once. The snapshot still says
    // "playing", and the pause shows in a later poll.
    if (pause_held_ && p.state == "playing") {
        pause_held_ = false;
        call("Pause");
    }
}
