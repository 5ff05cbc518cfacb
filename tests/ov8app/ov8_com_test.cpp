// The control's module as a host meets it: registered into a temporary registry, created
// by ProgID through the component-object layer (which loads the shared library), called
// by name, released and unloaded, unregistered. The module tested is the front end built
// over the shared fake engine that this program links too, so it plays through the fake.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win_registry.h"
#include "zel_util/zel_log.h"
#include "tests/ov8app/dispatch_helper.h"
#include "tests/ov8app/fake_engine.h"

namespace {

// Every key below the classes root as "path" and every value as "path\name = text".
void dump(HKEY key, const std::string& path, std::map<std::string, std::string>* out)
{
    char name[512];
    for (DWORD i = 0;; i++) {
        DWORD size = sizeof(name);
        BYTE data[1024];
        // Both sizes are overwritten by the call, so they are set again on each pass. One byte of
        // data is held back for the terminator written below.
        DWORD data_size = sizeof(data) - 1;
        DWORD type = 0;
        // Any failure ends the listing, so the values under test must fit in 1023 bytes.
        if (RegEnumValueA(key, i, name, &size, nullptr, &type, data, &data_size) != ERROR_SUCCESS)
            break;
        // The registry returns the bytes as they were stored, which need not end in a zero.
        data[data_size] = 0;
        (*out)[path + "\\" + (name[0] ? name : "@")] = reinterpret_cast<char*>(data);
    }
    for (DWORD i = 0;; i++) {
        DWORD size = sizeof(name);
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // A key directly below the root gets no leading backslash: "clsid", then "clsid\version"
        // one level down. The empty entry that follows keeps keys without values visible in the
        // comparison.
        std::string child = path.empty() ? name : path + "\\" + name;
        (*out)[child] = "";
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            dump(sub, child, out);
            RegCloseKey(sub);
        }
    }
}

std::map<std::string, std::string> classes_root()
{
    std::map<std::string, std::string> out;
    dump(HKEY_CLASSES_ROOT, "", &out);
    return out;
}

// Key names come out of the dump in lower case while the ids stored as values keep theirs, so an
// id must be lowered before it is used in a key path. Only ASCII letters change.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Gives each test an empty registry directory and a loaded module with its two registration
// functions. The handle in lib_ is the fixture's own, separate from the load that the
// component-object layer makes in create, so a test can watch that layer unload the module while
// lib_ still holds it. Each test releases its objects and calls CoUninitialize itself.
class ComTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.reset();
        char tmpl[] = "/tmp/ov8_com_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Must come before any registration, so that the keys land in the temporary directory.
        setenv("OV_REGISTRY_DIR", dir_.c_str(), 1);
        // The resolved path is needed because tests compare it with the registered one and look
        // for it in /proc/self/maps.
        module_ = std::filesystem::canonical(OV8ATL_PATH).string();
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test;
        // RTLD_LOCAL keeps the module's symbols out of the lookup for other libraries.
        lib_ = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        reg_ = reinterpret_cast<HRESULT (*)()>(dlsym(lib_, "DllRegisterServer"));
        unreg_ = reinterpret_cast<HRESULT (*)()>(dlsym(lib_, "DllUnregisterServer"));
        ASSERT_NE(reg_, nullptr);
        ASSERT_NE(unreg_, nullptr);
    }
    void TearDown() override
    {
        // Null when loading failed or when a test has already closed the module.
        if (lib_) dlclose(lib_);
        fake.reset();
        unsetenv("OV_REGISTRY_DIR");
        // With an error code passed, a failed removal does not throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Registers the module and creates the control by ProgID; NULL on a failure.
    IDispatch* create(const char* prog_id)
    {
        if (reg_() != S_OK || CoInitialize(nullptr) != S_OK) return nullptr;
        BSTR prog = win_com_bstr_from_utf8(prog_id);
        CLSID clsid{};
        HRESULT hr = CLSIDFromProgID(prog, &clsid);
        SysFreeString(prog);
        // Stays null on any failure, so callers need only a null check. Otherwise the caller owns
        // the one reference.
        IDispatch* d = nullptr;
        if (SUCCEEDED(hr))
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&d));
        return d;
    }
    std::string dir_, module_;
    void* lib_ = nullptr;
    HRESULT (*reg_)() = nullptr;
    HRESULT (*unreg_)() = nullptr;
};

