// The authentication data object: length and tag rules around the 180-byte
// record, with the record cleansed at both ends of the object's life.

#include "vxlx/auth_data.h"

#include "vxlx/error.h"
#include "vxlx/secure.h"
#include "win32/errors.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t tag_size = sizeof(VXLX_auth_record::tag);

std::uint32_t text_length(const char* text) {
    return text == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(text));
}

}  // namespace

VXLX_auth_data::VXLX_auth_data() noexcept {
    vxlx::secure_zero(&record_, sizeof record_);
}

VXLX_auth_data::VXLX_auth_data(const VXLX_auth_data& other) noexcept {
    copy_record_from(other.record_);
}

VXLX_auth_data& VXLX_auth_data::operator=(const VXLX_auth_data& other) noexcept {
    copy_record_from(other.record_);
    return *this;
}

VXLX_auth_data::~VXLX_auth_data() {
    vxlx::secure_zero(&record_, sizeof record_);
}

std::uint32_t VXLX_auth_data::get_length() {
    return record_.length;
}

std::uint8_t* VXLX_auth_data::get_data() {
    return record_.data;
}

std::uint32_t VXLX_auth_data::get_capacity() {
    return capacity;
}

void VXLX_auth_data::clear() {
    clear_record();
}

void VXLX_auth_data::set_data(const void* bytes, std::uint32_t length) {
    if (length > capacity) VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    if (length != 0 && bytes == nullptr) VXLX_throw(ERROR_INVALID_PARAMETER);
    // The bytes may lie inside this record (get_data()): taken aside before it is cleared.
    std::uint8_t copy[capacity];
    if (length != 0) std::memcpy(copy, bytes, length);
    clear();
    record_.length = length;
    if (length != 0) std::memcpy(record_.data, copy, length);
    vxlx::secure_zero(copy, sizeof copy);
}

void VXLX_auth_data::set_length(std::uint32_t length) {
    if (length > capacity) VXLX_throw(VXLX_ERROR_AUTH_DATA_LENGTH);
    record_.length = length;
}

VXLX_auth_record* VXLX_auth_data::get_record() {
    return &record_;
}

void VXLX_auth_data::set_record(const VXLX_auth_record& record) {
    if (record.length > capacity) VXLX_throw(VXLX_ERROR_AUTH_RECORD_LENGTH);
    copy_record_from(record);
}

void VXLX_auth_data::set_tag(const char* text) {
    set_tag(text, text_length(text));
}

void VXLX_auth_data::set_tag(const void* bytes, std::uint32_t length) {
    if (length != 0 && bytes == nullptr) VXLX_throw(ERROR_INVALID_PARAMETER);
    // The bytes may be this record's own tag: taken aside before it is cleared.
    std::uint8_t copy[tag_size] = {};
    const std::uint32_t kept = std::min(length, tag_size);
    if (kept != 0) std::memcpy(copy, bytes, kept);
    std::memcpy(record_.tag, copy, tag_size);
}

bool VXLX_auth_data::tag_matches(const char* text) {
    return tag_matches(text, text_length(text));
}

bool VXLX_auth_data::tag_matches(const void* bytes, std::uint32_t length) {
    if (length != 0 && bytes == nullptr) VXLX_throw(ERROR_INVALID_PARAMETER);
    const std::uint32_t compared = std::min(length, tag_size);
    return compared == 0 || std::memcmp(record_.tag, bytes, compared) == 0;
}

void VXLX_auth_data::clear_record() {
    vxlx::secure_zero(&record_, sizeof record_);
}

VXLX_auth_record* VXLX_auth_data::copy_record_from(const VXLX_auth_record& record) noexcept {
    // memmove: callers may hand back the object's own record.
    std::memmove(&record_, &record, sizeof record_);
    return &record_;
}
