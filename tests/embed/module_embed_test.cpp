// The control's module as any program meets it: this program links nothing of the project
// (the dynamic loader and the C++ runtime only) and declares the component-object
// interfaces itself from their layout. It loads the module by path, registers it into a
// registry folder of its own, creates the control through the class factory, drives it by
// name through IDispatch, plays a clip our tools made to its end, releases everything and
// unloads the module; then it does it all again in the same process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The interfaces under their own names at namespace scope, as the module's objects derive
// from them: the compiler must not assume they have no implementation (in an unnamed
// namespace it may call the pure slots), and a type check of the sanitizers finds the same
// names in the objects' type descriptions.

// --- the component-object layout ---

typedef int32_t HRESULT;
typedef int32_t DISPID;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;

const HRESULT S_OK = 0;
const HRESULT S_FALSE = 1;
const uint16_t VT_I4 = 3;
const uint16_t VT_BSTR = 8;
const uint16_t DISPATCH_METHOD = 1;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

const GUID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const GUID IID_IClassFactory = {0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IDispatch = {0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IUnknown {
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
    virtual HRESULT LockServer(int32_t lock) = 0;
};

struct VARIANT {
    uint16_t vt;
    uint16_t reserved1, reserved2, reserved3;
    union {
        int32_t lVal;
        double dblVal;
        BSTR bstrVal;
        void* byref;
    };
};

struct DISPPARAMS {
    VARIANT* rgvarg; // last argument first
    DISPID* rgdispidNamedArgs;
    uint32_t cArgs;
    uint32_t cNamedArgs;
};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, void** out) = 0;
    virtual HRESULT GetIDsOfNames(const GUID& iid, OLECHAR** names, uint32_t count, uint32_t lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, const GUID& iid, uint32_t lcid, uint16_t flags,
                           DISPPARAMS* params, VARIANT* result, void* excep, uint32_t* arg_err) = 0;
};

typedef HRESULT (*get_class_object_fn)(const GUID& clsid, const GUID& iid, void** out);
typedef HRESULT (*plain_fn)();
typedef HRESULT (*clsid_from_prog_id_fn)(const OLECHAR* prog_id, GUID* out);
typedef void (*free_string_fn)(BSTR text);

namespace {

std::u16string wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// A text the caller owns, laid out as the interfaces want it: its byte length before it.
class owned_bstr {
public:
    explicit owned_bstr(const std::string& s)
        : block_(sizeof(uint32_t) / sizeof(OLECHAR) + s.size() + 1)
    {
        uint32_t bytes = static_cast<uint32_t>(s.size() * sizeof(OLECHAR));
        std::memcpy(block_.data(), &bytes, sizeof(bytes));
        std::u16string w = wide(s);
        std::copy(w.begin(), w.end(), block_.begin() + sizeof(uint32_t) / sizeof(OLECHAR));
    }
    BSTR get() { return block_.data() + sizeof(uint32_t) / sizeof(OLECHAR); }

private:
    std::vector<OLECHAR> block_;
};

// --- the module ---

struct module {
    void* lib = nullptr;
    get_class_object_fn get_class_object = nullptr;
    plain_fn can_unload_now = nullptr;
    plain_fn register_server = nullptr;
    // The component-object runtime's own calls, which the module brings with it.
    clsid_from_prog_id_fn clsid_from_prog_id = nullptr;
    free_string_fn free_string = nullptr;
};

bool load(module* m)
{
    m->lib = dlopen(OV8ATL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!m->lib) return false;
    m->get_class_object = reinterpret_cast<get_class_object_fn>(dlsym(m->lib, "DllGetClassObject"));
    m->can_unload_now = reinterpret_cast<plain_fn>(dlsym(m->lib, "DllCanUnloadNow"));
    m->register_server = reinterpret_cast<plain_fn>(dlsym(m->lib, "DllRegisterServer"));
    m->clsid_from_prog_id =
        reinterpret_cast<clsid_from_prog_id_fn>(dlsym(m->lib, "CLSIDFromProgID"));
    m->free_string = reinterpret_cast<free_string_fn>(dlsym(m->lib, "SysFreeString"));
    return m->get_class_object && m->can_unload_now && m->register_server &&
           m->clsid_from_prog_id && m->free_string;
}

struct call_result {
    HRESULT hr = -1;
    int32_t l = 0;
    std::string text;
};

call_result call(const module& m, IDispatch* d, const std::string& name,
                 std::vector<VARIANT> args = {})
{
    call_result r;
    std::u16string n = wide(name);
    OLECHAR* names[] = {n.data()};
    DISPID id = 0;
    r.hr = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (r.hr != S_OK) return r;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<uint32_t>(reversed.size()), 0};
    VARIANT result{};
    r.hr = d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    if (result.vt == VT_I4) {
        r.l = result.lVal;
    } else if (result.vt == VT_BSTR && result.bstrVal) {
        for (const OLECHAR* p = result.bstrVal; *p; p++) r.text += static_cast<char>(*p);
        m.free_string(result.bstrVal);
    }
    return r;
}

