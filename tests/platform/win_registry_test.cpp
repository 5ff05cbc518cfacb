// The registry layer over its file tree: keys and values found without regard to case,
// sizes and errors as the engine's callers test them, atomic writes and deletion of trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win_registrar.h"
#include "platform/win_registry.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty registry in a directory of its own, chosen through the environment, so
// tests neither see each other's keys nor depend on their order.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/ov_registry_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("OV_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("OV_REGISTRY_DIR");
        // The overload with an error code does not throw when the removal fails, so TearDown
        // finishes either way.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Stores text with its terminator counted in the size, as REG_SZ readers expect; a null or
    // empty name means the key's default value. An ASSERT failing in here ends this helper, not
    // the calling test.
    void set_sz(HKEY key, const char* name, const char* text)
    {
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 static_cast<DWORD>(std::strlen(text) + 1)),
                  ERROR_SUCCESS);
    }
    std::string dir_;
};

TEST_F(RegistryTest, KeysAndValuesIgnoreCaseAndReadBackWhole)
{
    EXPECT_EQ(win_registry_root_dir(), dir_);
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zel Technologies\\Orvana Client", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    // One call makes the keys in between as well; the disposition tells that the last one is new.
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    set_sz(key, "logDir", "/var/log/x");
    RegCloseKey(key);

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\ZEL TECHNOLOGIES\\orvana client", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // With no buffer the call reports just type and size: 10 characters of path and the terminator
    // make 11.
    ASSERT_EQ(RegQueryValueExA(key, "LOGDIR", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(size, DWORD(11));
    char small[4];
    DWORD small_size = sizeof(small);
    // A buffer of 4 bytes is refused, yet the size comes back as the 11 bytes needed, so a caller
    // can allocate and try again.
    EXPECT_EQ(RegQueryValueExA(key, "logDir", nullptr, &type, reinterpret_cast<BYTE*>(small),
                               &small_size),
              DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(small_size, DWORD(11));
    char buf[32];
    // The size is read as the buffer's capacity and overwritten with the length, so it must be set
    // anew before each query.
    size = sizeof(buf);
    ASSERT_EQ(RegQueryValueExA(key, "logDir", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buf, "/var/log/x");
    EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, &type, nullptr, &size),
              DWORD(ERROR_FILE_NOT_FOUND));
    RegCloseKey(key);

    // The other root is apart.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "SOFTWARE", 0, KEY_READ, &key),
              DWORD(ERROR_FILE_NOT_FOUND));
    // key still held the value of the handle closed above; null shows that a failed open clears
    // it.
    EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryTest, OverwriteIsAtomicAndLeavesNoTemporaryFile)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "a\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // A null name and an empty one both mean the default value, so the second call overwrites the
    // first and "second" is read back.
    set_sz(key, nullptr, "first value");
    set_sz(key, "", "second");
    const DWORD number = 0x01020304;
    ASSERT_EQ(RegSetValueExA(key, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_SUCCESS);
    char buf[32];
    DWORD type = 0, size = sizeof(buf);
    ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buf, "second");
    DWORD back = 0;
    size = 4;
    ASSERT_EQ(RegQueryValueExA(key, "N", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(back, number);
    // Walks the whole tree, not just this key's directory, so a temporary file left anywhere in it
    // is found.
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    RegCloseKey(key);
}

TEST_F(RegistryTest, NamesWithSeparatorsAndDotsStayInsideTheirKey)
{
    HKEY key = nullptr;
    // Only the backslash separates keys, so this path is a key named ".." with a key named "x/y"
    // below it. Taken as file names, the first would climb out of the tree and the second would
    // split in two.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "..\\x/y", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    set_sz(key, "../v", "t");
    RegCloseKey(key);
    // No path on disk may contain the dots, so such names must be stored in another spelling. The
    // open and the enumeration below show that callers still get them back as they wrote them.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        std::string rel = fs::relative(entry.path(), dir_).string();
        EXPECT_EQ(rel.find(".."), std::string::npos) << rel;
    }
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "..", 0, KEY_READ, &key), ERROR_SUCCESS);
    char name[32];
    DWORD size = sizeof(name);
    ASSERT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "x/y");
    // The enumeration replaced the size with the name's length, so the capacity is put back before
    // the next call. Index 1 is past the single subkey and ends the list.
    size = sizeof(name);
    EXPECT_EQ(RegEnumKeyExA(key, 1, name, &size, nullptr, nullptr, nullptr, nullptr),
              DWORD(ERROR_NO_MORE_ITEMS));
    RegCloseKey(key);
}

