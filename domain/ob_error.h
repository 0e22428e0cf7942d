#pragma once
// The host's form of an internal error: what a Get or Set of the domain
// objects hands the suite host when a handler threw. The code becomes a host
// result code of the 0x8651xxxx table and a text; the error is written to
// the event log unless the calling object counts it as quiet.

#include <cstdint>
#include <span>
#include <string>

#include "win32/types.h"

// What the host receives for a code the table has no row for.
inline constexpr std::uint32_t VXLX_HOST_CODE_UNKNOWN = 0x80FFFFFF;
// "Not activated": the host is told 1 and nothing is logged.
inline constexpr std::uint32_t VXLX_ERROR_NOT_ACTIVATED = 0xE0800007;
inline constexpr std::uint32_t VXLX_HOST_CODE_NOT_ACTIVATED = 1;
// The text's room, terminator included.
inline constexpr std::size_t VXLX_OB_ERROR_TEXT_CHARS = 1024;

class VXLX_ob_error {
public:
    // Code 0 gives host code 0 and an empty text and does nothing else.
    // Otherwise the text is "KRD error code: %x", followed by " :: " and the
    // application context's description when there is one (cut so that the
    // whole stays within 1023 characters); the description never fails the
    // conversion. Codes of `quiet_codes` are not reported to the event log.
    explicit VXLX_ob_error(std::uint32_t code, std::span<const std::uint32_t> quiet_codes = {});

    std::uint32_t host_code() const { return host_code_; }
    const std::u16string& text() const { return text_; }

    // The table: 0x86510001 + the row of `code`, 0 for a code without a row.
    static std::uint32_t map_code(std::uint32_t code);

private:
    std::uint32_t host_code_ = 0;
    std::u16string text_;
};
