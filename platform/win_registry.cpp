// Registry keys as folders and values as files; see win_registry.h.
#include "platform/win_registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// What an HKEY from open or create points to, owned by the caller until RegCloseKey. The two
// predefined roots are not such objects, so root_index must be asked before a key is dereferenced.
struct win_reg_key {
    int root;         // 0 classes root, 1 local machine
    std::string path; // encoded folders below the root, joined by '/'
};

namespace {

// Numbers the temporary files so that threads of one process do not share a name.
std::atomic<unsigned> g_temp_counter{0};

int root_index(HKEY key)
{
    if (key == HKEY_CLASSES_ROOT) return 0;
    if (key == HKEY_LOCAL_MACHINE) return 1;
    return -1;
}

const char* root_folder(int root)
{
    return root == 0 ? "HKEY_CLASSES_ROOT" : "HKEY_LOCAL_MACHINE";
}

// Names are kept in lower case so that lookups ignore case; bytes a file name cannot hold
// (and a leading dot) are written as %XX.
std::string encode_name(const char* name, size_t n)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        // The percent sign is not plain, so it becomes %25 and decoding stays unambiguous. Slashes
        // are encoded too, so a name remains a single file name: ".x/Y" becomes "%2Ex%2Fy".
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                     c == ' ' || c == '{' || c == '}' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Undoes the %XX parts only. The lower case stays, so enumerated names come back in lower case
// whatever the caller wrote.
std::string decode_name(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Appends the '\'-separated subkey to base as key folders ("k_" + name); empty parts are
// skipped.
std::string join_subkey(const std::string& base, const char* subkey)
{
    std::string out = base;
    if (!subkey) return out;
    const char* p = subkey;
    // With an empty base, "CLSID\{AB}" becomes "k_clsid/k_{ab}". Skipping empty parts makes
    // doubled, leading and trailing backslashes harmless to the result.
    while (*p) {
        const char* end = std::strchr(p, '\\');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n > 0) {
            if (!out.empty()) out += '/';
            out += "k_" + encode_name(p, n);
        }
        p += n;
        if (*p == '\\') p++;
    }
    return out;
}

fs::path folder_of(int root, const std::string& rel)
{
    // The root folder is worked out from the environment on each call, so changing those variables
    // also redirects keys that are already open.
    fs::path p = fs::path(win_registry_root_dir()) / root_folder(root);
    if (!rel.empty()) p /= rel;
    return p;
}

// Resolves (key, subkey) to a root and a relative path; false for a bad key.
bool resolve(HKEY key, const char* subkey, int* root, std::string* rel)
{
    // The predefined roots are tested first because they must not be dereferenced. A null or empty
    // subkey resolves to the key itself.
    int r = root_index(key);
    if (r >= 0) {
        *root = r;
        *rel = join_subkey("", subkey);
        return true;
    }
    if (!key) return false;
    *root = key->root;
    *rel = join_subkey(key->path, subkey);
    return true;
}

// The default value, named by null or "", is the file "v_". Callers must refuse a null key first:
// resolve's result is not checked here, and its failure would leave the classes root as the
// folder.
fs::path value_file(HKEY key, const char* name)
{
    int root = 0;
    std::string rel;
    resolve(key, nullptr, &root, &rel);
    std::string n = name ? encode_name(name, std::strlen(name)) : std::string();
    return folder_of(root, rel) / ("v_" + n);
}

bool key_exists(int root, const std::string& rel)
{
    // With the error code an unreadable path counts as missing instead of throwing.
    std::error_code ec;
    return fs::is_directory(folder_of(root, rel), ec);
}

LONG new_key(int root, const std::string& rel, HKEY* out)
{
    win_reg_key* k = new (std::nothrow) win_reg_key;
    if (!k) return ERROR_OUTOFMEMORY;
    k->root = root;
    k->path = rel;
    *out = k;
    return ERROR_SUCCESS;
}

bool read_file(const fs::path& p, std::vector<unsigned char>* out)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A value file starts with four bytes of type, so anything shorter is treated as no value.
    return out->size() >= 4;
}

} // namespace

