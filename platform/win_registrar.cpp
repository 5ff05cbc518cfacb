// The registration-script reader and its two runs; see win_registrar.h.
#include "platform/win_registrar.h"

#include <cctype>
#include <cstring>

#include "platform/win_registry.h"

namespace {

// One key of the script with its values and subkeys. The parser builds the whole tree before the
// registry is touched.
struct reg_node {
    std::string name;
    bool force_remove = false;
    bool no_remove = false;
    // Tells a default of '' from no default at all: the empty text is still written.
    bool has_default = false;
    std::string default_value;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<reg_node> children;
};

// Key names holding braces (GUIDs) are written quoted, so '{' and '}' always open and
// close a key's body.
class parser {
public:
    explicit parser(const std::string& text) : s_(text) {}

    // Succeeds only when the whole text is one root with its body and nothing but white space
    // after it. Values directly under the root are refused. *keys may already be filled when the
    // trailing check fails, so use it only on true.
    bool root(HKEY* key, std::vector<reg_node>* keys)
    {
        std::string name;
        if (!word(&name)) return false;
        if (name == "HKCR" || name == "HKEY_CLASSES_ROOT")
            *key = HKEY_CLASSES_ROOT;
        else if (name == "HKLM" || name == "HKEY_LOCAL_MACHINE")
            *key = HKEY_LOCAL_MACHINE;
        else
            return false;
        reg_node top;
        if (!body(&top) || !top.values.empty()) return false;
        *keys = std::move(top.children);
        skip();
        return i_ == s_.size();
    }

private:
    void skip()
    {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) i_++;
    }
    // Skips white space, then consumes c only if it is next; at() looks without consuming.
    bool take(char c)
    {
        skip();
        if (i_ < s_.size() && s_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    bool at(char c)
    {
        skip();
        return i_ < s_.size() && s_[i_] == c;
    }
    // A bare word or a quoted text.
    bool word(std::string* out)
    {
        skip();
        out->clear();
        // Quoted text runs to the next quote with no escapes, so it cannot hold a quote itself. An
        // empty name fails, quoted or bare.
        if (i_ < s_.size() && s_[i_] == '\'') {
            size_t end = s_.find('\'', i_ + 1);
            if (end == std::string::npos) return false;
            *out = s_.substr(i_ + 1, end - i_ - 1);
            i_ = end + 1;
            return !out->empty();
        }
        while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) &&
               s_[i_] != '=' && s_[i_] != '{' && s_[i_] != '}' && s_[i_] != '\'')
            *out += s_[i_++];
        return !out->empty();
    }
    bool string_value(std::string* out)
    {
        std::string kind;
        // Only the string kind s is accepted. The text is cut out here and not by word(), which
        // would refuse the valid empty value ''.
        if (!take('=') || !word(&kind) || kind != "s" || !at('\'')) return false;
        size_t end = s_.find('\'', i_ + 1);
        if (end == std::string::npos) return false;
        *out = s_.substr(i_ + 1, end - i_ - 1);
        i_ = end + 1;
        return true;
    }
    // '{' then named values and keys, then '}'.
    bool body(reg_node* node)
    {
        if (!take('{')) return false;
        while (!take('}')) {
            // The counter is shared by all nested bodies and never goes down, so it limits the
            // script to 10000 entries in total, and with that the recursion too.
            if (i_ >= s_.size() || ++depth_guard_ > 10000) return false;
            std::string w;
            if (!word(&w)) return false;
            // word() drops quotes, so a key named val cannot be written even in quotes.
            if (w == "val") {
                std::string name, value;
                if (!word(&name) || !string_value(&value)) return false;
                node->values.emplace_back(name, value);
                continue;
            }
            reg_node child;
            // At most one flag is read: the word after it is the key's name, whatever it is.
            if (w == "ForceRemove" || w == "NoRemove") {
                child.force_remove = w == "ForceRemove";
                child.no_remove = w == "NoRemove";
                if (!word(&w)) return false;
            }
            child.name = w;
            if (at('=')) {
                if (!string_value(&child.default_value)) return false;
                child.has_default = true;
            }
            if (at('{') && !body(&child)) return false;
            node->children.push_back(std::move(child));
        }
        return true;
    }

    // Held by reference, so the text must outlive the parser.
    const std::string& s_;
    size_t i_ = 0;
    int depth_guard_ = 0;
};

bool set_string(HKEY key, const char* name, const std::string& value)
{
    // The size counts the ending zero: 'Apartment' has 9 characters and is stored as 10 bytes.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

bool write_node(HKEY parent, const reg_node& node)
{
    // The result is ignored because the key may not exist yet, as on a first registration.
    if (node.force_remove) RegDeleteTreeA(parent, node.name.c_str());
    HKEY key = nullptr;
    if (RegCreateKeyExA(parent, node.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    // ok stands after the call, here and below, so one failed write is remembered but does not
    // stop the remaining ones.
    if (node.has_default) ok = set_string(key, nullptr, node.default_value) && ok;
    for (const auto& v : node.values) ok = set_string(key, v.first.c_str(), v.second) && ok;
    for (const reg_node& c : node.children) ok = write_node(key, c) && ok;
    RegCloseKey(key);
    return ok;
}

// Without NoRemove the key goes with its whole tree, including subkeys the script does not name.
// With it the key and its values stay, and only the children listed in the script are visited.
// Missing keys and failures are passed over.
void remove_node(HKEY parent, const reg_node& node)
{
    if (!node.no_remove) {
        RegDeleteTreeA(parent, node.name.c_str());
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, node.name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    for (const reg_node& c : node.children) remove_node(key, c);
    RegCloseKey(key);
}

} // namespace

int win_registrar_run(const char* script, const win_registrar_replacements& replacements,
                      bool register_keys)
{
    if (!script) return -1;
    std::string text = script;
    for (const auto& r : replacements) {
        std::string from = "%" + r.first + "%";
        // The search goes on after the inserted text, so a replacement that contains its own
        // %NAME% does not loop forever. Table entries apply in order, so a later one also acts on
        // text an earlier one put in.
        for (size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + r.second.size()))
            text.replace(at, from.size(), r.second);
    }
    HKEY root = nullptr;
    std::vector<reg_node> keys;
    parser p(text);
    // Parsing finishes before the first registry change, so a script with a syntax error changes
    // nothing.
    if (!p.root(&root, &keys)) return -1;
    bool ok = true;
    for (const reg_node& k : keys) {
        if (register_keys)
            ok = write_node(root, k) && ok;
        else
            remove_node(root, k);
    }
    return ok ? 0 : -2;
}
