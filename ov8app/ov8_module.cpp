// The control's in-process server: its class factory, the four exports and the
// registration script with the type library's keys.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>

#include "ov8app/ov8_control.h"
#include "ov8app/ov8_log.h"
#include "ov8app/ov8_module.h"
#include "ov8app/ov8_player.h"
#include "ov8app/ov8_typelib.h"
#include "platform/win_registrar.h"
#include "platform/win_registry.h"
#include "player_plugin/av_render/video_ren_win32.h"

namespace {

// The platform and utility libraries outlive the module: what it leaves there pointing
// into its own code goes when it unloads.
struct module_life {
    module_life() { ov8p_log_attach(); }
    ~module_life()
    {
        ov8p_log_detach();
        video_ren_unload();
    }
} g_module_life;

std::atomic<long> g_locks{0};

class class_factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The factory lives as long as the module; its references keep the module loaded.
    ULONG AddRef() override { return static_cast<ULONG>(g_locks.fetch_add(1) + 1); }
    ULONG Release() override { return static_cast<ULONG>(g_locks.fetch_sub(1) - 1); }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Cov8_control* c = new (std::nothrow) Cov8_control();
        if (!c) return E_OUTOFMEMORY;
        HRESULT hr = c->QueryInterface(iid, out);
        c->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override
    {
        if (lock)
            g_locks.fetch_add(1);
        else
            g_locks.fetch_sub(1);
        return S_OK;
    }
};

class_factory g_factory;

std::string text_of(REFGUID g)
{
    char t[39];
    win_com_guid_to_text(g, t);
    return t;
}

win_registrar_replacements replacements(const char* module)
{
    return {{"MODULE", module},
            {"CLSID", text_of(CLSID_ov8_control)},
            {"LIBID", text_of(LIBID_ov8atlLib)},
            {"IID", text_of(IID_Iov8_control)}};
}

// The type library's own keys: the library by id and version, and the interface.
const char k_typelib_script[] = R"(HKCR
{
    NoRemove TypeLib
    {
        ForceRemove '%LIBID%'
        {
            '1.0' = s 'ov8atl 1.0 Type Library'
            {
                '0'
                {
                    linux = s '%MODULE%'
                }
                FLAGS = s '0'
            }
        }
    }
    NoRemove Interface
    {
        ForceRemove '%IID%' = s 'Iov8_control'
        {
            TypeLib = s '%LIBID%'
            {
                val Version = s '1.0'
            }
        }
    }
}
)";

} // namespace

const char ov8_registry_script[] = R"(HKCR
{
    ov8atl.ov8_control.1 = s 'ov8_control Class'
    {
        CLSID = s '%CLSID%'
    }
    ov8atl.ov8_control = s 'ov8_control Class'
    {
        CLSID = s '%CLSID%'
        CurVer = s 'ov8atl.ov8_control.1'
    }
    NoRemove CLSID
    {
        ForceRemove '%CLSID%' = s 'ov8_control Class'
        {
            ProgID = s 'ov8atl.ov8_control.1'
            VersionIndependentProgID = s 'ov8atl.ov8_control'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            ForceRemove 'Control'
            ForceRemove 'Insertable'
            ToolboxBitmap32 = s '%MODULE%, 102'
            MiscStatus = s '0'
            {
                '1' = s '131473'
            }
            TypeLib = s '%LIBID%'
            Version = s '1.0'
        }
    }
}
)";

std::string ov8_module_path(void)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ov8_module_path), &info) && info.dli_fname) {
        char* real = realpath(info.dli_fname, nullptr);
        if (real) {
            std::string path = real;
            std::free(real);
            return path;
        }
        return info.dli_fname;
    }
    return "";
}

int ov8_register(const char* module, bool register_keys)
{
    int rv = win_registrar_run(ov8_registry_script, replacements(module), register_keys);
    int tl = win_registrar_run(k_typelib_script, replacements(module), register_keys);
    return rv != 0 ? rv : tl;
}

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(clsid == CLSID_ov8_control)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, out);
}

HRESULT DllCanUnloadNow(void)
{
    // A control released on a time-out is freed by its player's thread, which still runs
    // through this module until it ends: the module stays while that thread lives.
    return ov8_module_objects.load() == 0 && g_locks.load() == 0 && ov8p_wait_player_thread(0) == 0
               ? S_OK
               : S_FALSE;
}

HRESULT DllRegisterServer(void)
{
    std::string module = ov8_module_path();
    if (module.empty()) return SELFREG_E_CLASS;
    return ov8_register(module.c_str(), true) == 0 ? S_OK : SELFREG_E_CLASS;
}

HRESULT DllUnregisterServer(void)
{
    std::string module = ov8_module_path();
    return ov8_register(module.c_str(), false) == 0 ? S_OK : SELFREG_E_CLASS;
}

} // extern "C"
