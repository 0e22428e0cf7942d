// The registrar: a script is read whole into a tree first (so a script that
// does not parse writes nothing), then run against the registry.

#include "com/registrar.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "registry_edit.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace com {
namespace {

// Turns a registrar script into registry changes in three stages. The text is split into tokens
// with placeholders already replaced, the parser builds a tree of roots and items from them, and
// add or remove walks that tree recursively. Both directions use the same tree; the mode of an
// item decides what each direction does with its key. The registry is first touched after the
// whole script has parsed and been checked, but a registry error midway stops the run without
// undoing earlier changes.
struct Token {
    std::u16string text;
    // Kept because quoting changes meaning: a quoted '{' or 'val' is plain text, an unquoted one
    // is syntax.
    bool quoted = false;
};

// What the word before a key asks for. plain creates the key and later removes it if it is empty;
// force_remove clears the whole subtree both ways; no_remove keeps the key when unregistering;
// remove deletes it when registering and does nothing when unregistering.
enum class Mode { plain, force_remove, no_remove, remove };

struct Value {
    DWORD type = REG_NONE;  // REG_NONE: no value given
    std::u16string text;
    DWORD number = 0;
};

// One line of a script with what is nested in it. For a key, value is its default value and may be
// absent; for a `val` line, value holds the data, and mode and children stay at their defaults.
struct Item {
    bool is_value = false;  // a `val` line, else a key
    Mode mode = Mode::plain;
    std::u16string name;
    Value value;
    std::vector<Item> children;
};

struct Root {
    HKEY key;
    std::vector<Item> items;
};

bool is_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Replaces %NAME% (and %%) in one token; false for an unknown or open name.
bool replace(std::u16string& text, std::span<const Replacement> replacements) {
    // The result is built apart from the input, so a % inside a replacement value is not scanned
    // again.
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%') {
            out += text[i];
            continue;
        }
        const std::size_t end = text.find(u'%', i + 1);
        if (end == std::u16string::npos) return false;
        const std::u16string_view name(text.data() + i + 1, end - i - 1);
        // Two adjacent percent signs enclose an empty name and stand for one literal %.
        if (name.empty()) {
            out += u'%';
        } else {
            const Replacement* found = nullptr;
            // The search does not stop at a match, so when a name occurs twice the later entry
            // wins.
            for (const Replacement& r : replacements)
                if (win32::equals_ignore_case(r.first, name)) found = &r;
            if (!found) return false;
            out += found->second;
        }
        // Moves to the closing %; the loop's own increment then steps past it.
        i = end;
    }
    text = std::move(out);
    return true;
}

// Splits at white space, so unquoted braces and = need space around them to be tokens of their
// own. A quote opens a quoted token at the start of a token; further in it is an ordinary
// character.
bool tokenize(std::u16string_view script, std::span<const Replacement> replacements,
              std::vector<Token>& tokens) {
    std::size_t i = 0;
    while (i < script.size()) {
        if (is_space(script[i])) {
            ++i;
            continue;
        }
        Token token;
        if (script[i] == u'\'') {
            token.quoted = true;
            for (++i;; ++i) {
                if (i >= script.size()) return false;  // unterminated
                if (script[i] != u'\'') {
                    token.text += script[i];
                } else if (i + 1 < script.size() && script[i + 1] == u'\'') {
                    // A doubled quote inside a quoted token is one quote: 'it''s' gives it's.
                    token.text += u'\'';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            }
        } else {
            while (i < script.size() && !is_space(script[i])) token.text += script[i++];
        }
        // Replacing after the split keeps a value with spaces, quotes or braces within one token,
        // so it cannot change how the script is cut up.
        if (!replace(token.text, replacements)) return false;
        tokens.push_back(std::move(token));
    }
    return true;
}

// Recursive descent over the token list. Methods consume tokens by moving position_ and return
// false at the first mismatch, which ends the whole parse; there is no backtracking.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    bool script(std::vector<Root>& roots) {
        while (position_ < tokens_.size()) {
            Root root{};
            if (!root_key(next().text, root.key) || !expect(u"{") || !items(root.items)) return false;
            roots.push_back(std::move(root));
        }
        return true;
    }

