// Calling a control by name through IDispatch, as a page script does: the name to a DISPID,
// the arguments (given first to last) into DISPPARAMS (last first), the result back.
#pragma once

#include <string>
#include <vector>

#include "platform/win_com.h"

struct disp_arg {
    VARIANT v;
    static disp_arg l(int32_t value)
    {
        disp_arg a;
        VariantInit(&a.v);
        a.v.vt = VT_I4;
        a.v.lVal = value;
        return a;
    }
    static disp_arg s(const std::string& text)
    {
        disp_arg a;
        VariantInit(&a.v);
        a.v.vt = VT_BSTR;
        a.v.bstrVal = win_com_bstr_from_utf8(text.c_str());
        return a;
    }
};

inline std::string utf8_of_bstr(BSTR s)
{
    if (!s) return "";
    std::string out(SysStringLen(s) * 3 + 1, '\0');
    int n = WideCharToMultiByte(CP_ACP, 0, s, static_cast<int>(SysStringLen(s)), out.data(),
                                static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

struct disp_result {
    HRESULT hr = E_FAIL;
    VARIANT v{};
    UINT arg_err = 0xFFFFFFFFu;
    int32_t l() const { return v.vt == VT_I4 ? v.lVal : -12345; }
    double d() const { return v.vt == VT_R8 ? v.dblVal : -12345.0; }
    std::string s() const { return v.vt == VT_BSTR ? utf8_of_bstr(v.bstrVal) : "<not a text>"; }
};

// Calls name with args; frees the arguments' texts and keeps the result's text in a
// string.
inline disp_result call_by_name(IDispatch* d, const char* name, std::vector<disp_arg> args = {})
{
    disp_result r;
    std::vector<VARIANT> in;
    for (const disp_arg& a : args) in.push_back(a.v);
    r.hr =
        win_com_invoke_by_name(d, name, in.data(), static_cast<UINT>(in.size()), &r.v, &r.arg_err);
    for (disp_arg& a : args) VariantClear(&a.v);
    return r;
}

// The text result of a call, freeing it.
inline std::string text_of(IDispatch* d, const char* name)
{
    disp_result r = call_by_name(d, name);
    std::string s = SUCCEEDED(r.hr) ? r.s() : "<failed>";
    VariantClear(&r.v);
    return s;
}

inline int32_t long_of(IDispatch* d, const char* name)
{
    disp_result r = call_by_name(d, name);
    return SUCCEEDED(r.hr) ? r.l() : -99999;
}
