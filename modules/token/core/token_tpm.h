#pragma once
// The token's access to the machine's TPM 1.2: presence, the user's RSA 2048
// bind key under the storage root key, and binding and unbinding the unlock
// secret with it. Presence goes through WMI's Win32_Tpm from Windows 6 on
// and through the TPM software stack before; the key operations always use
// the stack. Blobs are the bare TPM structures the token record stores.

#include <cstdint>

#include "core/token_parts.h"

inline constexpr DWORD VXLX_TPM_TRACE_LEVEL = 512;
inline constexpr std::size_t VXLX_TPM_TRACE_CHARS = 1023;

class VXLX_tpm final : public VXLX_tpm_part {
public:
    void set_tracer(VXLX_tracer* tracer) override { tracer_ = tracer; }
    // Formats at most 1,023 characters and hands them to the tracer as text.
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // An enabled, activated and owned TPM. Failures read as absent, except
    // the stack results that map_tpm_error throws (before Windows 6).
    bool is_present() override;
    // The usage secret is the text's UTF-16LE bytes without the terminator;
    // an empty one is refused with 0xE0010003 before the stack is called.
    // A result larger than `room` throws 0xE0010003 and writes nothing;
    // stack failures throw their mapped code.
    DWORD create_wrap_key(const WCHAR* usage_secret, BYTE* out, DWORD room) override;
    DWORD encrypt(const BYTE* key_blob, DWORD key_length, const BYTE* data, DWORD data_length,
                  BYTE* out, DWORD room) override;
    DWORD decrypt(const WCHAR* usage_secret, const BYTE* key_blob, DWORD key_length,
                  const BYTE* bound, DWORD bound_length, BYTE* out, DWORD room) override;

    // The token's code for a stack result (0 for 0); 0xE0010006 (TPM
    // deactivated) and 0xE0010017 are thrown rather than returned.
    DWORD map_tpm_error(std::uint32_t result);

private:
    bool present_through_wmi();
    bool present_through_stack();
    // Throws the mapped code of a failed stack result.
    void check(std::uint32_t result);

    VXLX_tracer* tracer_ = nullptr;
};
