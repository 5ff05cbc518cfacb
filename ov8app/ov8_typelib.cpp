// Late binding and type descriptions from the control's type table; see ov8_typelib.h.
#include "ov8app/ov8_typelib.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

// The text of a BSTR name, converted; empty when it does not convert.
std::string utf8_of(const OLECHAR* s)
{
    // A null name becomes an empty string, which equals no name in the method table, so callers
    // can look it up without a test of their own.
    if (!s) return "";
    char buf[256];
    // The length -1 makes the terminator part of the conversion, so up to 255 bytes of name fit. A
    // longer one makes the call return 0 and ends as an empty name, not a cut one.
    if (WideCharToMultiByte(CP_ACP, 0, s, -1, buf, sizeof(buf), nullptr, nullptr) == 0) return "";
    return buf;
}

// Follows references to variants until a variant that holds a value itself, since script engines
// may pass a variable by reference. The result is null when v or a pvarVal on the way is null, so
// callers test it after the call.
VARIANT* deref(VARIANT* v)
{
    while (v && v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
    return v;
}

// A long argument from the integer kinds (or a reference to one).
bool take_long(VARIANT* v, int32_t* out)
{
    v = deref(v);
    if (!v) return false;
    // Nothing is coerced: a double or a numeric string falls to the default and ends as a type
    // mismatch in ov8_invoke. Of the references, just the one to a VT_I4 is read.
    switch (v->vt) {
    case VT_I4:
    case VT_INT: *out = v->lVal; return true;
    case VT_I2: *out = v->iVal; return true;
    case VT_UI1: *out = v->bVal; return true;
    // VARIANT_TRUE is -1, so a true argument reaches the method as -1 and not as 1.
    case VT_BOOL: *out = v->boolVal; return true;
    case VT_I4 | VT_BYREF:
        if (!v->plVal) return false;
        *out = *v->plVal;
        return true;
    default: return false;
    }
}

// Lends the caller's string: *out is the pointer inside the variant, neither copied nor to be
// freed here. A VT_BSTR holding null is accepted and passes null on, which COM treats as an empty
// string.
bool take_bstr(VARIANT* v, BSTR* out)
{
    v = deref(v);
    if (!v) return false;
    if (v->vt == VT_BSTR) {
        *out = v->bstrVal;
        return true;
    }
    if (v->vt == (VT_BSTR | VT_BYREF) && v->pbstrVal) {
        *out = *v->pbstrVal;
        return true;
    }
    return false;
}

// Gives the IDL spelling of a parameter's type. Whatever is not VT_I4 or VT_BSTR prints as a
// double, so a new kind in the table needs its own case here.
const char* idl_type(const ov8_param& p)
{
    bool out = p.flags & PARAMFLAG_FOUT;
    switch (p.vt) {
    case VT_I4: return out ? "long*" : "long";
    case VT_BSTR: return out ? "BSTR*" : "BSTR";
    default: return out ? "double*" : "double";
    }
}

void guid_text(REFGUID g, char* out)
{
    // The braced form takes 38 characters and a terminator. Skipping the opening brace and copying
    // 36 leaves the bare digits and dashes, so out needs room for 37.
    char braced[39];
    win_com_guid_to_text(g, braced);
    std::memcpy(out, braced + 1, 36);
    out[36] = 0;
}

// A method's description with its parameters in one block.
struct func_holder {
    // Must stay the first member: GetFuncDesc hands out its address and ReleaseFuncDesc casts that
    // address back to the whole holder.
    FUNCDESC desc;
    // As many as ov8_method::params holds; GetFuncDesc fills them up to n_params without a bounds
    // check.
    ELEMDESC params[5];
};

// Describes either the interface or the coclass, as chosen at construction. The coclass has no
// functions of its own, so member lookups on it fail and just its attributes and its documentation
// answer.
class type_info final : public win_com_object<ITypeInfo> {
public:
    // Its code lives in the module: the module stays loaded while a host holds one.
    explicit type_info(bool interface)
        : win_com_object<ITypeInfo>(IID_ITypeInfo), interface_(interface)
    {
        ov8_module_objects.fetch_add(1);
    }
    ~type_info() override { ov8_module_objects.fetch_sub(1); }
    HRESULT GetTypeAttr(TYPEATTR** out) override
    {
        if (!out) return E_INVALIDARG;
        // The caller owns the block until it passes it to ReleaseTypeAttr. The braces zero the
        // fields not set below.
        TYPEATTR* a = new (std::nothrow) TYPEATTR{};
        if (!a) return E_OUTOFMEMORY;
        a->guid = interface_ ? IID_Iov8_control : CLSID_ov8_control;
        // The locale and the version 1.0 also stand as literal text in ov8_typelib_idl; change
        // them together.
        a->lcid = 0x409;
        a->typekind = interface_ ? TKIND_DISPATCH : TKIND_COCLASS;
        a->cFuncs = static_cast<uint16_t>(interface_ ? ov8_method_count : 0);
        a->wMajorVerNum = 1;
        a->wMinorVerNum = 0;
        *out = a;
        return S_OK;
    }
    void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
    HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override
    {
        if (!out) return E_INVALIDARG;
        // The index is a position in the table, not a DISPID: index 0 describes Play, whose memid
        // is 1.
        if (!interface_ || index >= static_cast<UINT>(ov8_method_count))
            return TYPE_E_ELEMENTNOTFOUND;
        const ov8_method& m = ov8_methods[index];
        func_holder* h = new (std::nothrow) func_holder{};
        if (!h) return E_OUTOFMEMORY;
        // An out parameter is described as a reference to its type: VT_I4 (3) becomes 0x4003 for
        // GetVideoHeight's p_h.
        for (int i = 0; i < m.n_params; i++)
            h->params[i] = ELEMDESC{
                static_cast<VARTYPE>(m.params[i].vt |
                                     ((m.params[i].flags & PARAMFLAG_FOUT) ? VT_BYREF : 0)),
                m.params[i].flags};
        h->desc.memid = m.id;
        h->desc.cParams = static_cast<int16_t>(m.n_params);
        h->desc.lprgelemdescParam = h->params;
        h->desc.vtReturn = VT_HRESULT;
        *out = &h->desc; // the first member, so the holder is freed through it
        return S_OK;
    }
    void ReleaseFuncDesc(FUNCDESC* desc) override { delete reinterpret_cast<func_holder*>(desc); }
    HRESULT GetNames(MEMBERID id, BSTR* names, UINT max, UINT* got) override
    {
        if (!names || !got) return E_INVALIDARG;
        const ov8_method* m = interface_ ? ov8_find_method(id) : nullptr;
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        UINT n = 0;
        // The method's name comes first, then its parameters in order, cut off at max. With max 2,
        // SetFullScreenRect yields its own name and xLeft. The caller frees the strings.
        if (n < max) names[n++] = win_com_bstr_from_utf8(m->name);
        for (int i = 0; i < m->n_params && n < max; i++)
            names[n++] = win_com_bstr_from_utf8(m->params[i].name);
        *got = n;
        return S_OK;
    }
    HRESULT GetIDsOfNames(OLECHAR** names, UINT count, MEMBERID* ids) override
    {
        return interface_ ? ov8_get_ids_of_names(names, count, ids) : DISP_E_UNKNOWNNAME;
    }
    HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* help_context,
                             BSTR* help_file) override
    {
        std::string n, d;
        // The id -1 is MEMBERID_NIL and asks about the type itself instead of one of its members.
        if (id == -1) {
            n = interface_ ? "Iov8_control" : OV8_CLASS_NAME;
            d = interface_ ? OV8_INTERFACE_HELP : OV8_CLASS_HELP;
        } else {
            const ov8_method* m = interface_ ? ov8_find_method(id) : nullptr;
            if (!m) return TYPE_E_ELEMENTNOTFOUND;
            n = m->name;
            d = ov8_method_help(*m);
        }
        // Each out pointer may be null when the caller does not want that part; the strings
        // returned belong to the caller.
        if (name) *name = win_com_bstr_from_utf8(n.c_str());
        if (doc) *doc = win_com_bstr_from_utf8(d.c_str());
        if (help_context) *help_context = 0;
        if (help_file) *help_file = nullptr;
        return S_OK;
    }

private:
    bool interface_;
};

} // namespace