TEST_F(ComTest, RegistrationWritesAndRemovesExactlyTheScriptsKeys)
{
    ASSERT_EQ(reg_(), S_OK);
    std::map<std::string, std::string> keys = classes_root();
    std::string clsid = keys["ov8atl.ov8_control\\clsid\\@"];
    // An id in text form is 32 hex digits, 4 hyphens and 2 braces. A missing key would read as an
    // empty text and stop the test here.
    ASSERT_EQ(clsid.size(), 38u);
    std::string libid = keys["clsid\\" + lower(clsid) + "\\typelib\\@"];
    ASSERT_EQ(libid.size(), 38u);
    std::string c = "clsid\\" + lower(clsid);
    std::map<std::string, std::string> want = {
        {"ov8atl.ov8_control.1", ""},
        {"ov8atl.ov8_control.1\\@", "ov8_control Class"},
        {"ov8atl.ov8_control.1\\clsid", ""},
        {"ov8atl.ov8_control.1\\clsid\\@", clsid},
        {"ov8atl.ov8_control", ""},
        {"ov8atl.ov8_control\\@", "ov8_control Class"},
        {"ov8atl.ov8_control\\clsid", ""},
        {"ov8atl.ov8_control\\clsid\\@", clsid},
        {"ov8atl.ov8_control\\curver", ""},
        {"ov8atl.ov8_control\\curver\\@", "ov8atl.ov8_control.1"},
        {"clsid", ""},
        {c, ""},
        {c + "\\@", "ov8_control Class"},
        {c + "\\progid", ""},
        {c + "\\progid\\@", "ov8atl.ov8_control.1"},
        {c + "\\versionindependentprogid", ""},
        {c + "\\versionindependentprogid\\@", "ov8atl.ov8_control"},
        {c + "\\programmable", ""},
        {c + "\\control", ""},
        {c + "\\insertable", ""},
        {c + "\\inprocserver32", ""},
        {c + "\\inprocserver32\\@", module_},
        {c + "\\inprocserver32\\threadingmodel", "Apartment"},
        {c + "\\toolboxbitmap32", ""},
        {c + "\\toolboxbitmap32\\@", module_ + ", 102"},
        {c + "\\miscstatus", ""},
        {c + "\\miscstatus\\@", "0"},
        {c + "\\miscstatus\\1", ""},
        {c + "\\miscstatus\\1\\@", "131473"},
        {c + "\\typelib", ""},
        {c + "\\typelib\\@", libid},
        {c + "\\version", ""},
        {c + "\\version\\@", "1.0"},
    };
    // The type library's own keys stand apart from the class script.
    std::map<std::string, std::string> script, typelib;
    // Only the start of the path decides, so the class's own "clsid\...\typelib" key stays with
    // the script.
    for (const auto& kv : keys)
        (kv.first.rfind("typelib", 0) == 0 || kv.first.rfind("interface", 0) == 0 ? typelib
                                                                                  : script)
            .insert(kv);
    // The whole maps are compared, so a key too many fails just as a missing one does.
    EXPECT_EQ(script, want);
    std::string tl = "typelib\\" + lower(libid) + "\\1.0";
    EXPECT_EQ(typelib[tl + "\\@"], "ov8atl 1.0 Type Library");
    EXPECT_EQ(typelib[tl + "\\0\\linux\\@"], module_);

    // Registering again changes nothing; a stale key below the class goes (ForceRemove).
    HKEY stale = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (c + "\\stale").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &stale, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(stale);
    ASSERT_EQ(reg_(), S_OK);
    EXPECT_EQ(classes_root(), keys);

    ASSERT_EQ(unreg_(), S_OK);
    // The three shared parent keys stay, empty; everything the module put below them and its
    // ProgIDs must be gone.
    std::map<std::string, std::string> left = {{"clsid", ""}, {"interface", ""}, {"typelib", ""}};
    EXPECT_EQ(classes_root(), left);
}

TEST_F(ComTest, CreatedByProgIdItPlaysAndUnloadsWhenReleased)
{
    IDispatch* d = create("ov8atl.ov8_control");
    ASSERT_NE(d, nullptr);
    // The fixture's own dlopen is not counted.
    EXPECT_EQ(win_com_loaded_library_count(), 1);
    const IID* real[] = {&IID_IUnknown,           &IID_ISupportErrorInfo, &IID_IProvideClassInfo,
                         &IID_IProvideClassInfo2, &IID_IPersist,          &IID_IPersistStreamInit};
    for (const IID* iid : real) {
        void* p = nullptr;
        ASSERT_EQ(d->QueryInterface(*iid, &p), S_OK);
        // Given back at once, so that the final Release below can reach 0.
        static_cast<IUnknown*>(p)->Release();
    }
    void* p = nullptr;
    EXPECT_EQ(d->QueryInterface(IID_IObjectSafety, &p), E_NOINTERFACE);
    // The module stays while an object lives.
    CoFreeUnusedLibraries();
    EXPECT_EQ(win_com_loaded_library_count(), 1);

    EXPECT_EQ(text_of(d, "GetVersionString"), "8.0.0.15");
    EXPECT_EQ(call_by_name(d, "SetRtspUrl", {disp_arg::s("rtsp://127.0.0.1/clip")}).hr, S_OK);
    EXPECT_EQ(call_by_name(d, "Play").hr, S_OK);
    // The state changes on other threads after Play has returned, so it is polled for up to 10
    // seconds; on a timeout the check after the loop fails.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text_of(d, "GetPlayerStateString") != "Play" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(text_of(d, "GetPlayerStateString"), "Play");
    EXPECT_TRUE(fake.has_call("register stream rtsp|rtsp&|rtsp"));
    // Released while it plays: the player is stopped and waited for.
    EXPECT_EQ(d->Release(), 0u);
    // The prefix matches the request only, since the completion's line starts with "handle:". One
    // request means the release did not close twice.
    EXPECT_EQ(fake.count_prefix("close"), 1);
    // Releasing the last object leaves the library loaded; this call is what unloads it.
    CoFreeUnusedLibraries();
    EXPECT_EQ(win_com_loaded_library_count(), 0);
    CoUninitialize();
}

