// The Win32 registry calls: key handles remember the logical path they were
// opened by and their view, and each call maps that path to a store path
// (roots, HKCU, Wow6432Node) and checks the caller before a write.

#include "win32/registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/identity.h"
#include "win32/registry_store.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Rights that make an open count as a write. RegOpenKeyExW and RegCreateKeyExW refuse a request
// that holds one of them unless may_write agrees; an open that asks for none of them can go on to
// the store without that agreement.
constexpr REGSAM write_rights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000 |
                                0x00040000 | 0x00080000;  // DELETE, WRITE_DAC, WRITE_OWNER
constexpr REGSAM all_rights = KEY_ALL_ACCESS;

// Read each time a predefined key is resolved, so a new default shows on the next call made
// through a predefined key, while handles opened earlier keep the view stored in them.
std::atomic<RegistryView> default_view{RegistryView::native};

// What an open handle remembers. The path is kept as the caller sees it, before any Wow6432Node is
// put in, so a key opened below it can still choose the other view and be mapped afresh.
struct RegKey : HandleObject {
    std::vector<std::u16string> logical;  // MACHINE|USER first
    RegistryView view = RegistryView::native;
    REGSAM access = 0;
};

bool same(std::u16string_view a, std::u16string_view b) { return equals_ignore_case(a, b); }

std::u16string caller_sid_text() { return principal_of(caller_identity()).user.text(); }

// Resolves the four predefined keys without the handle table. HKEY_CURRENT_USER becomes USER plus
// the SID of whoever calls now, so the same constant leads different callers to different hives.
// The access is full here, which leaves the decision on a write to may_write.
bool predefined(HKEY key, RegKey& out) {
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    out.view = default_view.load();
    out.access = all_rights;
    if (value == 0x80000000u) out.logical = {u"MACHINE", u"Software", u"Classes"};
    else if (value == 0x80000001u) out.logical = {u"USER", caller_sid_text()};
    else if (value == 0x80000002u) out.logical = {u"MACHINE"};
    else if (value == 0x80000003u) out.logical = {u"USER"};
    else return false;
    return true;
}

// The key behind a handle; false for one that is not open.
bool key_of(HKEY key, RegKey& out) {
    if (predefined(key, out)) return true;
    const auto object = lookup_handle_as<RegKey>(reinterpret_cast<HANDLE>(key));
    if (!object) return false;
    // A copy, so that callers can extend the path and change the view without altering the object
    // that other users of the handle share.
    out = *object;
    return true;
}

// Splits `sub_key` at backslashes onto the end of `path`. One trailing backslash is accepted:
// "A\B\" adds A and B, while "\A" starts with an empty part and gives ERROR_BAD_PATHNAME. Null or
// empty text adds nothing and succeeds. On an error the parts before the bad one are already
// added, so the caller must drop the path.
DWORD append_sub_key(std::vector<std::u16string>& path, LPCWSTR sub_key) {
    if (!sub_key) return ERROR_SUCCESS;
    std::u16string_view rest(sub_key, text_length(sub_key, 32768));
    if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find(u'\\');
        const auto part = rest.substr(0, slash);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > 255) return ERROR_INVALID_PARAMETER;
        path.emplace_back(part);
        rest = slash == rest.npos ? std::u16string_view{} : rest.substr(slash + 1);
    }
    return ERROR_SUCCESS;
}

// The store path of a logical path in a view.
std::u16string store_path(std::vector<std::u16string> path, RegistryView view) {
    // The third component decides the redirection, so MACHINE\Software by itself, and everything
    // under USER, has the same store path in both views.
    const bool software = path.size() > 2 && same(path[0], u"MACHINE") && same(path[1], u"Software");
    if (view == RegistryView::wow32 && software) {
        // In the 32-bit view MACHINE\Software\Vendor becomes MACHINE\Software\Wow6432Node\Vendor,
        // but below Classes the node goes one level deeper: Classes\CLSID becomes
        // Classes\Wow6432Node\CLSID. A path that already names the node is left as it is, so the
        // node is not put in twice.
        if (!same(path[2], u"Classes")) {
            if (!same(path[2], u"Wow6432Node")) path.insert(path.begin() + 2, u"Wow6432Node");
        } else if (path.size() > 3 && !same(path[3], u"Wow6432Node")) {
            path.insert(path.begin() + 3, u"Wow6432Node");
        }
    }
    std::u16string out;
    for (const auto& part : path) out += (out.empty() ? u"" : u"\\") + part;
    return out;
}

