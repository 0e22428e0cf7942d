// New GUIDs drawn from the platform's random source, and their braced text.

#include "com/guid_text.h"

#include <cstdio>

#include "com/hresult.h"
#include "win32/crypt_provider.h"
#include "win32/errors.h"

namespace {

constexpr int kGuidTextChars = 39;  // 38 and the NUL

// A failed call that left no error code still fails.
HRESULT failure_of(DWORD error) {
    return error == 0 ? E_FAIL : hresult_of(0x80070000u | (error & 0xFFFF));
}

HRESULT random_bytes(void* out, DWORD length) {
    const CryptProviderTable& calls = win32::crypt_provider_table();
    HCRYPTPROV provider = 0;
    if (!calls.acquire_context(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return failure_of(GetLastError());
    }
    const BOOL drawn = calls.gen_random(provider, length, static_cast<BYTE*>(out));
    const DWORD error = GetLastError();
    calls.release_context(provider, 0);
    return drawn ? S_OK : failure_of(error);
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) {
    if (guid == nullptr) return E_POINTER;
    GUID made{};
    const HRESULT hr = random_bytes(&made, sizeof made);
    if (FAILED(hr)) return hr;
    made.Data3 = static_cast<WORD>((made.Data3 & 0x0FFF) | 0x4000);      // version 4
    made.Data4[0] = static_cast<BYTE>((made.Data4[0] & 0x3F) | 0x80);    // RFC 4122 variant
    *guid = made;
    return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity) {
    if (text == nullptr || capacity < kGuidTextChars) return 0;
    char narrow[kGuidTextChars + 1] = {};
    std::snprintf(narrow, sizeof narrow,
                  "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                  guid.Data4[7]);
    for (int i = 0; i < kGuidTextChars; ++i) text[i] = static_cast<WCHAR>(narrow[i]);
    return kGuidTextChars;
}