// The program's hook gets records from every thread of the player.
std::mutex g_host_log_mu;
std::string g_host_log;

int host_log(void*, int, const char* format, va_list args)
{
    // A record is cut at 255 characters. Records are joined as they come, so tests look for pieces
    // of the text.
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(g_host_log_mu);
    g_host_log += text;
    return 0;
}

std::string host_log_text()
{
    std::lock_guard<std::mutex> lock(g_host_log_mu);
    return g_host_log;
}

bool module_mapped(const std::string& path)
{
    // Asks the system's list of mappings rather than trusting dlclose, which leaves the module
    // mapped while another reference to it exists.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos) return true;
    return false;
}

// The log hooks the module installs go with it: a program that set none gets only error
// records while the module is loaded, and no hook of the program's log layer is left
// pointing into the unloaded module, whether the module's log file ran or not.
TEST_F(ComTest, TheModulesLogHooksGoWithIt)
{
    struct hook_case {
        bool host_hook;
        bool log_file;
    };
    // Registry values written by a case with a log file remain for the cases after it, so the case
    // without one comes first.
    for (const hook_case& hc :
         {hook_case{false, false}, hook_case{true, true}, hook_case{false, true}}) {
        SCOPED_TRACE(std::to_string(hc.host_hook) + " " + std::to_string(hc.log_file));
        {
            std::lock_guard<std::mutex> lock(g_host_log_mu);
            g_host_log.clear();
        }
        // The program's hook is in place before the module loads.
        if (lib_) dlclose(lib_);
        // If the module were still mapped, the dlopen below would not run its start-up code again
        // with the hook in place.
        ASSERT_FALSE(module_mapped(module_));
        zel_log_set_hook(hc.host_hook ? host_log : nullptr, nullptr);
        lib_ = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr);
        if (hc.log_file) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                      "SOFTWARE\\Zel Technologies\\Orvana Client", 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            const std::string log_dir = dir_ + "/logs";
            // The size of a text value includes its terminating zero: the + 1 here, and 9 for the
            // 8 letters of "debuglog" below.
            RegSetValueExA(key, "logDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(log_dir.c_str()),
                           static_cast<DWORD>(log_dir.size() + 1));
            RegSetValueExA(key, "controlCommandStr", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>("debuglog"), 9);
            RegCloseKey(key);
        }
        IDispatch* d = create("ov8atl.ov8_control");
        ASSERT_NE(d, nullptr);
        // With a program hook the records would go to host_log and not to stderr.
        if (!hc.host_hook) {
            testing::internal::CaptureStderr();
            zel_log_debug("a debug record\n");
            zel_log_error("an error record\n");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "an error record\n");
        }
        if (hc.log_file) {
            // A player start sets up the log file and its hooks.
            EXPECT_EQ(call_by_name(d, "SetRtspUrl", {disp_arg::s("rtsp://127.0.0.1/clip")}).hr,
                      S_OK);
            EXPECT_EQ(call_by_name(d, "Play").hr, S_OK);
            // The player starts on its own thread, so the test waits for this line before it looks
            // for the assert callback.
            EXPECT_TRUE(fake.wait_call("register player av_render"));
            EXPECT_NE(zel_util_get_assert_callback(nullptr), nullptr);
        }
        EXPECT_EQ(d->Release(), 0u);
        CoFreeUnusedLibraries();
        CoUninitialize();
        // Both the component-object layer and the fixture held the module; the mapping goes only
        // after both have let go.
        dlclose(lib_);
        // Keeps the next round and TearDown from closing the same handle twice.
        lib_ = nullptr;
        ASSERT_FALSE(module_mapped(module_));
        EXPECT_EQ(win_com_loaded_library_count(), 0);
        EXPECT_EQ(zel_log_get_hook(nullptr), hc.host_hook ? host_log : nullptr);
        EXPECT_EQ(zel_util_get_assert_callback(nullptr), nullptr);
        // Records after the unload reach what the program had.
        testing::internal::CaptureStderr();
        // A hook left behind would make these two calls jump into code that is no longer mapped.
        zel_log_error("after\n");
        zel_util_assert("after", "here", 1);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string host_text = host_log_text();
        // While the log file ran, the program's hook got the player's records as well.
        if (hc.host_hook && hc.log_file) {
            EXPECT_NE(host_text.find("Calling Orvana_Open...\n"), std::string::npos) << host_text;
        }
        // "after\n" is 6 characters long. It ends the program hook's text, but it begins the
        // captured stderr, where the assert's output follows it.
        EXPECT_EQ(hc.host_hook ? host_text.substr(host_text.size() - 6) : err.substr(0, 6),
                  "after\n");
        EXPECT_NE(err.find("Expression: after"), std::string::npos);
        zel_log_set_hook(nullptr, nullptr);
        // Joins the handle thread and empties the log, so the next round's wait cannot be met by
        // an old line.
        fake.reset();
    }
}

