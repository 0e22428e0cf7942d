// PC/SC results mapped onto the reader module's codes.

#include "reader_errors.h"

#include "vxlx/error.h"

namespace {

struct ResultCode {
    std::uint32_t result;
    std::uint32_t code;
};

constexpr ResultCode result_codes[] = {
    {0x80100003, VXRDR_ERROR_INVALID},        // invalid handle
    {0x80100004, VXRDR_ERROR_INVALID},        // invalid parameter
    {0x80100005, VXRDR_ERROR_INVALID},        // invalid target
    {0x80100008, VXRDR_ERROR_INVALID},        // insufficient buffer
    {0x80100011, VXRDR_ERROR_INVALID},        // invalid value
    {0x80100006, VXLX_ERROR_OUT_OF_MEMORY},   // no memory
    {0x80100007, VXRDR_ERROR_TIMEOUT},        // waited too long
    {0x8010000A, VXRDR_ERROR_TIMEOUT},        // timeout
    {0x80100066, VXRDR_ERROR_TIMEOUT},        // unresponsive card
    {0x80100009, VXRDR_ERROR_NO_READER},      // unknown reader
    {0x80100010, VXRDR_ERROR_NO_READER},      // not ready
    {0x80100017, VXRDR_ERROR_NO_READER},      // reader unavailable
    {0x8010002E, VXRDR_ERROR_NO_READER},      // no readers available
    {0x8010000B, VXRDR_ERROR_SHARING},        // sharing violation
    {0x8010000C, VXRDR_ERROR_NO_CARD},        // no smart card
    {0x8010000D, VXRDR_ERROR_NO_CARD},        // unknown card
    {0x8010000F, VXRDR_ERROR_PROTOCOL},       // protocol mismatch
    {0x80100013, VXRDR_ERROR_COMMUNICATION},  // communication error
    {0x8010002F, VXRDR_ERROR_COMMUNICATION},  // communication data lost
    {0x80100067, VXRDR_ERROR_UNPOWERED},      // unpowered card
    {0x80100068, VXRDR_ERROR_RESET},          // reset card
    {0x80100069, VXRDR_ERROR_REMOVED},        // removed card
};

}  // namespace

std::uint32_t scard_result_code(std::uint32_t result) noexcept {
    if (result == 0) return 0;
    for (const ResultCode& row : result_codes) {
        if (row.result == result) return row.code;
    }
    return VXRDR_ERROR_UNKNOWN_RESULT;
}

std::uint32_t check_scard_result(std::uint32_t result) {
    if (const std::uint32_t code = scard_result_code(result); code != 0) VXLX_throw(code);
    return 0;
}
