// The drive-selection page's options record: its bytes and DOPT text, the
// texts it refuses, and the service's reader reading what it writes.

#include "wizard_serializer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vxlx/base64.h"
#include "vxlx/error.h"
#include "vxlx/keyboard_layout.h"

namespace {

// Checks the options record from three sides: the bytes and text it produces, the mask that odd
// letters give, and the texts that deserialize refuses. The refusal cases run through a helper
// that turns a thrown VXLX_error into its code, with 0 for a call that returns, and compare the
// record before and after. A table of keyboard layout names covers the parser that supplies the
// layout number.
std::uint32_t thrown_code(const std::function<void()>& call) {
    try {
        call();
    } catch (const VXLX_error& error) {
        return error.code();
    }
    return 0;
}

TEST(WizardSerializer, DrivesRecoveryLetterAndLayoutMakeTheStoredText) {
    VXLX_wizard_serializer options;
    // A new record has all 32 mask bits set, so six characters follow Z, for bits 26 to 31.
    EXPECT_EQ(options.get_drives(), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`");
    EXPECT_EQ(options.get_keyboard_layout(), 1033);
    EXPECT_EQ(options.get_recovery_drive(), 0);

    options.set_drives(u"Cd");
    options.set_recovery_drive(u'E');
    options.set_keyboard_layout(0x0409);
    // C and D are bits 2 and 3, so the mask is 4 + 8 = 0x0C; 'E' is 0x45 in two bytes, and 0x0409
    // is stored low byte first.
    const std::uint8_t expected[8] = {0x0C, 0x00, 0x00, 0x00, 0x45, 0x00, 0x09, 0x04};
    EXPECT_EQ(std::memcmp(&options.options(), expected, 8), 0);
    EXPECT_EQ(options.serialize(), u"DAAAAEUACQQ=");
    EXPECT_EQ(options.get_drives(), u"CD");

    VXLX_wizard_serializer read;
    read.deserialize(u"DAAAAEUACQQ=");
    EXPECT_EQ(std::memcmp(&read.options(), expected, 8), 0);

    // The domain service's reader takes what the page writes.
    CVxLxActivationOptionsSerialiser service;
    service.deserialize(options.serialize().c_str());
    EXPECT_EQ(service.drive_letters(), u"CD");
    EXPECT_EQ(service.options().recovery_drive, u'E');
    EXPECT_EQ(service.get_keyboard_id(), 0x0409);
}

TEST(WizardSerializer, LettersOutsideAToZStillLandOnABit) {
    struct Case {
        const char* name;
        std::u16string letters;
        std::uint32_t mask;
    };
    // '[' is 0x5B - 0x41 = 26 and '`' is 0x60 - 0x41 = 31, while '1' wraps from -16 to 16.
    const Case cases[] = {
        {"none", u"", 0},
        {"lower case", u"z", 1u << 25},
        {"the six after Z", u"[`", (1u << 26) | (1u << 31)},
        {"a digit wraps round", u"1", 1u << ((u'1' - u'A') & 31)},
        {"the same letter twice", u"CC", 1u << 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VXLX_wizard_serializer options;
        options.set_drives(c.letters);
        EXPECT_EQ(options.options().drive_mask, c.mask);
    }
}

TEST(WizardSerializer, TextsThatAreNoRecordLeaveItAsItWas) {
    const std::uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    const std::uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* name;
        std::u16string text;
    };
    // The first text is 12 + 89 = 101 characters and opens with a valid record, so its length is
    // the reason for the refusal. Seven and nine bytes sit on either side of the accepted eight.
    const Case cases[] = {
        {"101 characters", u"DAAAAEUACQQ=" + std::u16string(89, u'A')},
        {"7 bytes", Base64::encode_base_64(seven, sizeof seven)},
        {"9 bytes", Base64::encode_base_64(nine, sizeof nine)},
        {"empty", u""},
        {"junk", u"!!!!****"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VXLX_wizard_serializer options;
        options.set_drives(u"F");
        // A copy, because options() is read again after the failed call.
        const VXLX_activation_options before = options.options();
        EXPECT_EQ(thrown_code([&] { options.deserialize(c.text.c_str()); }), VXLX_ERROR_OPTIONS_SIZE);
        EXPECT_EQ(std::memcmp(&options.options(), &before, sizeof before), 0);
    }
    VXLX_wizard_serializer options;
    EXPECT_EQ(thrown_code([&] { options.deserialize(nullptr); }), VXLX_ERROR_OPTIONS_SIZE);
    // 100 characters is still a text the record may come from.
    options.deserialize((u"DAAAAEUACQQ=" + std::u16string(88, u'=')).c_str());
    EXPECT_EQ(options.get_recovery_drive(), u'E');
}

TEST(KeyboardLayoutName, EightHexDigitsOnly) {
    struct Case {
        const char16_t* name;
        bool taken;
        DWORD id;
    };
    const Case cases[] = {
        {u"00000409", true, 0x409},
        {u"00010409", true, 0x10409},
        {u"0000040c", true, 0x40C},
        {u"0000040G", false, 0},
        {u"409", false, 0},
        {u"000004091", false, 0},
        {u" 0000409", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        // A starting value that no row expects, so a refused name shows that id was left
        // unwritten.
        DWORD id = 0xDEAD;
        EXPECT_EQ(VXLX_parse_keyboard_layout_name(c.name, id), c.taken);
        EXPECT_EQ(id, c.taken ? c.id : 0xDEAD);
    }
    DWORD id = 0;
    EXPECT_FALSE(VXLX_parse_keyboard_layout_name(nullptr, id));
}

}  // namespace
