// GUIDs, BSTRs, conversions, VARIANTs and activation; see win_com.h.
#include "platform/win_com.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/win_registry.h"

namespace {

// Emulates the part of COM the engine needs on a POSIX system, where in-process servers are shared
// objects loaded with dlopen. Activation runs from a ProgID through the registry to a CLSID, from
// the CLSID to a library path, and from there to the library's class factory, which creates the
// object. The GUID and text conversions carry those registry lookups, and strings for late-bound
// calls go through the same UTF-8 and UTF-16 code. The initialisation count and the table of
// loaded libraries are shared by all threads under one mutex, and CoInitialize or CoInitializeEx
// has to succeed before a class object can be fetched.
constexpr GUID make_guid(uint32_t a, uint16_t b, uint16_t c, uint8_t d0, uint8_t d1, uint8_t d2,
                         uint8_t d3, uint8_t d4, uint8_t d5, uint8_t d6, uint8_t d7)
{
    return GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}

// The well-known interface ids end in C0-00-00-00-00-00-00-46.
constexpr GUID ole_iid(uint32_t a, uint16_t b = 0, uint16_t c = 0)
{
    return make_guid(a, b, c, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
}

// One entry per library path, compared as an exact string. The entry owns the dlopen handle until
// CoFreeUnusedLibraries closes it. can_unload is null when the library doesn't export
// DllCanUnloadNow.
struct loaded_library {
    std::string path;
    void* handle;
    win_com_get_class_object_fn get_class_object;
    win_com_can_unload_fn can_unload;
};

// Guards g_init_count and g_libraries. It isn't recursive, so code holding it must not call
// anything here that locks it again, such as initialised().
std::mutex g_com_mu;
int g_init_count = 0;
std::vector<loaded_library> g_libraries;

// Decodes one UTF-8 character at s (n bytes left); -1 when it is not well formed.
int32_t utf8_next(const unsigned char* s, int n, int* used)
{
    unsigned char c = s[0];
    // The high bits of the lead byte give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
    // A stray continuation byte (0x80 to 0xBF) matches none and gives 0. The caller must pass n of
    // at least 1, since s[0] is read before n is looked at.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || len > n) return -1;
    int32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return -1;
        // Each continuation byte adds six bits. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    static const int32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
    // below the 0x80 minimum for two bytes, so it can't smuggle in a terminator.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    *used = len;
    return cp;
}

} // namespace

// Also passed as the reserved interface id to GetIDsOfNames and Invoke.
const IID IID_NULL = make_guid(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
const IID IID_IUnknown = ole_iid(0x00000000);
const IID IID_IDispatch = ole_iid(0x00020400);
const IID IID_ITypeInfo = ole_iid(0x00020401);
const IID IID_ISupportErrorInfo =
    make_guid(0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
const IID IID_IProvideClassInfo =
    make_guid(0xB196B283, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
const IID IID_IProvideClassInfo2 =
    make_guid(0xA6BC3AC0, 0xDBAA, 0x11CE, 0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51);
const IID IID_IPersist = ole_iid(0x0000010C);
const IID IID_IPersistStreamInit =
    make_guid(0x7FD52380, 0x4E07, 0x101B, 0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13);
const IID IID_IStream = ole_iid(0x0000000C);
const IID IID_IClassFactory = ole_iid(0x00000001);
const IID IID_IViewObjectEx =
    make_guid(0x3AF24292, 0x0C96, 0x11CE, 0xA0, 0xCF, 0x00, 0xAA, 0x00, 0x60, 0x0A, 0xB8);
const IID IID_IViewObject2 = ole_iid(0x00000127);
const IID IID_IViewObject = ole_iid(0x0000010D);
const IID IID_IOleInPlaceObjectWindowless =
    make_guid(0x1C2056CC, 0x5EF4, 0x101B, 0x8B, 0xC8, 0x00, 0xAA, 0x00, 0x3E, 0x3B, 0x29);
const IID IID_IOleInPlaceObject = ole_iid(0x00000113);
const IID IID_IOleWindow = ole_iid(0x00000114);
const IID IID_IOleInPlaceActiveObject = ole_iid(0x00000117);
const IID IID_IOleControl =
    make_guid(0xB196B288, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
const IID IID_IOleObject = ole_iid(0x00000112);
const IID IID_ISpecifyPropertyPages =
    make_guid(0xB196B28B, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
const IID IID_IQuickActivate =
    make_guid(0xCF51ED10, 0x62FE, 0x11CF, 0xBF, 0x86, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0x36);
const IID IID_IPersistStorage = ole_iid(0x0000010A);
const IID IID_IDataObject = ole_iid(0x0000010E);
const IID IID_IObjectSafety =
    make_guid(0xCB5BDC81, 0x93C1, 0x11CF, 0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64);

bool IsEqualGUID(REFGUID a, REFGUID b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, 8) == 0;
}

// out must have room for 39 chars: 38 of text plus the terminator. The hex digits are upper case,
// and CoGetClassObject builds its registry key from this form.
void win_com_guid_to_text(REFGUID g, char* out)
{
    std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
}

// Accepts only the braced 38-character form, with digits in either case. out is written after the
// whole text has passed, so a failure leaves it as it was.
HRESULT win_com_guid_from_text(const char* text, GUID* out)
{
    if (!text || !out || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}')
        return E_INVALIDARG;
    static const int dashes[] = {9, 14, 19, 24};
    unsigned char bytes[16];
    int nbytes = 0;
    // Reads two digits per turn. Each group between dashes has an even number of digits, so i
    // lands exactly on 9, 14, 19 and 24 and a pair never straddles a dash.
    for (int i = 1; i < 37;) {
        if (i == dashes[0] || i == dashes[1] || i == dashes[2] || i == dashes[3]) {
            if (text[i] != '-') return E_INVALIDARG;
            i++;
            continue;
        }
        unsigned v = 0;
        for (int k = 0; k < 2; k++, i++) {
            char c = text[i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return E_INVALIDARG;
            v = v * 16 + static_cast<unsigned>(d);
        }
        if (nbytes >= 16) return E_INVALIDARG;
        bytes[nbytes++] = static_cast<unsigned char>(v);
    }
    if (nbytes != 16) return E_INVALIDARG;
    // The text shows the first three fields most significant digit first, so they are assembled by
    // shifts and don't depend on the byte order of the machine. The last eight bytes are stored in
    // text order.
    out->Data1 =
        uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    out->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    out->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(out->Data4, bytes + 8, 8);
    return S_OK;
}

// --- texts ---

BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    // Keeps the byte count within its 32-bit prefix.
    if (length > 0x3FFFFFF0u) return nullptr;
    size_t bytes = sizeof(uint32_t) + (size_t(length) + 1) * sizeof(OLECHAR);
    char* block = static_cast<char*>(std::malloc(bytes));
    if (!block) return nullptr;
    uint32_t n = length * sizeof(OLECHAR);
    std::memcpy(block, &n, sizeof(n));
    BSTR s = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
    // Without a text the units are zeroed, so a caller can allocate first and fill in later, as
    // win_com_bstr_from_utf8 does.
    if (text)
        std::memcpy(s, text, size_t(length) * sizeof(OLECHAR));
    else
        std::memset(s, 0, size_t(length) * sizeof(OLECHAR));
    s[length] = 0;
    return s;
}

BSTR SysAllocString(const OLECHAR* text)
{
    if (!text) return nullptr;
    UINT n = 0;
    while (text[n]) n++;
    return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text)
{
    if (text) std::free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

// Takes the length from the prefix, so embedded zeros count and the terminator doesn't. A null
// BSTR has length 0, like an empty one.
UINT SysStringLen(BSTR text)
{
    if (!text) return 0;
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<char*>(text) - sizeof(uint32_t), sizeof(n));
    return n / sizeof(OLECHAR);
}

// Treats the source as UTF-8 whatever code page is passed. With dst_size 0 it only counts the
// units needed. Malformed input or too small a buffer gives 0, and dst may then be partly written.
int MultiByteToWideChar(UINT, DWORD, const char* src, int src_length, OLECHAR* dst, int dst_size)
{
    if (!src || dst_size < 0 || (dst_size > 0 && !dst)) return 0;
    // A negative length takes in the terminator, which is then converted and counted. With an
    // explicit length no terminator is added.
    int n = src_length < 0 ? static_cast<int>(std::strlen(src)) + 1 : src_length;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    int out = 0;
    for (int i = 0; i < n;) {
        int used = 0;
        int32_t cp = utf8_next(s + i, n - i, &used);
        if (cp < 0) return 0;
        i += used;
        int units = cp >= 0x10000 ? 2 : 1;
        if (dst_size > 0) {
            // Checked for the whole character, so a surrogate pair is never cut in half at the end
            // of the buffer.
            if (out + units > dst_size) return 0;
            if (units == 2) {
                // For U+1F600 the offset is 0xF600. Its top ten bits, 0x3D, give 0xD83D and its
                // low ten bits, 0x200, give 0xDE00.
                dst[out] = static_cast<OLECHAR>(0xD800 + ((cp - 0x10000) >> 10));
                dst[out + 1] = static_cast<OLECHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                dst[out] = static_cast<OLECHAR>(cp);
            }
        }
        out += units;
    }
    return out;
}

// The reverse conversion, to UTF-8 whatever the code page, with the same counting mode and the
// same 0 on failure. No default character is ever substituted, so used_default is always FALSE.
int WideCharToMultiByte(UINT, DWORD, const OLECHAR* src, int src_length, char* dst, int dst_size,
                        const char*, BOOL* used_default)
{
    if (used_default) *used_default = FALSE;
    if (!src || dst_size < 0 || (dst_size > 0 && !dst)) return 0;
    int n = src_length;
    if (n < 0) {
        n = 0;
        while (src[n]) n++;
        n++;
    }
    int out = 0;
    for (int i = 0; i < n; i++) {
        uint32_t cp = src[i];
        // A high surrogate must be followed by a low one inside the given length. The two are
        // joined and the extra i++ skips the second; a surrogate on its own fails the whole
        // conversion.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 &&
            src[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            return 0;
        }
        char buf[4];
        int len = 0;
        if (cp < 0x80) {
            buf[len++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            buf[len++] = static_cast<char>(0xC0 | (cp >> 6));
            buf[len++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            buf[len++] = static_cast<char>(0xE0 | (cp >> 12));
            buf[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[len++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            buf[len++] = static_cast<char>(0xF0 | (cp >> 18));
            buf[len++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[len++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        if (dst_size > 0) {
            if (out + len > dst_size) return 0;
            std::memcpy(dst + out, buf, static_cast<size_t>(len));
        }
        out += len;
    }
    return out;
}

// Measures first, then allocates and converts. Gives null for a null text, malformed UTF-8 or lack
// of memory; otherwise the caller frees the result with SysFreeString.
BSTR win_com_bstr_from_utf8(const char* text)
{
    if (!text) return nullptr;
    int n = static_cast<int>(std::strlen(text));
    // Handled apart because a converter result of 0 is taken as failure below, while an empty text
    // should give an empty BSTR.
    if (n == 0) return SysAllocStringLen(nullptr, 0);
    int units = MultiByteToWideChar(CP_ACP, 0, text, n, nullptr, 0);
    if (units <= 0) return nullptr;
    BSTR s = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (s && MultiByteToWideChar(CP_ACP, 0, text, n, s, units) != units) {
        SysFreeString(s);
        return nullptr;
    }
    return s;
}

// --- variants ---

void VariantInit(VARIANT* v)
{
    std::memset(v, 0, sizeof(*v));
    v->vt = VT_EMPTY;
}

// Releases what the variant owns, then resets it to VT_EMPTY, so clearing it twice does no harm.
// Types not listed in the switch are reset without freeing anything.
HRESULT VariantClear(VARIANT* v)
{
    if (!v) return E_INVALIDARG;
    switch (v->vt) {
    case VT_BSTR: SysFreeString(v->bstrVal); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (v->punkVal) v->punkVal->Release();
        break;
    default: break;
    }
    VariantInit(v);
    return S_OK;
}

// Looks the name up, then calls it as a method. args are in natural order and stay the caller's to
// clear.
HRESULT win_com_invoke_by_name(IDispatch* d, const char* name, VARIANT* args, UINT count,
                               VARIANT* result, UINT* arg_err)
{
    if (!d || !name || (count && !args)) return E_INVALIDARG;
    BSTR n = win_com_bstr_from_utf8(name);
    if (!n) return E_OUTOFMEMORY;
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = d->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    SysFreeString(n);
    if (FAILED(hr)) return hr;
    // DISPPARAMS wants the last argument first. An index reported through arg_err therefore refers
    // to the reversed order: of three arguments, index 2 is the caller's first.
    std::vector<VARIANT> reversed(args, args + count);
    std::reverse(reversed.begin(), reversed.end());
    DISPPARAMS dp{count ? reversed.data() : nullptr, nullptr, count, 0};
    // The old contents of result are overwritten, not released, so it must not hold a value that
    // needs freeing.
    if (result) VariantInit(result);
    hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, result, nullptr,
                   arg_err);
    return hr;
}

// --- memory stream ---

namespace {

// A growing buffer with its own read position. Writes go to the end wherever reading has got to,
// and bytes already read are kept.
class memory_stream final : public win_com_object<IStream> {
public:
    memory_stream() : win_com_object<IStream>(IID_IStream) {}
    HRESULT Read(void* data, ULONG size, ULONG* got) override
    {
        // Limited to what is left. With 10 bytes stored and 8 read, asking for 4 gives 2 and
        // S_FALSE.
        ULONG n = static_cast<ULONG>(std::min<size_t>(size, bytes_.size() - read_));
        if (n) std::memcpy(data, bytes_.data() + read_, n);
        read_ += n;
        if (got) *got = n;
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* data, ULONG size, ULONG* written) override
    {
        const char* p = static_cast<const char*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        if (written) *written = size;
        return S_OK;
    }

private:
    std::vector<char> bytes_;
    size_t read_ = 0;
};

} // namespace

// The caller gets the stream to release, or null when memory runs out.
IStream* win_com_create_memory_stream(void)
{
    return new (std::nothrow) memory_stream();
}

// --- activation ---

HRESULT CoInitializeEx(void*, DWORD)
{
    std::lock_guard<std::mutex> lock(g_com_mu);
    return g_init_count++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(void* reserved)
{
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

// Extra calls leave the count at 0. Libraries stay loaded; only CoFreeUnusedLibraries closes them.
void CoUninitialize(void)
{
    std::lock_guard<std::mutex> lock(g_com_mu);
    if (g_init_count > 0) g_init_count--;
}

namespace {

// The default value of a key below HKEY_CLASSES_ROOT; false when it is missing.
bool read_default(const std::string& subkey, std::string* out)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buf[1024];
    // One byte is held back for the terminator, since registry strings need not be stored with
    // one. A value too long for the buffer fails the query and reads as missing.
    DWORD type = 0, size = sizeof(buf) - 1;
    LONG rv = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rv != ERROR_SUCCESS || type != REG_SZ) return false;
    buf[size < sizeof(buf) ? size : sizeof(buf) - 1] = 0;
    *out = buf;
    return true;
}

// Takes g_com_mu itself, so call it before locking.
bool initialised()
{
    std::lock_guard<std::mutex> lock(g_com_mu);
    return g_init_count > 0;
}

} // namespace

HRESULT CLSIDFromProgID(const OLECHAR* prog_id, CLSID* out)
{
    if (!prog_id || !out) return E_INVALIDARG;
    char name[512];
    // The length of -1 brings the terminator along, so name is a complete C string. An id that
    // doesn't fit in 512 bytes with it is refused.
    if (WideCharToMultiByte(CP_ACP, 0, prog_id, -1, name, sizeof(name), nullptr, nullptr) == 0)
        return CO_E_CLASSSTRING;
    std::string id = name;
    // A version-independent ProgID names its current version; follow a few such steps.
    for (int step = 0; step < 4; step++) {
        std::string cur;
        // Stops at an id without CurVer or one naming itself. The limit of four steps ends longer
        // cycles, such as two ids naming each other.
        if (!read_default(id + "\\CurVer", &cur) || cur == id) break;
        id = cur;
    }
    std::string text;
    if (!read_default(id + "\\CLSID", &text)) return CO_E_CLASSSTRING;
    return win_com_guid_from_text(text.c_str(), out) == S_OK ? S_OK : CO_E_CLASSSTRING;
}

// Finds the server's path under the class id, loads the library on first use and asks it for the
// class object. out is null on the failures found here before the library is asked.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!initialised()) return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    char text[39];
    win_com_guid_to_text(clsid, text);
    std::string path;
    if (!read_default(std::string("CLSID\\") + text + "\\InprocServer32", &path) || path.empty())
        return REGDB_E_CLASSNOTREG;
    win_com_get_class_object_fn get = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_com_mu);
        for (const loaded_library& lib : g_libraries)
            if (lib.path == path) get = lib.get_class_object;
        if (!get) {
            // RTLD_NOW makes unresolved symbols fail here and not in a later call. RTLD_LOCAL
            // keeps the libraries' symbols apart, as they export the same entry point names.
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) return CO_E_DLLNOTFOUND;
            get = reinterpret_cast<win_com_get_class_object_fn>(dlsym(handle, "DllGetClassObject"));
            auto can_unload =
                reinterpret_cast<win_com_can_unload_fn>(dlsym(handle, "DllCanUnloadNow"));
            // Without the entry point the library is of no use, so it is closed and never enters
            // the table.
            if (!get) {
                dlclose(handle);
                return CO_E_ERRORINDLL;
            }
            g_libraries.push_back({path, handle, get, can_unload});
        }
    }
    // Called after the lock is released, so the library may call back into the activation
    // functions without deadlock.
    return get(clsid, iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, iid, out);
    // The factory was needed only for this one call, so its reference is dropped whether or not
    // creation succeeded.
    factory->Release();
    return hr;
}

// Closes the libraries that answer S_OK to DllCanUnloadNow. They are asked with g_com_mu held, so
// that function must not call back into code that locks it. A library without the export is never
// closed.
void CoFreeUnusedLibraries(void)
{
    std::lock_guard<std::mutex> lock(g_com_mu);
    for (size_t i = 0; i < g_libraries.size();) {
        loaded_library& lib = g_libraries[i];
        if (lib.can_unload && lib.can_unload() == S_OK) {
            dlclose(lib.handle);
            // erase moves the next entry to index i, so i stays put here; advancing it would skip
            // that entry. lib is no longer valid afterwards, which is why the handle is closed
            // first.
            g_libraries.erase(g_libraries.begin() + static_cast<ptrdiff_t>(i));
        } else {
            i++;
        }
    }
}

int win_com_loaded_library_count(void)
{
    std::lock_guard<std::mutex> lock(g_com_mu);
    return static_cast<int>(g_libraries.size());
}