VARIANT text_arg(owned_bstr* s)
{
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = s->get();
    return v;
}

// The address range a library of that name takes now (0, 0 when it is not mapped).
std::pair<uintptr_t, uintptr_t> mapped_range(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t lo = 0, hi = 0;
    while (std::getline(maps, line)) {
        if (line.find(name) == std::string::npos) continue;
        uintptr_t a = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        uintptr_t b = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        lo = lo ? std::min(lo, a) : a;
        hi = std::max(hi, b);
    }
    return {lo, hi};
}

bool mapped(const std::string& name)
{
    return mapped_range(name).first != 0;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ModuleEmbed : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ov8_embed_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Whatever the environment says: our own registry folder, the headless devices.
        setenv("OV_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
        unsetenv("SDL_VIDEODRIVER");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        clip_ = dir_ + "/clip.avi";
        std::string command =
            std::string("\"") + DEMO_CLIP_PATH + "\" \"" + clip_ + "\" 1 > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void TearDown() override
    {
        for (auto& r : reserved_) munmap(r.first, r.second);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // One whole life of the module: load, register, create, play to the end, release, unload.
    void play_once(int round)
    {
        SCOPED_TRACE(round);
        module m;
        ASSERT_TRUE(load(&m)) << dlerror();
        ASSERT_EQ(m.register_server(), S_OK);
        EXPECT_FALSE(std::filesystem::is_empty(dir_ + "/registry"));
        GUID clsid{};
        std::u16string prog = u"ov8atl.ov8_control";
        ASSERT_EQ(m.clsid_from_prog_id(prog.c_str(), &clsid), S_OK);

        IClassFactory* factory = nullptr;
        ASSERT_EQ(m.get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        IDispatch* d = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d)),
                  S_OK);
        factory->Release();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(m.can_unload_now(), S_FALSE);

        EXPECT_EQ(call(m, d, "GetVersionString").text, "8.0.0.15");
        owned_bstr url("file://" + clip_);
        ASSERT_EQ(call(m, d, "SetRtspUrl", {text_arg(&url)}).hr, S_OK);
        // No window from us: the renderer makes its own.
        ASSERT_EQ(call(m, d, "Play").hr, S_OK);
        int32_t latest = 0;
        bool played = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            call_result t = call(m, d, "GetCurrentPlayTime");
            if (t.hr == S_OK && t.l > latest) latest = t.l;
            if (call(m, d, "IsPlayerActive").l == 0) {
                played = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(played);
        // The player ended by itself (we never stopped it) without an error: the end of the
        // clip, after it had played for a while.
        EXPECT_GT(latest, 0);
        EXPECT_EQ(call(m, d, "GetErrorString").text, "");
        EXPECT_EQ(call(m, d, "GetPlayerStateString").text, "Idle");

        EXPECT_EQ(d->Release(), 0u);
        EXPECT_EQ(m.can_unload_now(), S_OK);
        const auto range = mapped_range("libov8atl.so");
        EXPECT_EQ(dlclose(m.lib), 0);
        // The module and the engine's utility library go; the platform library stays.
        EXPECT_FALSE(mapped("libov8atl.so"));
        EXPECT_FALSE(mapped("libzel_util.so"));
        // Where the module was stays unusable, so the next load lands elsewhere and anything
        // left pointing into the old one faults instead of finding the same code again.
        void* hole = mmap(reinterpret_cast<void*>(range.first), range.second - range.first,
                          PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (hole != MAP_FAILED) reserved_.emplace_back(hole, range.second - range.first);
    }
    // What the process writes on its error stream while run() runs.
    template <typename F>
    std::string error_stream_of(F run)
    {
        const std::string err_path = dir_ + "/stderr.txt";
        std::fflush(stderr);
        const int saved = dup(2);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0) {
            ADD_FAILURE() << "cannot write " << err_path;
            return "";
        }
        dup2(err, 2);
        close(err);
        run();
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        return read_file(err_path);
    }

    std::string dir_, clip_;
    std::vector<std::pair<void*, size_t>> reserved_;
};

// The error stream gets only error records (here the video surface's, which finds no
// DirectDraw driver in a program that installed none and draws through the window layer),
// not the engine's debug and info records, and no assertion report for a program that gives
// the control no window.
TEST_F(ModuleEmbed, PlaysAClipToItsEndTwiceInOneProcess)
{
    const std::string err_text = error_stream_of([&] {
        for (int round = 0; round < 2; round++) play_once(round);
    });
    EXPECT_EQ(err_text.find("[assertion failed]"), std::string::npos) << err_text;
    EXPECT_EQ(err_text.find("ov8_control version"), std::string::npos); // an info record
    EXPECT_LT(std::count(err_text.begin(), err_text.end(), '\n'), 100) << err_text;
}

// One play through a loaded module, to its end or, with fast_forward, fast forward once
// it plays. The largest play time seen.
struct clip_play {
    bool ended = false;
    int32_t latest = 0;
    std::string error;
};

clip_play play_clip(const module& m, const std::string& clip, int32_t fast_forward)
{
    clip_play out;
    GUID clsid{};
    std::u16string prog = u"ov8atl.ov8_control";
    if (m.clsid_from_prog_id(prog.c_str(), &clsid) != S_OK) return out;
    IClassFactory* factory = nullptr;
    if (m.get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
        return out;
    IDispatch* d = nullptr;
    factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d));
    factory->Release();
    if (!d) return out;
    owned_bstr url("file://" + clip);
    call(m, d, "SetRtspUrl", {text_arg(&url)});
    call(m, d, "Play");
    bool asked = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        call_result t = call(m, d, "GetCurrentPlayTime");
        if (t.hr == S_OK && t.l > out.latest) out.latest = t.l;
        if (fast_forward && !asked && out.latest > 0) {
            VARIANT speed{};
            speed.vt = VT_I4;
            speed.lVal = fast_forward;
            call(m, d, "FastForward", {speed});
            asked = true;
        }
        // A trick play pauses at the clip's end; the play ends only on a stop.
        if (asked && call(m, d, "GetPlayerStateString").text == "Pause") {
            for (int i = 0; i < 20; i++) {
                call_result u = call(m, d, "GetCurrentPlayTime");
                if (u.hr == S_OK && u.l > out.latest) out.latest = u.l;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            call(m, d, "Stop");
        }
        if (call(m, d, "IsPlayerActive").l == 0) {
            out.ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out.error = call(m, d, "GetErrorString").text;
    d->Release();
    return out;
}

// Audio-only clips of our codecs, whose decoder's PCM the chain asks about again, and a
// fast forward that runs dry and pauses at the end: none of it is an error, and the play
// time never passes the clip's end.
TEST_F(ModuleEmbed, SuccessfulPlaysLeaveTheErrorStreamQuiet)
{
    struct {
        const char* name;
        const char* args;
        int32_t fast_forward;
        bool quiet; // nothing at all on the error stream
    } cases[] = {
        {"xac.avi", "2 --video none --audio xac", 0, true},
        {"speex.avi", "2 --video none --audio speex", 0, true},
        {"ten.avi", "10 --size 96x64 --fps 5", 5, false}, // small: made fast in every build
    };
    module m;
    ASSERT_TRUE(load(&m)) << dlerror();
    ASSERT_EQ(m.register_server(), S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clip = dir_ + "/" + c.name;
        const std::string command =
            std::string("\"") + DEMO_CLIP_PATH + "\" \"" + clip + "\" " + c.args + " > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        clip_play p;
        const std::string err_text =
            error_stream_of([&] { p = play_clip(m, clip, c.fast_forward); });
        EXPECT_TRUE(p.ended);
        EXPECT_GT(p.latest, 0);
        EXPECT_EQ(p.error, "");
        if (c.fast_forward) {
            EXPECT_LE(p.latest, 10000);
        }
        if (c.quiet) {
            EXPECT_EQ(err_text, "");
        }
        for (const char* text : {"unsupported audio format", "NULL_UPDATE", "Error"})
            EXPECT_EQ(err_text.find(text), std::string::npos) << err_text;
    }
    EXPECT_EQ(m.can_unload_now(), S_OK);
    EXPECT_EQ(dlclose(m.lib), 0);
}

} // namespace
