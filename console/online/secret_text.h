#pragma once
// A text that holds a secret (a password, a memorable answer, an activation
// code): its bytes are wiped whenever it is replaced, cleared or destroyed,
// the short form kept inside the object included, and every heap block it
// gives back is cleansed first.

#include <string>
#include <string_view>

#include "vxlx/secure.h"

class VXLX_secret_text {
public:
    using string_type =
        std::basic_string<char16_t, std::char_traits<char16_t>, vxlx::CleansingAllocator<char16_t>>;

    VXLX_secret_text() = default;
    ~VXLX_secret_text() { wipe(); }
    VXLX_secret_text(const VXLX_secret_text&) = delete;
    VXLX_secret_text& operator=(const VXLX_secret_text&) = delete;

    // Wipes the old text, then holds `text`. Memory failures throw
    // std::bad_alloc with the text empty.
    VXLX_secret_text& operator=(std::u16string_view text) {
        wipe();
        text_.assign(text);
        return *this;
    }

    // Zeroes the text and gives its block back.
    void wipe() noexcept {
        vxlx::secure_zero(text_.data(), text_.capacity() * sizeof(char16_t));
        string_type().swap(text_);
    }

    bool empty() const { return text_.empty(); }
    std::u16string_view view() const { return text_; }
    const char16_t* c_str() const { return text_.c_str(); }

private:
    string_type text_;
};