// Only Administrators and LocalSystem change the machine; a user changes
// their own hive.
bool may_write(const std::vector<std::u16string>& path) {
    // The test can use the logical path because store_path inserts only below MACHINE\Software:
    // the root and the SID compared here are the same in the stored path. A path through
    // HKEY_CURRENT_USER passes since predefined() put this caller's SID in second place.
    const Principal p = principal_of(caller_identity());
    if (p.administrator || p.local_system) return true;
    return path.size() > 1 && same(path[0], u"USER") && same(path[1], p.user.text());
}

REGSAM view_flags(REGSAM access) { return access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY); }

// The 32-bit flag is tested first and wins when both are set. With neither, a key keeps the view
// of the handle it is reached through.
RegistryView view_for(REGSAM access, RegistryView inherited) {
    if (access & KEY_WOW64_32KEY) return RegistryView::wow32;
    if (access & KEY_WOW64_64KEY) return RegistryView::native;
    return inherited;
}

// Filled in two steps: locate() sets the key, reach_store() sets the store. Checks on the caller
// belong between them, and `store` must not be used before the second has succeeded.
struct Target {
    RegKey key;
    std::shared_ptr<RegistryStore> store;
};

// The handle's key extended by `sub_key`. The store is not touched yet: a
// caller refused a change is told so whatever state the store is in.
DWORD locate(HKEY key, LPCWSTR sub_key, Target& t) {
    if (!key_of(key, t.key)) return ERROR_INVALID_HANDLE;
    return append_sub_key(t.key.logical, sub_key);
}

// The store that holds the located key.
DWORD reach_store(HKEY key, Target& t) {
    DWORD error = ERROR_SUCCESS;
    t.store = machine_registry(error);
    if (!t.store) return error;
    // The test is on the handle value itself, so reaching the same hive through HKEY_USERS or an
    // opened handle does not create it.
    if (reinterpret_cast<std::uintptr_t>(key) == 0x80000001u) {
        // The user's hive exists from the first use, as a loaded profile does.
        bool created = false;
        t.store->create_key(u"USER\\" + caller_sid_text(), created);
    }
    return ERROR_SUCCESS;
}

// The handle's key extended by `sub_key`, with the store to reach it.
DWORD target_of(HKEY key, LPCWSTR sub_key, Target& t) {
    if (const DWORD e = locate(key, sub_key, t)) return e;
    return reach_store(key, t);
}

std::u16string path_of(const Target& t) { return store_path(t.key.logical, t.key.view); }

// The last step of an open or a create. The view flags have already been turned into the key's
// view, so they are dropped from the mask, and KEY_READ is added whatever was asked: KEY_SET_VALUE
// with KEY_WOW64_32KEY is kept as KEY_SET_VALUE with KEY_READ.
LSTATUS hand_out(Target& t, REGSAM access, PHKEY result) {
    auto object = std::make_shared<RegKey>(t.key);
    object->access = (access & ~view_flags(access)) | KEY_READ;
    *result = reinterpret_cast<HKEY>(insert_handle(std::move(object)));
    return ERROR_SUCCESS;
}

// A null name and an empty one both select the key's unnamed default value.
std::u16string_view name_of(LPCWSTR name) {
    return name ? std::u16string_view(name, text_length(name, 32768)) : std::u16string_view{};
}

