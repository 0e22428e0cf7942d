// Storing a text in a fixed field: the narrow and the marked UTF-16 forms,
// the bytes each needs, and what a too-short field receives.

#include "util/store_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ISO-8859-1 codec that insists on being given only texts that fit.
class StrictCodec : public VXLX_text_codec {
public:
    bool is_narrow_text(const WCHAR* text) override {
        for (; *text != 0; ++text) {
            if (*text >= 0x100) return false;
        }
        return true;
    }
    void to_narrow(const WCHAR* text, char* out, std::uint32_t out_size) override {
        const std::u16string source(text);
        if (source.size() + 1 > out_size) {
            ADD_FAILURE() << "text of " << source.size() << " handed to " << out_size << " bytes";
            return;
        }
        for (std::size_t i = 0; i <= source.size(); ++i) out[i] = static_cast<char>(source[i]);
    }
};

TEST(StoreText, NeededBytesAndStoredForm) {
    struct Case {
        const char* name;
        const WCHAR* text;
        std::uint32_t size;
        std::uint32_t needed;
        std::vector<std::uint8_t> stored;  // the first bytes of the field
    };
    const Case cases[] = {
        {"ascii", u"abc", 10, 4, {'a', 'b', 'c', 0}},
        {"latin-1 stays narrow", u"\u00E9", 4, 2, {0xE9, 0}},
        {"empty", u"", 4, 1, {0}},
        {"null counts as empty", nullptr, 4, 1, {0}},
        {"narrow cut to size - 1", u"abcdef", 4, 7, {'a', 'b', 'c', 0}},
        {"narrow into one byte", u"abc", 1, 4, {0}},
        {"narrow into no room", u"abc", 0, 4, {0xCC}},
        {"wide", u"\u0141ab", 12, 10, {0xFF, 0xFE, 0x41, 0x01, 'a', 0, 'b', 0, 0, 0, 0, 0}},
        {"wide filling the field", u"\u0141ab", 6, 10, {0xFF, 0xFE, 0x41, 0x01, 'a', 0, 0xCC}},
        {"wide odd size", u"\u0141ab", 7, 10, {0xFF, 0xFE, 0x41, 0x01, 'a', 0, 0, 0xCC}},
        {"wide into two bytes", u"\u0141", 2, 6, {0xCC, 0xCC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StrictCodec codec;
        std::vector<std::uint8_t> field(16, 0xCC);
        EXPECT_EQ(store_text(codec, c.text, field.data(), c.size), c.needed);
        field.resize(c.stored.size());
        EXPECT_EQ(field, c.stored);
        EXPECT_EQ(store_text(codec, c.text, nullptr, 0), c.needed) << "measuring only";
    }
}

}  // namespace
