#pragma once
// Growable UTF-16 text of the XML document model. The buffer always holds a
// terminator after the text and grows in whole steps, so a writer that appends
// many short pieces reallocates rarely.

#include <cstddef>
#include <memory>

#include "win32/types.h"

class VXLX_xml_string {
public:
    static constexpr std::size_t default_step = 64;
    static constexpr std::size_t writer_step = 1024;

    explicit VXLX_xml_string(std::size_t step = default_step);
    VXLX_xml_string(const VXLX_xml_string&) = delete;
    VXLX_xml_string& operator=(const VXLX_xml_string&) = delete;
    ~VXLX_xml_string() = default;

    // Every operation that may grow the buffer throws VXLX_error 0xE0000001
    // when memory runs out and leaves the text as it was. A null text counts
    // as empty.
    void assign(const WCHAR* text);
    void assign(const WCHAR* text, std::size_t count);
    void append(const WCHAR* text);
    void append(const WCHAR* text, std::size_t count);
    void append(WCHAR c);
    void clear();
    // Makes room for count characters at once (by the same step rule), so
    // that long texts built piece by piece are not copied again and again.
    void reserve(std::size_t count);

    std::size_t length() const { return length_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return length_ == 0; }
    // Never null; valid until the next change of the string.
    const WCHAR* c_str() const;

    // Ordinal comparison ignoring letter case; null counts as empty.
    bool equals_ignore_case(const WCHAR* other) const;
    // Removes white space (the same set in every process) from the end.
    void trim_trailing_space();
    // Appends this text to out with the five markup characters escaped.
    void escape_into(VXLX_xml_string& out) const;
    // Replaces the entity references of the text by their characters.
    void decode_entities();

    // Hands the buffer (terminated; length() units of text) to the caller,
    // who frees it with delete[]; the string is empty afterwards. Never null.
    WCHAR* release();

private:
    std::unique_ptr<WCHAR[]> grow(std::size_t count);

    std::unique_ptr<WCHAR[]> buffer_;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
    std::size_t step_;
};
