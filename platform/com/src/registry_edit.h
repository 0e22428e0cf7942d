#pragma once
// The registry changes the registrar makes, in one place so the test hook
// (com/com_test_hooks.h, ScopedRegistryFailure) can fail any of them.

#include <string_view>

#include "win32/registry.h"

namespace com::registry_edit {

// An open key, closed on destruction.
class Key {
public:
    Key() = default;
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }
    HKEY* put();

private:
    HKEY key_ = nullptr;
};

// Each returns a Win32 error.
LSTATUS create(HKEY parent, std::u16string_view name, Key& key);
// ERROR_FILE_NOT_FOUND when missing.
LSTATUS open(HKEY parent, std::u16string_view name, Key& key);
LSTATUS set_string(HKEY key, std::u16string_view name, std::u16string_view text);
LSTATUS set_dword(HKEY key, std::u16string_view name, DWORD value);
// Missing is no error.
LSTATUS delete_value(HKEY key, std::u16string_view name);
LSTATUS delete_tree(HKEY parent, std::u16string_view name);
// Removes the key when it holds no subkey and no value; missing is no error.
LSTATUS delete_if_empty(HKEY parent, std::u16string_view name);

}  // namespace com::registry_edit
