// The component-object layer in the shape the engine's control was designed on: GUIDs,
// HRESULTs, reference-counted interfaces reached through QueryInterface, late binding
// through IDispatch with VARIANT arguments, BSTR texts, class factories, and activation of
// a class from the registry.
//
// Activation: CLSIDFromProgID follows a ProgID's CurVer to its CLSID; CoCreateInstance
// reads CLSID\{...}\InprocServer32 from the registry layer (win_registry.h), loads that
// shared library once and asks its exported DllGetClassObject for the class factory;
// CoFreeUnusedLibraries unloads every library whose DllCanUnloadNow answers S_OK. A loaded
// library brings its own engine and shares this layer (one shared copy per process) with
// the host that loads it.
//
// Sizes: the interfaces' long is 32 bits, OLECHAR is UTF-16, a BSTR is a length-prefixed
// UTF-16 text from SysAllocString. The "ANSI" code page is UTF-8.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/win_guid.h"
#include "platform/win_thread.h"

typedef uint16_t WORD;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef int32_t DISPID;
typedef int32_t MEMBERID;
typedef uint32_t LCID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001u)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_UNEXPECTED static_cast<HRESULT>(0x8000FFFFu)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT>(0x80040111u)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154u)
#define CO_E_CLASSSTRING static_cast<HRESULT>(0x800401F3u)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0u)
#define CO_E_DLLNOTFOUND static_cast<HRESULT>(0x800401F8u)
#define CO_E_ERRORINDLL static_cast<HRESULT>(0x800401F9u)
#define SELFREG_E_CLASS static_cast<HRESULT>(0x80040201u)
#define TYPE_E_ELEMENTNOTFOUND static_cast<HRESULT>(0x8002802Bu)
#define DISP_E_UNKNOWNINTERFACE static_cast<HRESULT>(0x80020001u)
#define DISP_E_MEMBERNOTFOUND static_cast<HRESULT>(0x80020003u)
#define DISP_E_PARAMNOTFOUND static_cast<HRESULT>(0x80020004u)
#define DISP_E_TYPEMISMATCH static_cast<HRESULT>(0x80020005u)
#define DISP_E_UNKNOWNNAME static_cast<HRESULT>(0x80020006u)
#define DISP_E_NONAMEDARGS static_cast<HRESULT>(0x80020007u)
#define DISP_E_BADVARTYPE static_cast<HRESULT>(0x80020008u)
#define DISP_E_BADINDEX static_cast<HRESULT>(0x8002000Bu)
#define DISP_E_BADPARAMCOUNT static_cast<HRESULT>(0x8002000Eu)

typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

bool IsEqualGUID(REFGUID a, REFGUID b);
inline bool operator==(REFGUID a, REFGUID b)
{
    return IsEqualGUID(a, b);
}
extern const IID IID_NULL;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" into out (39 bytes); and back (E_INVALIDARG when
// the text is no such GUID).
void win_com_guid_to_text(REFGUID guid, char* out);
HRESULT win_com_guid_from_text(const char* text, GUID* out);

// --- texts ---

// A BSTR points behind a 32-bit byte length and ends with a 0 that the length does not count.
// The text and activation calls have C names, so that a program written from the interfaces'
// layout alone finds them by name.
extern "C" {
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length); // text may be NULL: zero-filled
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
}

#define CP_ACP 0u
#define CP_UTF8 65001u

// The conversions of the engine's design between the "ANSI" code page (UTF-8 here) and
// UTF-16. src_length -1 converts through the terminator (which is then counted); a size of
// 0 asks for the size needed. Returns the units written (or needed), 0 on failure (a text
// that does not fit, bad input); a partial result is never reported as success.
int MultiByteToWideChar(UINT code_page, DWORD flags, const char* src, int src_length, OLECHAR* dst,
                        int dst_size);
int WideCharToMultiByte(UINT code_page, DWORD flags, const OLECHAR* src, int src_length, char* dst,
                        int dst_size, const char* default_char, BOOL* used_default);
// New BSTR from a UTF-8 text; NULL when it is not valid UTF-8 or memory runs out.
BSTR win_com_bstr_from_utf8(const char* text);

// --- interfaces ---

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_INT = 22,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_BYREF = 0x4000,
};

struct IDispatch;
struct VARIANT {
    VARTYPE vt;
    WORD reserved1, reserved2, reserved3;
    union {
        int32_t lVal;
        int16_t iVal;
        uint8_t bVal;
        VARIANT_BOOL boolVal;
        double dblVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        int32_t* plVal;
        double* pdblVal;
        BSTR* pbstrVal;
        VARIANT* pvarVal;
        void* byref;
    };
};
typedef VARIANT VARIANTARG;

void VariantInit(VARIANT* v);
// Frees what an owned kind holds (BSTR, interface) and leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* v);

struct DISPPARAMS {
    VARIANTARG* rgvarg; // the arguments in reverse order
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    void* pfnDeferredFillIn;
    HRESULT scode;
};

#define DISPATCH_METHOD 1u
#define DISPATCH_PROPERTYGET 2u
#define DISPATCH_PROPERTYPUT 4u
#define DISPID_UNKNOWN (-1)
#define LOCALE_USER_DEFAULT 0x400u

