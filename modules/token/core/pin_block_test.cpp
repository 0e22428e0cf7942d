// The PIN block: short PINs padded, long ones condensed by DES-CBC under the
// PinBlockKey setting (checked against single DES blocks chained by hand),
// and PINs too long for a block refused.

#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/pin_block.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <array>
#include <cstring>
#include <string>

#include "core/card_settings.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vxlx/error.h"
#include "vxlx/product_key.h"
#include "win32/registry.h"

namespace {

using Block = std::array<BYTE, 8>;

// A failed ASSERT_EQ leaves only this helper, not the calling test, which then runs on without the
// setting. Callers hold a TempMachine while this writes under HKEY_LOCAL_MACHINE.
void store_setting(const WCHAR* name, DWORD type, const void* bytes, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_DEFAULT_PASSWORD_KEY, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(bytes), size);
    RegCloseKey(key);
}

// The last block of DES-CBC over the zero-padded text, chained by hand with
// single-block DES.
Block reference(const std::string& pin, const VXLX_pin_block_key& value) {
    std::string padded = pin;
    // 9 characters grow to 16 bytes, while a length that is already a multiple of 8 gets no extra
    // block.
    padded.resize((pin.size() + 7) / 8 * 8, '\0');
    DES_cblock key;
    std::memcpy(key, value.data() + 8, 8);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock chain;
    std::memcpy(chain, value.data(), 8);
    for (std::size_t at = 0; at < padded.size(); at += 8) {
        DES_cblock block;
        // The first round mixes in the IV, later rounds the previous ciphertext, because the
        // encryption below writes its output back into the chain.
        for (int i = 0; i < 8; ++i) block[i] = BYTE(padded[at + i]) ^ chain[i];
        DES_ecb_encrypt(&block, &chain, &schedule, DES_ENCRYPT);
    }
    Block out;
    std::memcpy(out.data(), chain, 8);
    return out;
}

Block block_of(HostDouble& host, const std::u16string& pin) {
    Block out{};
    EXPECT_EQ(make_pin_block(&host, pin.c_str(), out.data()), 8u);
    return out;
}

TEST(PinBlock, ShortPinsArePaddedLongOnesCondensed) {
    TempMachine machine;
    HostDouble host;
    VXLX_pin_block_key shipped;
    // Nothing has been stored yet, so this reads the built-in value that the long PINs below are
    // condensed with.
    read_pin_block_key(shipped);
    EXPECT_EQ(block_of(host, u"1234"), (Block{'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(block_of(host, u"87654321"), (Block{'8', '7', '6', '5', '4', '3', '2', '1'}));
    EXPECT_EQ(block_of(host, u""), (Block{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(block_of(host, u"123456789"), reference("123456789", shipped));
    // The 11 characters become 11 bytes, with the umlauts as the single bytes E4 and F6; a UTF-8
    // conversion would give 13 bytes and another block.
    EXPECT_EQ(block_of(host, u"p\u00e4ssw\u00f6rd-17"), reference("p\xe4ssw\xf6rd-17", shipped));

    // 255 characters still make a block; 256 are refused.
    EXPECT_EQ(block_of(host, std::u16string(255, u'7')), reference(std::string(255, '7'), shipped));
    Block out{};
    try {
        make_pin_block(&host, std::u16string(256, u'7').c_str(), out.data());
        ADD_FAILURE() << "a 256-character PIN made a block";
    } catch (const VXLX_error& error) {
        EXPECT_EQ(error.code(), VXLX_PIN_E_TOO_LONG);
    }
    // The refused PIN must leave the caller's block as it was, here all zero.
    EXPECT_EQ(out, Block{});
    EXPECT_EQ(make_pin_block(&host, nullptr, out.data()), 0u);
    EXPECT_EQ(make_pin_block(&host, u"1234", nullptr), 0u);
}

TEST(PinBlock, TheSettingChangesTheCondensedBlock) {
    TempMachine machine;
    HostDouble host;
    VXLX_pin_block_key shipped;
    read_pin_block_key(shipped);
    // Both blocks are taken before anything is stored, as the baseline for the checks below.
    const Block before = block_of(host, u"123456789");
    const Block short_before = block_of(host, u"1234");

    VXLX_pin_block_key value;
    // The multiplier is odd, so the 16 bytes all differ, and a swap of IV and key or a shifted
    // read would show in the result.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = BYTE(0x31 * i + 5);
    // Other sizes keep the shipped value.
    store_setting(VXLX_PIN_BLOCK_KEY_VALUE, REG_BINARY, value.data(), 15);
    EXPECT_EQ(block_of(host, u"123456789"), before);
    // The right size under the wrong type is ignored as well; the value has to be REG_BINARY with
    // 16 bytes.
    store_setting(VXLX_PIN_BLOCK_KEY_VALUE, REG_SZ, value.data(), 16);
    EXPECT_EQ(block_of(host, u"123456789"), before);

    store_setting(VXLX_PIN_BLOCK_KEY_VALUE, REG_BINARY, value.data(), 16);
    VXLX_pin_block_key read;
    read_pin_block_key(read);
    EXPECT_EQ(read, value);
    EXPECT_NE(block_of(host, u"123456789"), before);
    // Being different from before is not enough: the reference proves that the stored bytes are
    // used as IV and key in that order.
    EXPECT_EQ(block_of(host, u"123456789"), reference("123456789", value));
    // PINs of up to 8 characters are only padded, so the setting has no influence on them.
    EXPECT_EQ(block_of(host, u"1234"), short_before);
}

TEST(PinBlock, TransformLeavesTheLastBlockInTheIv) {
    const BYTE key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BYTE iv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    BYTE data[24];
    for (int i = 0; i < 24; ++i) data[i] = BYTE(i);
    VXLX_des_cbc(true, iv, key, data, sizeof data);
    // Three blocks were encrypted, so the last one starts at offset 16.
    EXPECT_EQ(0, std::memcmp(iv, data + 16, 8));
    // Decrypting needs the starting IV again, and the first call has overwritten `iv` with
    // ciphertext.
    BYTE back_iv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    VXLX_des_cbc(false, back_iv, key, data, sizeof data);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(data[i], i);
}

TEST(JavaCardSettings, DefaultCardPinIsTheSettingWhenEightDigits) {
    struct Case {
        const char* name;
        DWORD type;  // REG_NONE: nothing stored
        std::u16string value;
        std::u16string expected;
    };
    // A value is used only if it is REG_SZ and exactly eight digits. The rejected cases each break
    // one of these conditions and fall back to the same PIN as an absent value.
    const Case cases[] = {
        {"absent", REG_NONE, u"", u"73917254"},
        {"set", REG_SZ, u"24681357", u"24681357"},
        {"seven digits", REG_SZ, u"1234567", u"73917254"},
        {"nine digits", REG_SZ, u"123456789", u"73917254"},
        {"not digits", REG_SZ, u"1234567a", u"73917254"},
        {"wrong type", REG_EXPAND_SZ, u"24681357", u"73917254"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case so that a value stored by one does not reach the next.
        TempMachine machine;
        if (c.type != REG_NONE) {
            // The size is in bytes and includes the terminator: eight digits take (8 + 1) * 2 =
            // 18.
            store_setting(VXLX_DEFAULT_CARD_PIN_VALUE, c.type, c.value.c_str(),
                          DWORD((c.value.size() + 1) * sizeof(WCHAR)));
        }
        WCHAR pin[VXLX_CARD_PIN_DIGITS + 1];
        read_default_card_pin(pin);
        EXPECT_EQ(std::u16string(pin), c.expected);
    }
}

}  // namespace