// `size` counts characters, with the terminator on the way in and without it on the way out: "Run"
// needs 4 and reports 3. When the buffer is too small, neither it nor `size` is changed.
LSTATUS copy_name(const std::u16string& name, LPWSTR out, LPDWORD size) {
    if (!out || !size) return ERROR_INVALID_PARAMETER;
    if (*size < name.size() + 1) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Sizes are in bytes. Without a buffer the call just reports the length and succeeds. A short
// buffer is left untouched and the needed length reported: for 4 stored bytes and room for 2,
// `size` becomes 4 with ERROR_MORE_DATA.
LSTATUS copy_data(const std::vector<BYTE>& data, LPBYTE out, LPDWORD size) {
    if (!size) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(data.size());
    if (out && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (out && needed) std::memcpy(out, data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// Common path of the delete calls that stay in the handle's own view. `keep` matters just for a
// tree: the contents go and the key itself stays.
LSTATUS delete_key(HKEY key, LPCWSTR sub_key, bool tree, bool keep) {
    Target t;
    if (const DWORD e = locate(key, sub_key, t)) return e;
    if (!may_write(t.key.logical)) return ERROR_ACCESS_DENIED;
    if (const DWORD e = reach_store(key, t)) return e;
    const auto path = path_of(t);
    return tree ? t.store->delete_tree(path, keep) : t.store->delete_key(path);
}

}  // namespace

void set_default_registry_view(RegistryView view) { default_view = view; }

RegistryView default_registry_view() { return default_view.load(); }

}  // namespace win32

using namespace win32;

// Tries to open first and creates only when the store answers ERROR_FILE_NOT_FOUND, so a caller
// without write permission can still use this call to open an existing key for reading.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR, DWORD, REGSAM access,
                        const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
    if (!result || !sub_key) return ERROR_INVALID_PARAMETER;
    Target t;
    if (const DWORD e = locate(key, sub_key, t)) return e;
    // Must come before path_of(), since the view decides which stored key the logical path means.
    t.key.view = view_for(access, t.key.view);
    const bool writer = may_write(t.key.logical);
    if ((access & write_rights) && !writer) return ERROR_ACCESS_DENIED;
    if (const DWORD e = reach_store(key, t)) return e;
    const auto path = path_of(t);
    bool created = false;
    if (const DWORD e = t.store->open_key(path); e == ERROR_FILE_NOT_FOUND) {
        // Reached by a caller that asked for no write right. Opening an existing key would have
        // been fine, but making one changes the registry.
        if (!writer) return ERROR_ACCESS_DENIED;
        // If another process made the key after the failed open, create_key finds it and leaves
        // `created` false, so the disposition below says the key already existed.
        if (const DWORD ce = t.store->create_key(path, created)) return ce;
    } else if (e) {
        return e;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return hand_out(t, access, result);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM access, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Target t;
    if (const DWORD e = locate(key, sub_key, t)) return e;
    t.key.view = view_for(access, t.key.view);
    if ((access & write_rights) && !may_write(t.key.logical)) return ERROR_ACCESS_DENIED;
    if (const DWORD e = reach_store(key, t)) return e;
    if (const DWORD e = t.store->open_key(path_of(t))) return e;
    return hand_out(t, access, result);
}

LSTATUS RegCloseKey(HKEY key) {
    RegKey ignored;
    // Predefined keys have no entry in the handle table, so closing one succeeds and does nothing.
    if (predefined(key, ignored)) return ERROR_SUCCESS;
    // The typed lookup keeps a handle of another kind from being closed through this call.
    if (!lookup_handle_as<RegKey>(reinterpret_cast<HANDLE>(key))) return ERROR_INVALID_HANDLE;
    CloseHandle(reinterpret_cast<HANDLE>(key));
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size) {
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    Target t;
    if (const DWORD e = target_of(key, nullptr, t)) return e;
    RegistryValue value;
    if (const DWORD e = t.store->query_value(path_of(t), name_of(name), value)) return e;
    // Set before the data is copied, so the caller learns the type even when copy_data reports
    // ERROR_MORE_DATA.
    if (type) *type = value.type;
    return copy_data(value.data, data, size);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (!data && size) return ERROR_INVALID_PARAMETER;
    Target t;
    if (const DWORD e = locate(key, nullptr, t)) return e;
    // Two separate conditions: the right the handle was given when opened, and what the present
    // caller may change. Predefined keys carry KEY_ALL_ACCESS, so for them may_write alone
    // decides.
    if (!(t.key.access & KEY_SET_VALUE) || !may_write(t.key.logical)) return ERROR_ACCESS_DENIED;
    if (const DWORD e = reach_store(key, t)) return e;
    return t.store->set_value(path_of(t), name_of(name), type, std::span(data, data ? size : 0));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
    Target t;
    if (const DWORD e = locate(key, nullptr, t)) return e;
    if (!(t.key.access & KEY_SET_VALUE) || !may_write(t.key.logical)) return ERROR_ACCESS_DENIED;
    if (const DWORD e = reach_store(key, t)) return e;
    return t.store->delete_value(path_of(t), name_of(name));
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
    if (!sub_key) return ERROR_INVALID_PARAMETER;
    return delete_key(key, sub_key, false, false);
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM access, DWORD) {
    if (!sub_key) return ERROR_INVALID_PARAMETER;
    RegKey base;
    if (!key_of(key, base)) return ERROR_INVALID_HANDLE;
    // Without a view flag the handle's own view applies, which is what delete_key uses.
    if (!view_flags(access)) return delete_key(key, sub_key, false, false);
    // The view flag decides where the key is looked for.
    Target t;
    if (const DWORD e = locate(key, sub_key, t)) return e;
    t.key.view = view_for(access, t.key.view);
    if (!may_write(t.key.logical)) return ERROR_ACCESS_DENIED;
    if (const DWORD e = reach_store(key, t)) return e;
    return t.store->delete_key(path_of(t));
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR sub_key) {
    // A null or empty name means the handle's own key: its subkeys and values go but the key
    // stays. A named subkey is removed together with its tree.
    const bool own = !sub_key || !*sub_key;
    return delete_key(key, own ? nullptr : sub_key, true, own);
}

LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR sub_key) {
    // Unlike RegDeleteTreeW, this call has no form that empties the handle's own key, so a missing
    // name is an error.
    if (!sub_key || !*sub_key) return ERROR_INVALID_PARAMETER;
    return delete_key(key, sub_key, true, false);
}

// Reads the full list on each call and picks one entry, in the order of the folded names. Nothing
// is remembered between calls, so adding or deleting a subkey during an enumeration can shift the
// indexes after it.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                      LPWSTR key_class, LPDWORD class_size, FILETIME* last_write) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    Target t;
    if (const DWORD e = target_of(key, nullptr, t)) return e;
    std::vector<std::u16string> names;
    if (const DWORD e = t.store->subkeys(path_of(t), names)) return e;
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    // No class is reported. The outputs are cleared before the name is copied, so they are set
    // even when the name does not fit.
    if (class_size) {
        if (key_class && *class_size) key_class[0] = 0;
        *class_size = 0;
    }
    if (last_write) *last_write = FILETIME{};
    return copy_name(names[index], name, name_size);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (reserved || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    Target t;
    if (const DWORD e = target_of(key, nullptr, t)) return e;
    std::vector<RegistryValue> values;
    if (const DWORD e = t.store->values(path_of(t), values)) return e;
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const RegistryValue& v = values[index];
    // The name goes first: if it does not fit, the type and data outputs stay untouched.
    if (const LSTATUS e = copy_name(v.name, name, name_size)) return e;
    if (type) *type = v.type;
    return copy_data(v.data, data, data_size);
}

// Every output is optional. Name lengths are in characters without the terminator, and the longest
// value is in bytes. The class, the security descriptor size and the write time are reported as
// empty or zero.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR key_class, LPDWORD class_size, LPDWORD reserved,
                         LPDWORD subkeys, LPDWORD max_subkey_length, LPDWORD max_class_length,
                         LPDWORD values, LPDWORD max_value_name_length, LPDWORD max_value_length,
                         LPDWORD security_descriptor_size, FILETIME* last_write) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    Target t;
    if (const DWORD e = target_of(key, nullptr, t)) return e;
    RegistryKeyInfo info;
    if (const DWORD e = t.store->info(path_of(t), info)) return e;
    if (class_size) {
        if (key_class && *class_size) key_class[0] = 0;
        *class_size = 0;
    }
    if (subkeys) *subkeys = info.subkeys;
    if (max_subkey_length) *max_subkey_length = info.max_subkey_length;
    if (max_class_length) *max_class_length = 0;
    if (values) *values = info.values;
    if (max_value_name_length) *max_value_name_length = info.max_value_name_length;
    if (max_value_length) *max_value_length = info.max_value_length;
    if (security_descriptor_size) *security_descriptor_size = 0;
    if (last_write) *last_write = FILETIME{};
    return ERROR_SUCCESS;
}
