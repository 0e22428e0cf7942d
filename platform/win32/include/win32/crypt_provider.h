#pragma once
// Cryptographic service providers: the three calls a program makes to draw
// random bytes from a named provider (acquire a context, generate, release).
// Every provider name and type opens here, and every context draws from the
// operating system's random source, so any provider list a program keeps
// works as long as the source does. Callers that look the calls up at run
// time get them as one table, which tests may replace with their own.
// All calls are thread-safe and set the last error on failure.

#include "win32/types.h"

using HCRYPTPROV = ULONG_PTR;

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

// A provider context is any non-zero value the acquire call hands out.
// `container` and `flags` are accepted and not interpreted. FALSE with
// ERROR_INVALID_PARAMETER when `provider` is null.
BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR provider_name,
                          DWORD provider_type, DWORD flags);

// Fills `length` bytes. FALSE with ERROR_INVALID_HANDLE for a context that
// is not open, ERROR_INVALID_PARAMETER for a null buffer with a non-zero
// length, or the mapped error of the random source.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);

// FALSE with ERROR_INVALID_HANDLE for a context that is not open.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

using CryptAcquireContextA_fn = BOOL (*)(HCRYPTPROV* provider, LPCSTR container,
                                         LPCSTR provider_name, DWORD provider_type, DWORD flags);
using CryptGenRandom_fn = BOOL (*)(HCRYPTPROV provider, DWORD length, BYTE* buffer);
using CryptReleaseContext_fn = BOOL (*)(HCRYPTPROV provider, DWORD flags);

struct CryptProviderTable {
    CryptAcquireContextA_fn acquire_context;
    CryptGenRandom_fn gen_random;
    CryptReleaseContext_fn release_context;
};

namespace win32 {

// The three calls above, as the table a run-time lookup would give.
const CryptProviderTable& crypt_provider_table();

}  // namespace win32