// Searches by the id field, so DISPIDs need not match table positions. The pointer refers to the
// constant table and needs no release.
const ov8_method* ov8_find_method(DISPID id)
{
    for (int i = 0; i < ov8_method_count; i++)
        if (ov8_methods[i].id == id) return &ov8_methods[i];
    return nullptr;
}

const ov8_method* ov8_find_method_by_name(const char* name)
{
    for (int i = 0; i < ov8_method_count; i++)
        if (strcasecmp(ov8_methods[i].name, name) == 0) return &ov8_methods[i];
    return nullptr;
}

std::string ov8_method_help(const ov8_method& m)
{
    return std::string("method ") + m.name;
}

HRESULT ov8_get_ids_of_names(OLECHAR** names, UINT count, DISPID* ids)
{
    if (!names || !ids || count == 0) return E_INVALIDARG;
    const ov8_method* m = ov8_find_method_by_name(utf8_of(names[0]).c_str());
    HRESULT hr = S_OK;
    // A miss does not end the call: each entry of ids is still filled, with DISPID_UNKNOWN where
    // nothing matched, and one miss is enough for DISP_E_UNKNOWNNAME. The names "rewind" and
    // "SPEED" give 3 and 0.
    ids[0] = m ? m->id : DISPID_UNKNOWN;
    if (!m) hr = DISP_E_UNKNOWNNAME;
    // Further names are the method's parameters, by their position.
    for (UINT i = 1; i < count; i++) {
        ids[i] = DISPID_UNKNOWN;
        if (!m) continue;
        std::string p = utf8_of(names[i]);
        for (int k = 0; k < m->n_params; k++)
            if (strcasecmp(m->params[k].name, p.c_str()) == 0) ids[i] = k;
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT ov8_invoke(Iov8_control* control, DISPID id, WORD flags, DISPPARAMS* params,
                   VARIANT* result, UINT* arg_err)
{
    const ov8_method* m = ov8_find_method(id);
    if (!m) return DISP_E_MEMBERNOTFOUND;
    // Callers that want a value may ask for a property get, so that is served like a method call;
    // a request for a property put alone is refused.
    if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
    if (!params) return E_INVALIDARG;
    if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
    // The out parameter is not among the caller's arguments but travels through result.
    // GetCurrentVolume has one parameter and so expects cArgs 0.
    int n_in = 0;
    const ov8_param* retval = nullptr;
    for (int i = 0; i < m->n_params; i++) {
        if (m->params[i].flags & PARAMFLAG_FOUT)
            retval = &m->params[i];
        else
            n_in++;
    }
    if (params->cArgs != static_cast<UINT>(n_in)) return DISP_E_BADPARAMCOUNT;
    ov8_value in[5] = {};
    for (int i = 0; i < n_in; i++) {
        // Arguments arrive last first.
        UINT index = params->cArgs - 1 - static_cast<UINT>(i);
        // For SetClientPortRange(min, max) cArgs is 2, so min is read from rgvarg[1] and max from
        // rgvarg[0].
        VARIANT* v = &params->rgvarg[index];
        // Input i is matched with params[i], so a row must list its inputs ahead of its out
        // parameter. Inputs other than VT_BSTR are read as longs.
        bool ok = m->params[i].vt == VT_BSTR ? take_bstr(v, &in[i].b) : take_long(v, &in[i].l);
        if (!ok) {
            if (arg_err) *arg_err = index;
            return DISP_E_TYPEMISMATCH;
        }
    }
    // Zeroed, so a method that leaves its out value untouched yields 0 or a null string instead of
    // stray memory.
    ov8_value out = {};
    HRESULT hr = m->call(control, in, &out);
    // A method without an out value leaves *result as it was. With one, a failed call leaves it
    // VT_EMPTY.
    if (retval && result) {
        VariantInit(result);
        if (SUCCEEDED(hr)) {
            result->vt = retval->vt;
            if (retval->vt == VT_I4)
                result->lVal = out.l;
            else if (retval->vt == VT_R8)
                result->dblVal = out.d;
            else
                result->bstrVal = out.b;
            if (retval->vt == VT_BSTR && !out.b) result->vt = VT_EMPTY;
        }
    } else if (retval && retval->vt == VT_BSTR) {
        // The caller wants no result, so nobody else would free the string the method returned.
        SysFreeString(out.b);
    }
    return hr;
}

// Returns null when memory runs out.
ITypeInfo* ov8_create_type_info(bool interface)
{
    return new (std::nothrow) type_info(interface);
}

std::string ov8_typelib_idl(void)
{
    char lib[37], itf[37], cls[37];
    guid_text(LIBID_ov8atlLib, lib);
    guid_text(IID_Iov8_control, itf);
    guid_text(CLSID_ov8_control, cls);
    std::string s;
    s += "[\n    uuid(" + std::string(lib) +
         "),\n    version(1.0),\n    lcid(0x409),\n    helpstring(\"" OV8_LIBRARY_HELP
         "\")\n]\nlibrary " OV8_LIBRARY_NAME "\n{\n    importlib(\"stdole2.tlb\");\n\n";
    s += "    [\n        object,\n        uuid(" + std::string(itf) +
         "),\n        dual,\n        nonextensible,\n        oleautomation,\n        "
         "helpstring(\"" OV8_INTERFACE_HELP "\"),\n        pointer_default(unique)\n    ]\n    "
         "interface Iov8_control : IDispatch\n    {\n";
    // Row 3, for example, prints as [id(3), helpstring("method Rewind")] HRESULT Rewind([in] long
    // speed);
    for (int i = 0; i < ov8_method_count; i++) {
        const ov8_method& m = ov8_methods[i];
        s += "        [id(" + std::to_string(m.id) + "), helpstring(\"" + ov8_method_help(m) +
             "\")] HRESULT " + m.name + "(";
        for (int k = 0; k < m.n_params; k++) {
            const ov8_param& p = m.params[k];
            if (k) s += ", ";
            s += (p.flags & PARAMFLAG_FOUT) ? "[out, retval] " : "[in] ";
            s += idl_type(p);
            s += " ";
            s += p.name;
        }
        s += ");\n";
    }
    s += "    };\n\n    [\n        uuid(" + std::string(cls) +
         "),\n        helpstring(\"" OV8_CLASS_HELP "\")\n    ]\n    coclass " OV8_CLASS_NAME
         "\n    {\n        [default] interface Iov8_control;\n    };\n};\n";
    return s;
}
