// Reading and writing service entries in the registry.

#include "service_database.h"

#include <cstring>
#include <optional>

#include "win32/errors.h"
#include "win32/registry.h"

namespace machine {
namespace {

// Turns one service entry into one registry key under this path and back, checking each value's
// type on the way in. read_service has value() fetch and vet the raw bytes and the *_of helpers
// decode them; write_service goes the other way through set_dword and set_text. Type doubles as
// the mark of a complete entry: it is read first and written last, and both functions must keep
// that order. Nothing is cached and no lock is taken here, so callers see the registry as it is at
// each call.
constexpr char16_t services_path[] = u"SYSTEM\\CurrentControlSet\\Services";

using Key = win32::UniqueKey;

std::u16string path_of(std::u16string_view name) {
    return std::u16string(services_path) + u"\\" + std::u16string(name);
}

// nullopt: absent; a value of another type sets `wrong`.
std::optional<std::vector<BYTE>> value(HKEY key, const char16_t* name,
                                       std::initializer_list<DWORD> types, bool& wrong) {
    // The first query asks only for the size, the second fetches the bytes. A value that vanishes
    // or grows between the two fails the second query and counts as absent.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The second query sets the size again, so a value that shrank in between leaves no stale
    // tail.
    data.resize(size);
    bool known = false;
    for (const DWORD t : types) known = known || t == type;
    // A REG_DWORD of another length counts as a wrong type. That is what lets dword_of copy four
    // bytes without a check of its own.
    if (!known || (type == REG_DWORD && size != 4)) {
        wrong = true;
        return std::nullopt;
    }
    return data;
}

// Halving the size drops an odd last byte, and trailing NULs are cut, so text stored with or
// without its terminator reads the same.
std::u16string text_of(const std::vector<BYTE>& data) {
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// Splits a REG_MULTI_SZ at its NULs. "A\0B\0\0" gives A and B: after B the search starts at index
// 4, finds an empty item and ends. A last item without a NUL is still taken.
std::vector<std::u16string> texts_of(const std::vector<BYTE>& data) {
    std::vector<std::u16string> out;
    const std::u16string all(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
    std::size_t start = 0;
    while (start < all.size()) {
        const auto end = all.find(u'\0', start);
        const auto item = all.substr(start, end == std::u16string::npos ? end : end - start);
        if (item.empty()) break;
        out.push_back(item);
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return out;
}

DWORD dword_of(const std::vector<BYTE>& data) {
    DWORD v = 0;
    std::memcpy(&v, data.data(), 4);
    return v;
}

LSTATUS set_dword(HKEY key, const char16_t* name, DWORD v) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}

// The size is in bytes and counts the added NUL. For REG_MULTI_SZ that NUL closes the list: the
// dependencies A and B come in as "A\0B\0" and are stored as "A\0B\0\0", 10 bytes.
LSTATUS set_text(HKEY key, const char16_t* name, DWORD type, std::u16string_view text) {
    std::u16string data(text);
    data.push_back(u'\0');
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size() * 2));
}

}  // namespace

DWORD read_service(std::u16string_view name, win32::ServiceConfig& config,
                   std::u16string& bad_value) {
    Key key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path_of(name).c_str(), 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    bool wrong = false;
    const auto type = value(key.get(), u"Type", {REG_DWORD}, wrong);
    if (wrong) return bad_value = u"Type", ERROR_INVALID_DATA;
    if (!type) return ERROR_SERVICE_DOES_NOT_EXIST;
    // Before this line the caller's entry is untouched; a wrong value found further down leaves it
    // partly filled. Absent values keep the defaults set here.
    config = win32::ServiceConfig{};
    config.name = name;
    config.type = dword_of(*type);
    struct Dword {
        const char16_t* name;
        DWORD* out;
    };
    for (const Dword d : {Dword{u"Start", &config.start}, Dword{u"ErrorControl", &config.error_control}}) {
        if (const auto v = value(key.get(), d.name, {REG_DWORD}, wrong)) *d.out = dword_of(*v);
        if (wrong) return bad_value = d.name, ERROR_INVALID_DATA;
    }
    struct Text {
        const char16_t* name;
        std::u16string* out;
    };
    for (const Text t : {Text{u"ImagePath", &config.image_path}, Text{u"DisplayName", &config.display_name},
                         Text{u"ObjectName", &config.object_name}}) {
        if (const auto v = value(key.get(), t.name, {REG_SZ, REG_EXPAND_SZ}, wrong)) *t.out = text_of(*v);
        if (wrong) return bad_value = t.name, ERROR_INVALID_DATA;
    }
    if (const auto v = value(key.get(), u"DependOnService", {REG_MULTI_SZ}, wrong))
        config.dependencies = texts_of(*v);
    if (wrong) return bad_value = u"DependOnService", ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

DWORD write_service(const win32::ServiceConfig& c) {
    Key key;
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_of(c.name).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    if (s != ERROR_SUCCESS) return static_cast<DWORD>(s);
    std::u16string deps;
    for (const auto& d : c.dependencies) deps += d + u'\0';
    // The chain stops at the first failure, and `s` keeps that error for the return.
    if (!(s = set_dword(key.get(), u"Start", c.start)) &&
        !(s = set_dword(key.get(), u"ErrorControl", c.error_control)) &&
        !(s = set_text(key.get(), u"ImagePath", REG_EXPAND_SZ, c.image_path)) &&
        !(s = set_text(key.get(), u"DisplayName", REG_SZ, c.display_name)) &&
        !(s = set_text(key.get(), u"ObjectName", REG_SZ,
                       c.object_name.empty() ? u"LocalSystem" : c.object_name)) &&
        !(s = set_text(key.get(), u"DependOnService", REG_MULTI_SZ, deps)))
        s = set_dword(key.get(), u"Type", c.type);  // last: a half-written key is no service
    return static_cast<DWORD>(s);
}

DWORD delete_service_key(std::u16string_view name) {
    Key services;
    LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, services_path, 0, KEY_ALL_ACCESS, services.put());
    // The tree delete also takes subkeys, which a plain key delete would refuse.
    if (s == ERROR_SUCCESS) s = RegDeleteTreeW(services.get(), std::u16string(name).c_str());
    return static_cast<DWORD>(s);
}

std::vector<std::u16string> service_key_names() {
    std::vector<std::u16string> names;
    Key services;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, services_path, 0, KEY_READ, services.put()) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[300];
        // In goes the buffer's length, out comes the name's length without its NUL, so it must be
        // set anew on each turn. Key names have at most 255 characters and fit.
        DWORD size = 300;
        if (RegEnumKeyExW(services.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, size);
    }
    return names;
}

}  // namespace machine