std::string win_registry_root_dir(void)
{
    const char* dir = std::getenv("OV_REGISTRY_DIR");
    // A variable that is set but empty counts as unset, here and for the two below.
    if (dir && *dir) return dir;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return std::string(config) + "/orvana-registry";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.config/orvana-registry";
}

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD, REGSAM, HKEY* out)
{
    int root = 0;
    std::string rel;
    if (!out || !resolve(key, subkey, &root, &rel)) return ERROR_INVALID_HANDLE;
    *out = nullptr;
    if (!key_exists(root, rel)) {
        // A root's own folder appears with its first key; the root itself always exists.
        if (!rel.empty()) return ERROR_FILE_NOT_FOUND;
    }
    // Each open makes a handle of its own, even for the same key, and each needs its own
    // RegCloseKey.
    return new_key(root, rel, out);
}

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD, char*, DWORD, REGSAM, void*, HKEY* out,
                     DWORD* disposition)
{
    int root = 0;
    std::string rel;
    if (!out || !resolve(key, subkey, &root, &rel)) return ERROR_INVALID_HANDLE;
    *out = nullptr;
    // Looked up before the folders are made, since afterwards the disposition could not be told.
    // Missing parent keys are created along with the key.
    bool existed = key_exists(root, rel);
    if (!existed) {
        std::error_code ec;
        fs::create_directories(folder_of(root, rel), ec);
        if (ec) return ERROR_ACCESS_DENIED;
    }
    if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    return new_key(root, rel, out);
}

