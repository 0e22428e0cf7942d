// The state text and target of a drive row, page and dialog, over every
// drive state, targeted or not, and the drive being converted.

#include "drive_rows.h"

#include <gtest/gtest.h>

namespace {

constexpr UINT encrypting = VXLX_IDS_ENCRYPTING;
constexpr UINT decrypting = VXLX_IDS_DECRYPTING;
constexpr UINT encrypted = VXLX_IDS_ENCRYPTED;
constexpr UINT not_encrypted = VXLX_IDS_NOT_ENCRYPTED;
constexpr UINT ready = VXLX_IDS_READY;
constexpr std::uint32_t no_state = 99;  // the block has no entry for the drive

VXLX_crypt_status block_with(char letter, std::uint32_t state) {
    VXLX_crypt_status block = VXLX_idle_crypt_status();
    block.drives[0] = {'Z', VXLX_DRIVE_PARTLY_ENCRYPTED};  // another drive's entry
    if (state != no_state) block.drives[3] = {static_cast<std::uint8_t>(letter), state};
    return block;
}

TEST(DriveRows, PageRowByStateTargetAndConversion) {
    const struct {
        bool targeted;
        std::uint32_t state;
        UINT text;
        bool busy;
    } cases[] = {
        {false, no_state, not_encrypted, false},
        {true, no_state, encrypted, false},
        {false, VXLX_DRIVE_NOT_ENCRYPTED, not_encrypted, false},
        {true, VXLX_DRIVE_NOT_ENCRYPTED, encrypting, false},
        {false, VXLX_DRIVE_FIRST_TENTH_ENCRYPTED, decrypting, false},
        {true, VXLX_DRIVE_FIRST_TENTH_ENCRYPTED, encrypted, false},
        // Fully encrypted but no longer targeted: decrypting before the
        // service starts on it.
        {false, VXLX_DRIVE_ENCRYPTED, decrypting, false},
        {true, VXLX_DRIVE_ENCRYPTED, encrypted, false},
        {false, VXLX_DRIVE_PARTLY_ENCRYPTED, decrypting, true},
        {true, VXLX_DRIVE_PARTLY_ENCRYPTED, encrypting, true},
        {false, VXLX_DRIVE_OTHER_KEY, decrypting, false},
        {true, VXLX_DRIVE_OTHER_KEY, encrypted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "targeted " << c.targeted << ", state " << c.state);
        VXLX_crypt_letter_table table{};
        table[0] = {'Q', VXLX_CRYPT_MODE_WHOLE};
        table[1] = {'D', c.targeted ? VXLX_CRYPT_MODE_WHOLE : VXLX_CRYPT_MODE_NONE};
        // The block names the drive in either case.
        for (const char listed : {'D', 'd'}) {
            const VXLX_drive_row row = VXLX_page_drive_row(u'D', table, block_with(listed, c.state), 0, false);
            EXPECT_EQ(row, (VXLX_drive_row{c.text, c.targeted, c.busy})) << listed;
        }
        // The drive being converted shows the conversion's direction, and
        // another drive's conversion changes nothing.
        for (const bool encrypt : {true, false}) {
            const VXLX_crypt_status block = block_with('D', c.state);
            EXPECT_EQ(VXLX_page_drive_row(u'D', table, block, 'D', encrypt),
                      (VXLX_drive_row{encrypt ? encrypting : decrypting, encrypt, true}));
            EXPECT_EQ(VXLX_page_drive_row(u'D', table, block, 'E', encrypt),
                      (VXLX_drive_row{c.text, c.targeted, c.busy}));
        }
        // The dialog starts from "Ready" and matches the block's letter as
        // written.
        const VXLX_drive_row dialog = VXLX_dialog_drive_row(u'D', table, block_with('D', c.state));
        const UINT kept = c.text == encrypted || c.text == not_encrypted ? ready : c.text;
        EXPECT_EQ(dialog, (VXLX_drive_row{kept, c.targeted, c.busy}));
        EXPECT_EQ(VXLX_dialog_drive_row(u'D', table, block_with('d', c.state)),
                  (VXLX_drive_row{ready, c.targeted, false}));
    }
}

TEST(DriveRows, TheFirstEntryOfALetterDecidesInEitherCase) {
    VXLX_crypt_letter_table table{};
    table[0] = {'c', VXLX_CRYPT_MODE_FIRST_TENTH};
    table[1] = {'C', VXLX_CRYPT_MODE_NONE};
    table[2] = {'e', VXLX_CRYPT_MODE_NONE};
    table[3] = {'E', VXLX_CRYPT_MODE_WHOLE};
    EXPECT_TRUE(VXLX_is_targeted(table, u'C'));
    EXPECT_FALSE(VXLX_is_targeted(table, u'E'));
    EXPECT_FALSE(VXLX_is_targeted(table, u'F'));
    // An empty entry is no drive, whatever its mode.
    table[4] = {0, VXLX_CRYPT_MODE_WHOLE};
    EXPECT_FALSE(VXLX_is_targeted(table, 0));
}

}  // namespace
