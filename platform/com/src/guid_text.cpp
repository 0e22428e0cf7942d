// New GUIDs drawn from the platform's random source, and their braced text.

#include "com/guid_text.h"

#include <cstdio>
#include <string>

#include "com/task_memory.h"
#include "win32/registry.h"

#include "com/hresult.h"
#include "win32/crypt_provider.h"
#include "win32/errors.h"

namespace {

constexpr int kGuidTextChars = 39;  // 38 and the NUL

int hex_digit(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// `digits` hex digits at `text` as a number, or false.
bool read_hex(const WCHAR* text, int digits, std::uint32_t& value) {
    // On failure `value` keeps the digits read so far, so callers use it just after success.
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return false;
        // Four bits per digit: "1C2D" grows as 0x1, 0x1C, 0x1C2, 0x1C2D. More than 8 digits would
        // shift the first ones out.
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

// The text has been checked to hold 38 characters before its end.
bool parse_guid(const WCHAR* text, GUID& guid) {
    if (text[0] != u'{' || text[37] != u'}') return false;
    // The opening brace is at 0 and eight digits fill 1 to 8, which puts the first dash at 9;
    // groups of four digits space out the rest.
    for (int dash : {9, 14, 19, 24})
        if (text[dash] != u'-') return false;
    std::uint32_t part = 0;
    if (!read_hex(text + 1, 8, part)) return false;
    guid.Data1 = part;
    if (!read_hex(text + 10, 4, part)) return false;
    guid.Data2 = static_cast<WORD>(part);
    if (!read_hex(text + 15, 4, part)) return false;
    guid.Data3 = static_cast<WORD>(part);
    // Start of each two-digit byte; the step from 22 to 25 skips the dash at 24.
    static constexpr int byte_at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!read_hex(text + byte_at[i], 2, part)) return false;
        guid.Data4[i] = static_cast<BYTE>(part);
    }
    return true;
}

// A failed call that left no error code still fails.
HRESULT failure_of(DWORD error) { return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error); }

HRESULT random_bytes(void* out, DWORD length) {
    const CryptProviderTable& calls = win32::crypt_provider_table();
    HCRYPTPROV provider = 0;
    if (!calls.acquire_context(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return failure_of(GetLastError());
    }
    const BOOL drawn = calls.gen_random(provider, length, static_cast<BYTE*>(out));
    // Read before the provider is released, because that call may replace the thread's last error.
    const DWORD error = GetLastError();
    calls.release_context(provider, 0);
    return drawn ? S_OK : failure_of(error);
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) {
    if (guid == nullptr) return E_POINTER;
    // Filled locally, so the caller's GUID stays unchanged when the random source fails.
    GUID made{};
    const HRESULT hr = random_bytes(&made, sizeof made);
    if (FAILED(hr)) return hr;
    // Only the top four bits are replaced: 0xABCD becomes 0x4BCD.
    made.Data3 = static_cast<WORD>((made.Data3 & 0x0FFF) | 0x4000);      // version 4
    // The top two bits become binary 10, so 0xFF turns into 0xBF and the fourth text group starts
    // with 8, 9, A or B.
    made.Data4[0] = static_cast<BYTE>((made.Data4[0] & 0x3F) | 0x80);    // RFC 4122 variant
    *guid = made;
    return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity) {
    // A buffer too small for the whole text gets nothing written, and the count returned is 0.
    if (text == nullptr || capacity < kGuidTextChars) return 0;
    char narrow[kGuidTextChars + 1] = {};
    // The first three fields print as numbers and Data4 byte by byte, the same order in which
    // `parse_guid` reads them back.
    std::snprintf(narrow, sizeof narrow,
                  "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                  guid.Data4[7]);
    // The count includes the NUL, so the copy is terminated; the text is plain ASCII, so widening
    // each char is exact.
    for (int i = 0; i < kGuidTextChars; ++i) text[i] = static_cast<WCHAR>(narrow[i]);
    return kGuidTextChars;
}

// On success the caller owns the text and frees it with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text) return E_INVALIDARG;
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc(kGuidTextChars * sizeof(WCHAR)));
    if (!*text) return E_OUTOFMEMORY;
    StringFromGUID2(clsid, *text, kGuidTextChars);
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (!clsid) return E_INVALIDARG;
    // `parse_guid` fills fields as it goes, so it works on a local and a bad text leaves `*clsid`
    // as it was. The first NUL must stand at index 38: a shorter text has it earlier, a longer one
    // has none among its first 39 characters.
    GUID read{};
    // Bounded, so a text without a terminator is never read past 39 characters.
    if (!text || std::char_traits<WCHAR>::find(text, kGuidTextChars, 0) != text + 38 ||
        !parse_guid(text, read))
        return CO_E_CLASSSTRING;
    *clsid = read;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) { return CLSIDFromString(text, iid); }

HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid) {
    if (!prog_id || !clsid) return E_INVALIDARG;
    const std::u16string path = std::u16string(prog_id) + u"\\CLSID";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return CO_E_CLASSSTRING;
    WCHAR text[kGuidTextChars + 1] = {};
    // The query may fill 39 of the 40 characters, so the last stays zero even if the stored value
    // has no terminator. A longer value fails the query and ends as CO_E_CLASSSTRING.
    DWORD type = 0, size = sizeof text - sizeof(WCHAR);
    const LSTATUS read = RegQueryValueExW(key, nullptr, nullptr, &type,
                                          reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ) return CO_E_CLASSSTRING;
    return CLSIDFromString(text, clsid);
}

namespace com {

std::u16string guid_text(REFGUID guid) {
    WCHAR text[kGuidTextChars];
    StringFromGUID2(guid, text, kGuidTextChars);
    return text;
}

}  // namespace com