LONG RegCloseKey(HKEY key)
{
    // The roots were never allocated, so closing one succeeds and must not reach the delete.
    if (root_index(key) >= 0) return ERROR_SUCCESS;
    if (!key) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size)
{
    if (!key) return ERROR_INVALID_HANDLE;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    std::vector<unsigned char> bytes;
    if (!read_file(value_file(key, name), &bytes)) return ERROR_FILE_NOT_FOUND;
    // The type is stored lowest byte first, whatever the machine's byte order: bytes 1, 0, 0, 0
    // give 1. The data follows from the fifth byte.
    DWORD t =
        DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
    DWORD n = static_cast<DWORD>(bytes.size() - 4);
    if (type) *type = t;
    if (!size) return ERROR_SUCCESS;
    // With no buffer the caller learns the size needed. The type has been set by now, and it is
    // also set when the buffer proves too small.
    if (!data) {
        *size = n;
        return ERROR_SUCCESS;
    }
    if (*size < n) {
        *size = n;
        return ERROR_MORE_DATA;
    }
    if (n) std::memcpy(data, bytes.data() + 4, n);
    // Text stored without an ending zero gets one if there is room, and the zero is not counted.
    // For "abc" in a 4-byte buffer data[3] becomes 0 and *size 3; a 3-byte buffer gets no zero.
    if (t == REG_SZ && (n == 0 || data[n - 1] != 0) && *size > n) data[n] = 0;
    *size = n;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size)
{
    if (!key) return ERROR_INVALID_HANDLE;
    if (!data && size) return ERROR_INVALID_PARAMETER;
    int root = 0;
    std::string rel;
    resolve(key, nullptr, &root, &rel);
    std::error_code ec;
    // Made again because the key may have been deleted since it was opened, and a root may have no
    // folder yet. A failure here shows up when the temporary file cannot be opened.
    fs::create_directories(folder_of(root, rel), ec);
    fs::path target = value_file(key, name);
    // The value is written beside its target so that the rename stays within one file system. The
    // process id and counter keep writers apart, and without a "v_" prefix enumeration passes the
    // file over.
    fs::path temp = target.parent_path() / (".tmp" + std::to_string(getpid()) + "_" +
                                            std::to_string(g_temp_counter.fetch_add(1)));
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return ERROR_ACCESS_DENIED;
    unsigned char head[4] = {
        static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
        static_cast<unsigned char>(type >> 16), static_cast<unsigned char>(type >> 24)};
    bool ok =
        std::fwrite(head, 1, 4, f) == 4 && (size == 0 || std::fwrite(data, 1, size, f) == size);
    // Each step runs even after a failure because ok comes last, so the file is closed in every
    // case. The data is synced before the rename so that the new name does not get to disk ahead
    // of its contents.
    ok = (std::fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    // rename replaces an existing value in one step: a reader finds the old bytes or the new ones,
    // never a half-written file.
    if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
        std::remove(temp.c_str());
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY key, const char* name)
{
    if (!key) return ERROR_INVALID_HANDLE;
    std::error_code ec;
    return fs::remove(value_file(key, name), ec) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG RegDeleteTreeA(HKEY key, const char* subkey)
{
    int root = 0;
    std::string rel;
    if (!resolve(key, subkey, &root, &rel)) return ERROR_INVALID_HANDLE;
    if (!key_exists(root, rel)) return ERROR_FILE_NOT_FOUND;
    std::error_code ec;
    fs::path folder = folder_of(root, rel);
    // A named subkey goes together with its folder. Without a name the key itself stays and only
    // its values and subkeys are deleted, so the handle remains usable.
    if (subkey && *subkey) {
        fs::remove_all(folder, ec);
    } else {
        for (const auto& entry : fs::directory_iterator(folder, ec))
            fs::remove_all(entry.path(), ec);
    }
    return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY key, const char* subkey)
{
    int root = 0;
    std::string rel;
    // A name is required, so a key cannot be deleted through its own handle.
    if (!resolve(key, subkey, &root, &rel) || !subkey || !*subkey) return ERROR_INVALID_PARAMETER;
    if (!key_exists(root, rel)) return ERROR_FILE_NOT_FOUND;
    std::error_code ec;
    fs::path folder = folder_of(root, rel);
    // Subkeys are the folders inside a key, so one folder is enough to refuse. Values are plain
    // files and go with the key.
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_directory()) return ERROR_ACCESS_DENIED;
    fs::remove_all(folder, ec);
    return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

namespace {

// The index-th name (in name order) of the key's subkeys (keys true) or values into name;
// ERROR_NO_MORE_ITEMS past the last.
LONG enum_name(HKEY key, DWORD index, bool keys, char* name, DWORD* name_size)
{
    int root = 0;
    std::string rel;
    if (!name || !name_size || !resolve(key, nullptr, &root, &rel)) return ERROR_INVALID_PARAMETER;
    // The list is read anew on each call, so an index is stable only while the key is unchanged.
    // Deleting entries while counting upwards skips some; delete at index 0 until none is left.
    std::vector<std::string> names;
    std::error_code ec;
    // The prefixes keep the two kinds apart, so a subkey and a value may share a name.
    const char* prefix = keys ? "k_" : "v_";
    for (const auto& entry : fs::directory_iterator(folder_of(root, rel), ec)) {
        std::string file = entry.path().filename().string();
        if ((keys ? entry.is_directory() : entry.is_regular_file()) && file.rfind(prefix, 0) == 0)
            names.push_back(decode_name(file.substr(2)));
    }
    // Folder iteration has no fixed order, and without the sort an index could mean different
    // names on different calls.
    std::sort(names.begin(), names.end());
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& n = names[index];
    // On input the size counts the ending zero, on success it does not: "clsid" needs at least 6
    // and returns 5. When it is too small, *name_size receives the 6.
    if (*name_size < n.size() + 1) {
        *name_size = static_cast<DWORD>(n.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, n.c_str(), n.size() + 1);
    *name_size = static_cast<DWORD>(n.size());
    return ERROR_SUCCESS;
}

} // namespace

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, char*, DWORD*,
                   void*)
{
    return enum_name(key, index, true, name, name_size);
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, DWORD* type,
                   BYTE* data, DWORD* data_size)
{
    LONG rv = enum_name(key, index, false, name, name_size);
    // The decoded name encodes back to the same file name, so it can be used for the lookup; the
    // default value is listed as "" and found again as "v_". If the data does not fit, name is
    // already filled when ERROR_MORE_DATA comes back.
    return rv != ERROR_SUCCESS ? rv : RegQueryValueExA(key, name, nullptr, type, data, data_size);
}