TEST_F(ComTest, TheTypeDescriptionListsEveryMethodWithItsDispid)
{
    IDispatch* d = create("ov8atl.ov8_control.1");
    ASSERT_NE(d, nullptr);
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(d->GetTypeInfo(0, 0, &ti), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->cFuncs, 66);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    ti->ReleaseTypeAttr(attr);
    const char* names[] = {"Play", "SetParameter", "GetEncodedFrameRate", "RecordStart"};
    const DISPID ids[] = {1, 66, 58, 64};
    // The name and the id at the same index belong together.
    for (int i = 0; i < 4; i++) {
        BSTR n = win_com_bstr_from_utf8(names[i]);
        DISPID id = 0;
        EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id), S_OK);
        EXPECT_EQ(id, ids[i]);
        SysFreeString(n);
    }
    FUNCDESC* fd = nullptr;
    // This takes a position counted from 0, not a DISPID: position 63 holds the method with DISPID
    // 64, RecordStart.
    ASSERT_EQ(ti->GetFuncDesc(63, &fd), S_OK);
    EXPECT_EQ(fd->memid, 64);
    // Must hold before the parameters are indexed below.
    ASSERT_EQ(fd->cParams, 5);
    EXPECT_EQ(fd->lprgelemdescParam[0].vt, VT_BSTR);
    EXPECT_EQ(fd->lprgelemdescParam[1].vt, VT_I4);
    ti->ReleaseFuncDesc(fd);
    BSTR doc = nullptr;
    // Unlike GetFuncDesc, this takes the DISPID itself. The outputs passed as null are not wanted.
    ASSERT_EQ(ti->GetDocumentation(64, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(utf8_of_bstr(doc), "method RecordStart");
    SysFreeString(doc);
    ti->Release();
    d->Release();
    CoFreeUnusedLibraries();
    CoUninitialize();
}

TEST_F(ComTest, AHeldTypeDescriptionKeepsTheModuleLoaded)
{
    IDispatch* d = create("ov8atl.ov8_control");
    ASSERT_NE(d, nullptr);
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(d->GetTypeInfo(0, 0, &ti), S_OK);
    IProvideClassInfo* pci = nullptr;
    ASSERT_EQ(d->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&pci)), S_OK);
    ITypeInfo* class_ti = nullptr;
    ASSERT_EQ(pci->GetClassInfo(&class_ti), S_OK);
    // Released at once, so class_ti is all that remains of this request.
    pci->Release();
    // The count reaches 0 although both descriptions are held: they keep the module loaded, but
    // not the control alive.
    EXPECT_EQ(d->Release(), 0u);
    // The descriptions' code is the module's: it must stay while either is held.
    CoFreeUnusedLibraries();
    EXPECT_EQ(win_com_loaded_library_count(), 1);
    ti->Release();
    CoFreeUnusedLibraries();
    // One description is gone, and the other must be enough to keep the module.
    EXPECT_EQ(win_com_loaded_library_count(), 1);
    BSTR name = nullptr;
    // The id -1 asks about the type itself and not a member. The call runs the module's code after
    // the control is gone.
    EXPECT_EQ(class_ti->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    SysFreeString(name);
    class_ti->Release();
    // Nothing of the module is held now, so this time it can be unloaded.
    CoFreeUnusedLibraries();
    EXPECT_EQ(win_com_loaded_library_count(), 0);
    CoUninitialize();
}

} // namespace
