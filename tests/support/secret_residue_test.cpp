// The residue check itself: it must see each form of a planted secret in a
// block freed unwiped, nothing in one wiped before it is freed, and a copy
// left on the stack by a call that has returned.

#include "support/secret_residue.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "vxlx/secure.h"

namespace {

constexpr std::array<std::uint8_t, 20> key = {0x9c, 0x41, 0x07, 0xe2, 0x5d, 0xb8, 0x33, 0x6f, 0x10, 0xa4,
                                              0xfe, 0x29, 0x84, 0xc7, 0x52, 0x0b, 0xd9, 0x76, 0x3e, 0x95};

// Frees `text` unwiped in a block of its own, as a careless copy would.
void free_copy(const std::string& text) {
    auto block = std::make_unique<char[]>(text.size() + 7);
    std::memcpy(block.get() + 7, text.data(), text.size());
}

std::string widened(const std::string& text, std::size_t width) {
    std::string out;
    for (char c : text) {
        out += c;
        out.append(width - 1, '\0');
    }
    return out;
}

// Returns a checksum so the copy is used and stays.
__attribute__((noinline)) unsigned leave_on_stack(const std::uint8_t* bytes, std::size_t size) {
    volatile std::uint8_t frame[256];
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i) frame[64 + i] = bytes[i];
    for (std::size_t i = 0; i < size; ++i) sum += frame[64 + i];
    return sum;
}

}  // namespace

TEST(SecretResidue, secrets_each_form_is_found_in_a_freed_block) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    const std::string raw(key.begin(), key.end());
    struct Case {
        const char* name;
        std::string copy;
    };
    const Case cases[] = {
        {"raw", raw},
        {"raw as UTF-16", widened(raw, 2)},
        {"hex", "9c4107e25db8336f10a4fe2984c7520bd9763e95"},
        {"HEX in UTF-16", widened("9C4107E25DB8336F10A4FE2984C7520BD9763E95", 2)},
        {"Base64", "nEEH4l24M28QpP4phMdSC9l2PpU="},
        {"Base64 after one byte", "AJxBB+JduDNvEKT+KYTHUgvZdj6V"},
        {"Base64 after two bytes in UTF-32", widened("AACcQQfiXbgzbxCk/imEx1IL2XY+lQ==", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecretResidue residue;
        residue.plant("key", key);
        free_copy(c.copy);
        EXPECT_GE(residue.hits(), 1u) << residue.report();
        EXPECT_NE(residue.report().find("key"), std::string::npos);
    }
}

TEST(SecretResidue, secrets_a_wiped_block_and_unrelated_bytes_give_no_hit) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    const std::u16string password = u"Ann's w\u00e9e secret";
    SecretResidue residue;
    residue.plant("password", password);
    {
        vxlx::SecureU16String kept(password);
        vxlx::SecureBytes bytes(key.begin(), key.end());
    }
    free_copy("nothing of the kind");
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
    {
        std::u16string careless(password);
        careless += u" and more text to leave the short buffer";
    }
    EXPECT_GE(residue.hits(), 1u);
}

TEST(SecretResidue, secrets_a_copy_left_by_a_returned_call_is_found_on_the_stack) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    SecretResidue residue;
    residue.plant("key", key);
    EXPECT_NE(leave_on_stack(key.data(), key.size()), 0u);
    EXPECT_GE(residue.scan_vacated_stack(), 1u) << residue.report();
}
