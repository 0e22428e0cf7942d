#pragma once
// HRESULT values and tests of the COM subset. Codes are the platform's own
// numbers, so results can travel to callers and traces unchanged.

#include "win32/types.h"

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Failure codes are written as their unsigned bit patterns.
inline constexpr HRESULT hresult_of(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresult_of(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresult_of(0x80004002);
inline constexpr HRESULT E_POINTER = hresult_of(0x80004003);
inline constexpr HRESULT E_FAIL = hresult_of(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hresult_of(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = hresult_of(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = hresult_of(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresult_of(0x80070057);
inline constexpr HRESULT DISP_E_EXCEPTION = hresult_of(0x80020009);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresult_of(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hresult_of(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hresult_of(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = hresult_of(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = hresult_of(0x800401F3);
inline constexpr HRESULT CO_E_ERRORINDLL = hresult_of(0x800401F9);
inline constexpr HRESULT RPC_E_CHANGED_MODE = hresult_of(0x80010106);
inline constexpr HRESULT RPC_E_TOO_LATE = hresult_of(0x80010119);
inline constexpr HRESULT DISP_E_BADVARTYPE = hresult_of(0x80020008);
inline constexpr HRESULT CO_E_OBJNOTREG = hresult_of(0x800401FB);
inline constexpr HRESULT CO_E_OBJISREG = hresult_of(0x800401FC);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = hresult_of(0x80080005);
inline constexpr HRESULT CO_E_SERVER_STOPPING = hresult_of(0x80004028);
inline constexpr HRESULT RPC_E_SERVERFAULT = hresult_of(0x80010105);
inline constexpr HRESULT RPC_E_DISCONNECTED = hresult_of(0x80010108);
// RPC_S_SERVER_UNAVAILABLE (1722) as an HRESULT: the server went away.
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HRESULT = hresult_of(0x800706BA);

// A Win32 error as an HRESULT of the Win32 facility; 0 and negative values
// (already HRESULTs) pass unchanged.
inline constexpr HRESULT HRESULT_FROM_WIN32(long error) {
    return error <= 0 ? static_cast<HRESULT>(error)
                      : hresult_of(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFF));
}