private:
    // Syntax words match without regard to case, and never when quoted.
    static bool keyword(const Token& token, std::u16string_view word) {
        return !token.quoted && win32::equals_ignore_case(token.text, word);
    }

    static bool root_key(std::u16string_view name, HKEY& key) {
        struct Name { std::u16string_view short_name, long_name; HKEY key; };
        static const Name names[] = {
            {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
            {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
            {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
            {u"HKU", u"HKEY_USERS", HKEY_USERS},
        };
        for (const Name& n : names) {
            if (win32::equals_ignore_case(name, n.short_name) || win32::equals_ignore_case(name, n.long_name)) {
                key = n.key;
                return true;
            }
        }
        return false;
    }

    bool at_end() const { return position_ >= tokens_.size(); }
    const Token& peek() const { return tokens_[position_]; }
    // Past the end it yields an empty unquoted token, and the position stays put.
    Token next() { return at_end() ? Token{} : tokens_[position_++]; }
    bool expect(std::u16string_view word) { return !at_end() && keyword(next(), word); }
    bool peek_is(std::u16string_view word) const { return !at_end() && keyword(peek(), word); }

    // Items up to and including the closing brace.
    bool items(std::vector<Item>& out) {
        while (!at_end()) {
            if (peek_is(u"}")) {
                ++position_;
                return true;
            }
            Item item;
            // The recursion is between items and key: a key with braces calls items again for its
            // children.
            if (!(peek_is(u"val") ? value_line(item) : key(item))) return false;
            out.push_back(std::move(item));
        }
        return false;  // no closing brace
    }

    bool name(std::u16string& out) {
        if (at_end()) return false;
        const Token token = next();
        // Unquoted punctuation cannot be a name, which catches a missing name such as `NoRemove
        // {`. A quoted '=' is accepted.
        if (!token.quoted && (token.text == u"{" || token.text == u"}" || token.text == u"="))
            return false;
        out = token.text;
        return !out.empty();
    }

    bool value_line(Item& item) {
        ++position_;  // val
        item.is_value = true;
        return name(item.name) && expect(u"=") && value(item.value);
    }

    bool key(Item& item) {
        // Tested before the name is read, so a key that is really called Delete has to be quoted.
        if (peek_is(u"ForceRemove")) item.mode = Mode::force_remove;
        else if (peek_is(u"NoRemove")) item.mode = Mode::no_remove;
        else if (peek_is(u"Delete")) item.mode = Mode::remove;
        if (item.mode != Mode::plain) ++position_;
        if (!name(item.name)) return false;
        // The default value comes before the children, as in `Plain = s 'x' { ... }`; both parts
        // are optional.
        if (peek_is(u"=")) {
            ++position_;
            if (!value(item.value)) return false;
        }
        if (peek_is(u"{")) {
            ++position_;
            return items(item.children);
        }
        return true;
    }

    // Takes two tokens, a type and its data. The data token is taken as it comes, even an unquoted
    // brace.
    bool value(Value& out) {
        if (at_end()) return false;
        const Token type = next();
        if (at_end()) return false;
        const Token data = next();
        if (keyword(type, u"s")) {
            out.type = REG_SZ;
            out.text = data.text;
            return true;
        }
        if (keyword(type, u"d")) {
            out.type = REG_DWORD;
            return number(data.text, out.number);
        }
        return false;
    }

    static bool number(std::u16string_view text, DWORD& out) {
        const std::string narrow = win32::utf16_to_utf8(text);
        // strtoull would skip leading spaces and accept a sign, turning -1 into a huge number, so
        // these characters are refused first.
        if (narrow.empty() || narrow.find_first_of(" +-") != std::string::npos) return false;
        char* end = nullptr;
        errno = 0;
        // Base 0 reads the prefix: 0x10 is 16, 010 is 8 and 10 is ten. errno is cleared beforehand
        // because strtoull sets it on overflow but does not reset it.
        const unsigned long long value = std::strtoull(narrow.c_str(), &end, 0);
        // Trailing characters are refused, and so is a value that does not fit 32 bits, where the
        // cast below would cut it.
        if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
        out = static_cast<DWORD>(value);
        return true;
    }

    std::vector<Token> tokens_;
    std::size_t position_ = 0;
};

LSTATUS set(HKEY key, std::u16string_view name, const Value& value) {
    if (value.type == REG_DWORD) return registry_edit::set_dword(key, name, value.number);
    return registry_edit::set_string(key, name, value.text);
}

// Registers one key and what is below it, parent first, since a child needs the open handle of its
// parent. The first error is passed up through the recursion unchanged.
LSTATUS add(HKEY parent, const Item& item) {
    if (item.mode == Mode::remove) return registry_edit::delete_tree(parent, item.name);
    // Clearing the old subtree first means nothing from an earlier registration survives under the
    // key.
    if (item.mode == Mode::force_remove) {
        if (const LSTATUS e = registry_edit::delete_tree(parent, item.name)) return e;
    }
    registry_edit::Key key;
    if (const LSTATUS e = registry_edit::create(parent, item.name, key)) return e;
    if (item.value.type != REG_NONE) {
        // The empty name addresses the default value of a key.
        if (const LSTATUS e = set(key.get(), u"", item.value)) return e;
    }
    for (const Item& child : item.children) {
        const LSTATUS e = child.is_value ? set(key.get(), child.name, child.value) : add(key.get(), child);
        if (e) return e;
    }
    return ERROR_SUCCESS;
}

// Undoes one key. Things already missing count as done, so running it twice succeeds.
LSTATUS remove(HKEY parent, const Item& item) {
    // The key was deleted by registering, so there is nothing to take back.
    if (item.mode == Mode::remove) return ERROR_SUCCESS;
    if (item.mode == Mode::force_remove) return registry_edit::delete_tree(parent, item.name);
    {
        // The block closes this handle before the key itself is deleted at the end.
        registry_edit::Key key;
        const LSTATUS opened = registry_edit::open(parent, item.name, key);
        if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
        if (opened) return opened;
        // Children go first, because the key is removed below only if nothing is left in it.
        for (const Item& child : item.children) {
            const LSTATUS e = child.is_value ? registry_edit::delete_value(key.get(), child.name)
                                             : remove(key.get(), child);
            if (e) return e;
        }
        // The key stays, and so does its default value; its listed children are already gone.
        if (item.mode == Mode::no_remove) return ERROR_SUCCESS;
        if (item.value.type != REG_NONE) {
            if (const LSTATUS e = registry_edit::delete_value(key.get(), u"")) return e;
        }
    }
    // Subkeys or values that the script does not list keep the key alive.
    return registry_edit::delete_if_empty(parent, item.name);
}

}  // namespace

// A script that does not parse gives DISP_E_EXCEPTION; a failing registry call gives its Win32
// error as an HRESULT, for example error 2 as 0x80070002.
HRESULT run_registry_script(std::u16string_view script, std::span<const Replacement> replacements,
                            bool do_register) {
    std::vector<Token> tokens;
    std::vector<Root> roots;
    if (!tokenize(script, replacements, tokens) || !Parser(std::move(tokens)).script(roots))
        return DISP_E_EXCEPTION;
    // A separate pass over all roots, so that a bad item under the last one is found before the
    // first one is written.
    for (const Root& root : roots) {
        for (const Item& item : root.items) {
            // A value directly under a root key has no key to live in.
            if (item.is_value) return DISP_E_EXCEPTION;
        }
    }
    for (const Root& root : roots) {
        for (const Item& item : root.items) {
            const LSTATUS e = do_register ? add(root.key, item) : remove(root.key, item);
            if (e) return HRESULT_FROM_WIN32(e);
        }
    }
    return S_OK;
}

}  // namespace com
