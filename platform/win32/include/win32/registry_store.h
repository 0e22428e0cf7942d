#pragma once
// The machine's registry file (registry.db, SQLite): keys by path, typed
// values as bytes. Both the Win32 registry calls and the kernel layer's
// \Registry\Machine view sit on it. Each call is one transaction, so a
// process killed at any point leaves the old or the new state, never a torn
// one. Paths are store paths ("MACHINE\Software\...", "USER\<sid>\..."),
// components case-insensitive, at most 255 characters each; names and data
// reach SQLite only as bound parameters. Calls are thread-safe and return
// ERROR_SUCCESS or a Win32 error: 2 for a missing key or value, 1015 for a
// damaged file, 1460 when another process holds the file past the busy
// time-out, 87/161 for bad names.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32 {

class RegistryRoute;

struct RegistryValue {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct RegistryKeyInfo {
    DWORD subkeys = 0, max_subkey_length = 0;
    DWORD values = 0, max_value_name_length = 0, max_value_length = 0;
};

class RegistryStore {
public:
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // Opens or creates the file (WAL mode) and makes the MACHINE and USER
    // roots. On failure `store` stays null: ERROR_FILE_NOT_FOUND when the
    // file does not exist and this process may not create it,
    // ERROR_ACCESS_DENIED when it exists and this process may not read it.
    static DWORD open(const std::filesystem::path& file, std::unique_ptr<RegistryStore>& store);
    // A store read through `route` (registry_route.h), refusing every change
    // (ERROR_ACCESS_DENIED).
    static std::unique_ptr<RegistryStore> through(std::shared_ptr<RegistryRoute> route);
    // A store in memory holding only the roots, refusing every change
    // (ERROR_ACCESS_DENIED); null when memory runs out.
    static std::unique_ptr<RegistryStore> empty();

    // Creates the missing keys along the path.
    DWORD create_key(std::u16string_view path, bool& created);
    DWORD open_key(std::u16string_view path);  // ERROR_SUCCESS when it exists
    // Empty `name` is the key's default value.
    DWORD set_value(std::u16string_view path, std::u16string_view name, DWORD type,
                    std::span<const BYTE> data);
    DWORD query_value(std::u16string_view path, std::u16string_view name, RegistryValue& value);
    DWORD delete_value(std::u16string_view path, std::u16string_view name);
    // A key with subkeys is refused with ERROR_ACCESS_DENIED.
    DWORD delete_key(std::u16string_view path);
    // Removes every subkey and value below the key, and the key too unless `keep_key`.
    DWORD delete_tree(std::u16string_view path, bool keep_key);
    // Subkey names sorted case-insensitively; values in creation order.
    DWORD subkeys(std::u16string_view path, std::vector<std::u16string>& names);
    DWORD values(std::u16string_view path, std::vector<RegistryValue>& values);
    DWORD info(std::u16string_view path, RegistryKeyInfo& info);
    // Moves what the write-ahead log holds into the file and empties the
    // log, so a value overwritten since (deleted content is zeroed) is in
    // no file any more; ERROR_BUSY while another connection reads.
    DWORD checkpoint();

private:
    struct Db;
    explicit RegistryStore(std::unique_ptr<Db> db);
    std::unique_ptr<Db> db_;  // null for a routed store
    std::shared_ptr<RegistryRoute> route_;
};

// The store of the current machine (its root's registry.db), opened on first
// use and again when the machine changes or in a forked child. Null with
// `error` set when there is no machine or the file cannot be opened. A
// process that may not make a missing file gets an empty store that refuses
// changes, as an unprivileged process sees a fresh registry; it is looked
// for again on the next call. A process that may not read the file (the
// owner's alone while the machine runs) gets a store read through the
// registered registry route, or ERROR_ACCESS_DENIED without one.
std::shared_ptr<RegistryStore> machine_registry(DWORD& error);

}  // namespace win32