TEST_F(RegistryTest, DeleteTreeAndKeyAndValue)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{1}\\InprocServer32", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    set_sz(key, nullptr, "/lib/x.so");
    RegCloseKey(key);
    // The parent stays open throughout: the deletions name their target relative to this handle,
    // and it must remain usable after its children are gone.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // A key with keys below it is only removed as a tree.
    EXPECT_EQ(RegDeleteKeyA(key, "{1}"), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegDeleteTreeA(key, "{1}"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExA(key, "{1}", 0, KEY_READ, &gone), DWORD(ERROR_FILE_NOT_FOUND));
    // Deleting a tree that is already gone is reported as not found, not passed over as success.
    EXPECT_EQ(RegDeleteTreeA(key, "{1}"), DWORD(ERROR_FILE_NOT_FOUND));
    // Values and keys are deleted without regard to case too: "v" goes by "V" here, and "leaf" by
    // "LEAF" below.
    set_sz(key, "v", "x");
    EXPECT_EQ(RegDeleteValueA(key, "V"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "v"), DWORD(ERROR_FILE_NOT_FOUND));
    HKEY leaf = nullptr;
    ASSERT_EQ(RegCreateKeyExA(key, "leaf", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &leaf, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(leaf);
    EXPECT_EQ(RegDeleteKeyA(key, "LEAF"), ERROR_SUCCESS);
    RegCloseKey(key);
    // Emptying a key does not remove it: CLSID itself is still there.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(RegistryTest, BadHandlesAndArgumentsAreErrors)
{
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(nullptr, "x", 0, KEY_READ, &key), DWORD(ERROR_INVALID_HANDLE));
    // A null place for the result is answered with the same error as a null parent key.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "x", 0, KEY_READ, nullptr),
              DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegSetValueExA(nullptr, "x", 0, REG_SZ, nullptr, 0), DWORD(ERROR_INVALID_HANDLE));
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(nullptr, "x", nullptr, nullptr, nullptr, &size),
              DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegCloseKey(nullptr), DWORD(ERROR_INVALID_HANDLE));
    // A predefined root may be closed like any other key, so callers need not tell the two apart;
    // null is an error.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

// The default value of a key below the classes root, or "<none>".
std::string default_of(const char* subkey)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<none>";
    char buf[256];
    // One byte is held back so that the terminator written at buf[size] fits even when the value
    // fills the other 255.
    DWORD size = sizeof(buf) - 1, type = 0;
    LONG rv = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rv != ERROR_SUCCESS) return "";
    buf[size] = 0;
    return buf;
}

TEST_F(RegistryTest, RegistrarWritesAndRemovesAScript)
{
    // Names in braces nest as keys, "val" marks a named value instead of a key, and %NAME% is
    // replaced in key names and texts alike. NoRemove and ForceRemove decide what happens to a key
    // that exists or is to go.
    const char* script = R"(HKCR
{
    NoRemove Top
    {
        ForceRemove '%NAME%' = s 'value of %NAME%'
        {
            val Named = s 'Apartment'
            Sub = s '%NAME%, 102'
            Empty
        }
        Kept = s 'x'
    }
})";
    // Put there before the script runs, so that ForceRemove has an old subkey to clear away.
    HKEY stale = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Top\\{A-B}\\Stale", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &stale, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(stale);
    // The last argument chooses the direction: true writes the script's keys, false removes them.
    // With NAME given as {A-B}, '%NAME%, 102' becomes "{A-B}, 102".
    ASSERT_EQ(win_registrar_run(script, {{"NAME", "{A-B}"}}, true), 0);
    EXPECT_EQ(default_of("Top\\{A-B}"), "value of {A-B}");
    EXPECT_EQ(default_of("Top\\{A-B}\\Sub"), "{A-B}, 102");
    EXPECT_EQ(default_of("Top\\{A-B}\\Empty"), "");
    EXPECT_EQ(default_of("Top\\{A-B}\\Stale"), "<none>"); // ForceRemove wrote the key anew
    EXPECT_EQ(default_of("Top\\Kept"), "x");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Top\\{A-B}", 0, KEY_READ, &key), ERROR_SUCCESS);
    char buf[32];
    DWORD size = sizeof(buf);
    // Named was declared with val, so it is read as a value of {A-B}, not as a key below it.
    ASSERT_EQ(RegQueryValueExA(key, "named", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buf, "Apartment");
    RegCloseKey(key);

    // Kept carries no keyword and is removed like the others; Top alone is marked NoRemove, so it
    // stays, with no default value.
    ASSERT_EQ(win_registrar_run(script, {{"NAME", "{A-B}"}}, false), 0);
    EXPECT_EQ(default_of("Top"), ""); // NoRemove: kept, its keys gone
    EXPECT_EQ(default_of("Top\\{A-B}"), "<none>");
    EXPECT_EQ(default_of("Top\\Kept"), "<none>");
}

TEST_F(RegistryTest, RegistrarRefusesScriptsThatDoNotParse)
{
    // In turn: empty, an unknown root, a quote left open, a closing brace missing, a value of type
    // d, a val directly below the root, and text after the end.
    const char* bad[] = {
        "",
        "HKXX { A }",
        "HKCR { A = s 'unterminated }",
        "HKCR { A { B }",
        "HKCR { A = d '1' }",
        "HKCR { val X = s 'y' }",
        "HKCR { A } trailing",
    };
    for (const char* script : bad) {
        EXPECT_EQ(win_registrar_run(script, {}, true), -1) << script;
    }
    EXPECT_EQ(win_registrar_run(nullptr, {}, true), -1);
    // Nothing was written by any of them.
    HKEY key = nullptr;
    // Several of the scripts name A before their fault, so a key A here would mean that writing
    // began before the whole text had parsed.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A", 0, KEY_READ, &key),
              DWORD(ERROR_FILE_NOT_FOUND));
}

} // namespace
