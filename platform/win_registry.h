// The registry in the shape the engine was designed on: keys under a predefined root,
// opened, created and closed through an HKEY, holding named values of a type.
//
// Underneath it is a small file tree under the folder that OV_REGISTRY_DIR names (by
// default "orvana-registry" in the user's configuration folder): one folder per root and
// per key, one file per value. Key and value names are case-insensitive and keys are
// separated by '\'. Every value is written to a temporary file that is then renamed over
// the old one, so a crash never leaves a half-written value. Tests point OV_REGISTRY_DIR
// at a temporary folder; win_registry_root_dir() says which folder is in use.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_thread.h"

struct win_reg_key;
typedef win_reg_key* HKEY;
typedef uint8_t BYTE;
typedef uint32_t REGSAM;

// The two roots the engine uses.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

// Access rights are recorded only: every key can be read and written.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2u
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5u
#endif
#ifndef ERROR_OUTOFMEMORY
#define ERROR_OUTOFMEMORY 14u
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234u
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259u
#endif
#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183u
#endif

// Every call returns ERROR_SUCCESS or an error value; none sets GetLastError.

// Opens an existing key (subkey NULL or "" opens key itself again). ERROR_FILE_NOT_FOUND
// when it does not exist.
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM sam, HKEY* out);
// Opens the key, creating it and every missing key above it; *disposition (may be NULL)
// tells which happened.
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* key_class, DWORD options,
                     REGSAM sam, void* security, HKEY* out, DWORD* disposition);
// Closes a key opened or created above; the roots need no closing.
LONG RegCloseKey(HKEY key);

// Reads a value (name NULL or "" is the key's default value). type and data may be NULL.
// With data NULL, *size receives the size the value needs; with data given and *size too
// small, ERROR_MORE_DATA and *size the needed size. A REG_SZ written without its
// terminator is read back with one added when the buffer has room.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);
// Writes a value atomically.
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
LONG RegDeleteValueA(HKEY key, const char* name);
// Deletes the subkey with all its keys and values (subkey NULL: everything below key,
// key itself kept).
LONG RegDeleteTreeA(HKEY key, const char* subkey);
// Deletes a subkey that has no keys below it.
LONG RegDeleteKeyA(HKEY key, const char* subkey);
// The index-th subkey's name (lower case, as names are kept), in name order.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   char* key_class, DWORD* class_size, void* last_write);

// The index-th value's name (lower case; "" for the default value), in name order, with its
// type; data and data_size as RegQueryValueExA.
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* data_size);

// The folder the registry is kept in, as it is at this moment.
std::string win_registry_root_dir(void);
