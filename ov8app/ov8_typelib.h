// The control's type library as one constant table: the library, the coclass and every
// method of Iov8_control with its DISPID, name, help text and parameters. Invoke,
// GetIDsOfNames (without regard to case), the type descriptions and the IDL listing are
// all read from it.
#pragma once

#include <string>

#include "ov8app/ov8_control.h"

enum ov8_param_flags : uint16_t {
    OV8_IN = PARAMFLAG_FIN,
    OV8_OUT_RETVAL = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL
};

struct ov8_param {
    const char* name;
    VARTYPE vt; // VT_I4 (long), VT_BSTR or VT_R8 (double); an out parameter points to one
    uint16_t flags;
};

// One argument or result of a call.
struct ov8_value {
    int32_t l;
    BSTR b;
    double d;
};

struct ov8_method {
    DISPID id;
    const char* name;
    int n_params;
    ov8_param params[5];
    HRESULT (*call)(Iov8_control* control, const ov8_value* in, ov8_value* out);
};

extern const ov8_method ov8_methods[];
extern const int ov8_method_count;

#define OV8_LIBRARY_NAME "ov8atlLib"
#define OV8_LIBRARY_HELP "ov8atl 1.0 Type Library"
#define OV8_INTERFACE_HELP "Iov8_control Interface"
#define OV8_CLASS_NAME "ov8_control"
#define OV8_CLASS_HELP "ov8_control Class"

const ov8_method* ov8_find_method(DISPID id);
// The method whose name equals name without regard to case, or NULL.
const ov8_method* ov8_find_method_by_name(const char* name);
// "method " and the method's name.
std::string ov8_method_help(const ov8_method& m);

// Calls the method id on control with the arguments of params (last argument first), as
// IDispatch::Invoke does: DISP_E_MEMBERNOTFOUND, DISP_E_NONAMEDARGS, DISP_E_BADPARAMCOUNT,
// DISP_E_TYPEMISMATCH (*arg_err the argument's index) or the method's own result, with an
// out value in *result.
HRESULT ov8_invoke(Iov8_control* control, DISPID id, WORD flags, DISPPARAMS* params,
                   VARIANT* result, UINT* arg_err);
HRESULT ov8_get_ids_of_names(OLECHAR** names, UINT count, DISPID* ids);

// A type description of the interface (interface true) or of the coclass; one reference.
ITypeInfo* ov8_create_type_info(bool interface);

// The whole type library as IDL text.
std::string ov8_typelib_idl(void);
