// The control module's exports and its registration: the script of the class keys (with
// %MODULE%, %CLSID% and %LIBID% replaced when it runs) and the type library's keys.
#pragma once

#include <string>

#include "platform/win_com.h"

extern "C" {
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
HRESULT DllCanUnloadNow(void);
HRESULT DllRegisterServer(void);
HRESULT DllUnregisterServer(void);
}

extern const char ov8_registry_script[];

// The full path of the file this module was loaded from.
std::string ov8_module_path(void);
// Writes (register_keys true) or removes the class and type library keys for module. 0 or
// the registrar's error.
int ov8_register(const char* module, bool register_keys);