// What a minimal type description tells of one method.
enum PARAMFLAG_BITS : uint16_t { PARAMFLAG_FIN = 1, PARAMFLAG_FOUT = 2, PARAMFLAG_FRETVAL = 8 };
struct ELEMDESC {
    VARTYPE vt; // the kind, with VT_BYREF for a pointer
    uint16_t wParamFlags;
};
struct FUNCDESC {
    MEMBERID memid;
    int16_t cParams;
    const ELEMDESC* lprgelemdescParam;
    VARTYPE vtReturn; // VT_HRESULT
};
enum TYPEKIND { TKIND_DISPATCH = 4, TKIND_COCLASS = 5 };
struct TYPEATTR {
    GUID guid;
    LCID lcid;
    TYPEKIND typekind;
    uint16_t cFuncs;
    uint16_t wMajorVerNum;
    uint16_t wMinorVerNum;
};

// A type description of our own, smaller than the full one: the attributes, the methods by
// index, their names and help texts, and name lookup.
struct ITypeInfo : IUnknown {
    virtual HRESULT GetTypeAttr(TYPEATTR** out) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
    virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** out) = 0;
    virtual void ReleaseFuncDesc(FUNCDESC* desc) = 0;
    // names[0] the method, then its parameters.
    virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT max, UINT* got) = 0;
    virtual HRESULT GetIDsOfNames(OLECHAR** names, UINT count, MEMBERID* ids) = 0;
    // id -1 describes the type itself.
    virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* help_context,
                                     BSTR* help_file) = 0;
};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excep, UINT* arg_err) = 0;
};

struct ISupportErrorInfo : IUnknown {
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};

struct IProvideClassInfo : IUnknown {
    virtual HRESULT GetClassInfo(ITypeInfo** out) = 0;
};
#define GUIDKIND_DEFAULT_SOURCE_DISP_IID 1u
struct IProvideClassInfo2 : IProvideClassInfo {
    virtual HRESULT GetGUID(DWORD kind, GUID* out) = 0;
};

// The byte stream persistence writes to.
struct IStream : IUnknown {
    virtual HRESULT Read(void* data, ULONG size, ULONG* got) = 0;
    virtual HRESULT Write(const void* data, ULONG size, ULONG* written) = 0;
};
// A stream in memory, for hosts and tests; reads start at the beginning after writes.
IStream* win_com_create_memory_stream(void);

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* out) = 0;
};
struct IPersistStreamInit : IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, BOOL clear_dirty) = 0;
    virtual HRESULT GetSizeMax(uint64_t* size) = 0;
    virtual HRESULT InitNew() = 0;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_ITypeInfo;
extern const IID IID_ISupportErrorInfo;
extern const IID IID_IProvideClassInfo;
extern const IID IID_IProvideClassInfo2;
extern const IID IID_IPersist;
extern const IID IID_IPersistStreamInit;
extern const IID IID_IStream;
extern const IID IID_IClassFactory;
// Embedding interfaces this platform has no use for: known by id, never provided.
extern const IID IID_IViewObjectEx;
extern const IID IID_IViewObject2;
extern const IID IID_IViewObject;
extern const IID IID_IOleInPlaceObjectWindowless;
extern const IID IID_IOleInPlaceObject;
extern const IID IID_IOleWindow;
extern const IID IID_IOleInPlaceActiveObject;
extern const IID IID_IOleControl;
extern const IID IID_IOleObject;
extern const IID IID_ISpecifyPropertyPages;
extern const IID IID_IQuickActivate;
extern const IID IID_IPersistStorage;
extern const IID IID_IDataObject;
extern const IID IID_IObjectSafety;

// The reference count and QueryInterface of an object that offers one interface (and
// IUnknown): the base of the small objects the layer and the control hand out.
template <class Interface>
class win_com_object : public Interface {
public:
    explicit win_com_object(const IID& iid) : iid_(iid) {}
    virtual ~win_com_object() = default;
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

private:
    const IID& iid_;
    std::atomic<ULONG> refs_{1};
};

// Late binding as a script does it: the name to a DISPID, then Invoke with args given
// first to last (handed over last first, as DISPPARAMS wants). result may be NULL;
// *arg_err (may be NULL) receives the index of a refused argument.
HRESULT win_com_invoke_by_name(IDispatch* d, const char* name, VARIANT* args, UINT count,
                               VARIANT* result, UINT* arg_err);

// --- activation ---

#define CLSCTX_INPROC_SERVER 0x1u
#define COINIT_APARTMENTTHREADED 0x2u

extern "C" {
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize(void);
HRESULT CLSIDFromProgID(const OLECHAR* prog_id, CLSID* out);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info, REFIID iid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);
void CoFreeUnusedLibraries(void);
}
// Libraries loaded by activation and still loaded.
int win_com_loaded_library_count(void);

// The exports an in-process server offers (extern "C").
typedef HRESULT (*win_com_get_class_object_fn)(REFCLSID clsid, REFIID iid, void** out);
typedef HRESULT (*win_com_can_unload_fn)(void);
