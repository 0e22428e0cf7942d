// Registry changes of the registrar over the Win32 registry calls, each
// first asking the test hook whether it is to fail.

#include "registry_edit.h"

#include <string>

#include "com/com_test_hooks.h"
#include "win32/errors.h"

namespace com::registry_edit {
namespace {

// Wraps the Win32 registry calls so that string views can be passed, handles close themselves and
// deleting something absent succeeds. The functions consult the test hook before the call they
// wrap, and an injected error is returned as it is, even one that would otherwise count as
// missing. Delete functions turn a missing key or value into success; open reports it, so that its
// caller can decide. This view copy exists because the calls need terminated text.
std::u16string text(std::u16string_view view) { return std::u16string(view); }

const BYTE* bytes(const void* data) { return static_cast<const BYTE*>(data); }

bool missing(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

}  // namespace

Key::~Key() {
    if (key_) RegCloseKey(key_);
}

// Closes the handle held so far before handing out the slot, so a Key can be reused without
// leaking one.
HKEY* Key::put() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
    return &key_;
}

// RegCreateKeyExW also opens a key that already exists, which is why registering twice works.
LSTATUS create(HKEY parent, std::u16string_view name, Key& key) {
    if (const DWORD e = injected_registry_failure()) return static_cast<LSTATUS>(e);
    return RegCreateKeyExW(parent, text(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr);
}

LSTATUS open(HKEY parent, std::u16string_view name, Key& key) {
    if (const DWORD e = injected_registry_failure()) return static_cast<LSTATUS>(e);
    return RegOpenKeyExW(parent, text(name).c_str(), 0, KEY_READ | KEY_WRITE, key.put());
}

LSTATUS set_string(HKEY key, std::u16string_view name, std::u16string_view value) {
    if (const DWORD e = injected_registry_failure()) return static_cast<LSTATUS>(e);
    const std::u16string data(value);
    // The size is in bytes with the terminator: four characters give (4 + 1) * 2 = 10.
    return RegSetValueExW(key, text(name).c_str(), 0, REG_SZ, bytes(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
}

LSTATUS set_dword(HKEY key, std::u16string_view name, DWORD value) {
    if (const DWORD e = injected_registry_failure()) return static_cast<LSTATUS>(e);
    return RegSetValueExW(key, text(name).c_str(), 0, REG_DWORD, bytes(&value), sizeof value);
}

LSTATUS delete_value(HKEY key, std::u16string_view name) {
    if (const DWORD e = injected_registry_failure()) return static_cast<LSTATUS>(e);
    const LSTATUS status = RegDeleteValueW(key, text(name).c_str());
    return missing(status) ? ERROR_SUCCESS : status;
}

LSTATUS delete_tree(HKEY parent, std::u16string_view name) {
    if (const DWORD e = injected_registry_failure()) return static_cast<LSTATUS>(e);
    // Takes the subkeys along, which RegDeleteKeyW would not do.
    const LSTATUS status = SHDeleteKeyW(parent, text(name).c_str());
    return missing(status) ? ERROR_SUCCESS : status;
}

// Consults the hook up to twice, in open and before the delete; the query between them is not
// counted.
LSTATUS delete_if_empty(HKEY parent, std::u16string_view name) {
    Key key;
    LSTATUS status = open(parent, name, key);
    if (missing(status)) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    DWORD subkeys = 0, values = 0;
    status = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                              &values, nullptr, nullptr, nullptr, nullptr);
    // A key still in use returns the query's ERROR_SUCCESS: leaving it in place is a normal
    // result.
    if (status != ERROR_SUCCESS || subkeys != 0 || values != 0) return status;
    key.put();  // closed before it goes
    if (const DWORD e = injected_registry_failure()) return static_cast<LSTATUS>(e);
    status = RegDeleteKeyW(parent, text(name).c_str());
    return missing(status) ? ERROR_SUCCESS : status;
}

}  // namespace com::registry_edit
