// The XML model's growable UTF-16 text: growth in steps, case-blind
// comparison, trimming, and the entity escapes of element texts and values.

#include "vxlx/xml_string.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "util/xml_text.h"

namespace {

using namespace vxlx::xml;

constexpr WCHAR empty_text[1] = {0};

// At most 19 digits are read, which always fit in 64 bits; the character is
// the low 16 bits of the number.
bool decode_number(const WCHAR* digits, std::size_t count, WCHAR& out) {
    if (count == 0) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (digits[i] < u'0' || digits[i] > u'9') return false;
        if (i < 19) value = value * 10 + static_cast<std::uint64_t>(digits[i] - u'0');
    }
    out = static_cast<WCHAR>(value & 0xFFFF);
    return true;
}

// The character of one entity name, or false when the entity stands for
// nothing (unknown names and hexadecimal references are dropped).
bool decode_entity(const WCHAR* name, std::size_t count, WCHAR& out) {
    struct Named { const WCHAR* name; WCHAR c; };
    static constexpr Named named[] = {
        {u"amp", u'&'}, {u"quot", u'"'}, {u"apos", u'\''}, {u"lt", u'<'}, {u"gt", u'>'},
    };
    for (const Named& n : named) {
        if (equals_ignore_case(name, count, n.name, length_of(n.name))) {
            out = n.c;
            return true;
        }
    }
    if (count > 0 && name[0] == u'#') return decode_number(name + 1, count - 1, out);
    return false;
}

}  // namespace

VXLX_xml_string::VXLX_xml_string(std::size_t step) : step_(step == 0 ? default_step : step) {}

const WCHAR* VXLX_xml_string::c_str() const {
    return buffer_ ? buffer_.get() : empty_text;
}

// Makes room for count characters. The old buffer is handed back rather than
// freed so that a caller copying from its own text can finish first.
std::unique_ptr<WCHAR[]> VXLX_xml_string::grow(std::size_t count) {
    if (buffer_ && count <= capacity_) return nullptr;
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / sizeof(WCHAR) - 1;
    if (count > limit - step_) throw_error(error_no_memory);
    const std::size_t capacity = step_ * (count / step_ + 1);
    std::unique_ptr<WCHAR[]> fresh(new (std::nothrow) WCHAR[capacity + 1]);
    if (!fresh) throw_error(error_no_memory);
    std::copy_n(c_str(), length_ + 1, fresh.get());
    capacity_ = capacity;
    buffer_.swap(fresh);
    return fresh;
}

void VXLX_xml_string::assign(const WCHAR* text) { assign(text, length_of(text)); }

void VXLX_xml_string::assign(const WCHAR* text, std::size_t count) {
    auto old = grow(count);
    if (count > 0) std::copy_n(text, count, buffer_.get());  // copy_n copes with text == buffer
    length_ = count;
    buffer_[length_] = 0;
}

void VXLX_xml_string::append(const WCHAR* text) { append(text, length_of(text)); }

void VXLX_xml_string::append(const WCHAR* text, std::size_t count) {
    if (count == 0) return;
    auto old = grow(length_ + count);
    std::copy_n(text, count, buffer_.get() + length_);
    length_ += count;
    buffer_[length_] = 0;
}

void VXLX_xml_string::append(WCHAR c) { append(&c, 1); }

void VXLX_xml_string::clear() {
    length_ = 0;
    if (buffer_) buffer_[0] = 0;
}

bool VXLX_xml_string::equals_ignore_case(const WCHAR* other) const {
    return vxlx::xml::equals_ignore_case(c_str(), length_, other, length_of(other));
}

void VXLX_xml_string::trim_trailing_space() {
    while (length_ > 0 && is_space(buffer_[length_ - 1])) --length_;
    if (buffer_) buffer_[length_] = 0;
}

void VXLX_xml_string::reserve(std::size_t count) { grow(count); }

void VXLX_xml_string::escape_into(VXLX_xml_string& out) const {
    const WCHAR* text = c_str();
    std::size_t escaped = 0;
    for (std::size_t i = 0; i < length_; ++i) {
        const WCHAR* escape = escape_of(text[i]);
        escaped += escape ? length_of(escape) : 1;
    }
    out.reserve(out.length() + escaped);
    for (std::size_t i = 0; i < length_; ++i) {
        if (const WCHAR* escape = escape_of(text[i])) {
            out.append(escape);
        } else {
            out.append(text[i]);
        }
    }
}

// Decoding never lengthens the text, so it works in place.
void VXLX_xml_string::decode_entities() {
    if (!buffer_) return;
    WCHAR* text = buffer_.get();
    std::size_t to = 0;
    std::size_t from = 0;
    while (from < length_) {
        if (text[from] != u'&') {
            text[to++] = text[from++];
            continue;
        }
        const WCHAR* end = std::find(text + from + 1, text + length_, u';');
        if (end == text + length_) {  // no ';' follows: the rest stays as it is
            while (from < length_) text[to++] = text[from++];
            break;
        }
        WCHAR c;
        if (decode_entity(text + from + 1, end - (text + from + 1), c)) text[to++] = c;
        from = (end - text) + 1;
    }
    length_ = to;
    text[length_] = 0;
}

WCHAR* VXLX_xml_string::release() {
    if (!buffer_) grow(0);
    length_ = 0;
    capacity_ = 0;
    return buffer_.release();
}
