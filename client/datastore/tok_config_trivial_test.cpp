// The trivial-password list: how its lines are read from any file the
// policy folder may hold, and that an unreadable or missing list adds nothing.

#include "datastore/tok_config_test_user.h"

#include "support/temp_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace policy_test;

// Splits each unit by arithmetic, low byte first, so the file has the same layout whatever byte
// order the test machine uses: the mark U+FEFF becomes the bytes FF FE.
std::string utf16le(std::u16string_view text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    return bytes;
}

class TrivialList : public ::testing::Test {
protected:
    // Replaces the whole list, so each case sees its own bytes alone. Binary mode keeps LF and CR
    // LF as given, and the temporary stream closes at the end of the statement, before is_trivial
    // opens the file.
    void write_list(const std::string& bytes) {
        const auto folder = machine_.path("policy/VxTokens/Data");
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "TrivialPwds.dat", std::ios::binary | std::ios::trunc) << bytes;
    }

    TempMachine machine_;
    TestUser user_;

    // Sets the path but writes no list, so a test that skips write_list runs without
    // TrivialPwds.dat.
    void SetUp() override { user_.policy_dir = machine_.wide("policy"); }
};

TEST_F(TrivialList, LinesAreReadAsTheFileHoldsThem) {
    const std::string mark = utf16le(u"\uFEFF");
    struct Case { const char* name; std::string file; std::u16string password; bool trivial; };
    const Case cases[] = {
        {"a line ended by LF", mark + utf16le(u"qwerty\n"), u"QWERTY", true},
        {"CR LF", mark + utf16le(u"one\r\ntwo\r\n"), u"two", true},
        {"no byte-order mark", utf16le(u"letmein\n"), u"letmein", true},
        {"last line without LF is not compared", mark + utf16le(u"first\nlast"), u"last", false},
        {"units below 32 are skipped", utf16le(u"pa\tss\x01word1\n"), u"password1", true},
        {"a mark inside a line is skipped", utf16le(u"ab\uFEFFc\n"), u"abc", true},
        {"only whole lines match", utf16le(u"monkey123\n"), u"monkey", false},
        {"empty file", std::string(), u"anything", false},
        {"odd-sized file: the stray byte is ignored", utf16le(u"dragon\n") + "x", u"dragon", true},
        {"a line of 1,000 characters keeps its first 255",
         utf16le(std::u16string(1000, u'w') + u"\n"), std::u16string(255, u'w'), true},
        {"the 1,000 characters themselves do not match",
         utf16le(std::u16string(1000, u'w') + u"\n"), std::u16string(1000, u'w'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_list(c.file);
        EXPECT_EQ(user_.is_trivial(c.password.c_str()) != FALSE, c.trivial);
    }
}

TEST_F(TrivialList, LinesCarryAcrossReadChunks) {
    // 32,768 bytes are 16,384 units: the word straddles the first chunk's end.
    std::u16string text(16380, u'.');
    // The dots and the LF fill units 0 to 16,380, so "sun" takes units 16,381 to 16,383 and
    // "shine" opens the second chunk.
    text += u"\nsunshine\n";
    write_list(utf16le(text));
    EXPECT_TRUE(user_.is_trivial(u"Sunshine"));
    // Would match if the line were compared at the chunk's end instead of at its LF.
    EXPECT_FALSE(user_.is_trivial(u"sun"));
}

TEST_F(TrivialList, MissingListAddsNothing) {
    EXPECT_FALSE(user_.is_trivial(u"qwerty"));
    // The word "password" is compared before the list is opened, so it is refused even without a
    // list.
    EXPECT_TRUE(user_.is_trivial(u"PASSWORD"));
    // The folder may already end in a separator.
    write_list(utf16le(u"qwerty\n"));
    // list_file adds a backslash only when the folder does not already end in a separator.
    user_.policy_dir = machine_.wide("policy") + u"\\";
    EXPECT_TRUE(user_.is_trivial(u"qwerty"));
}

TEST_F(TrivialList, TheRuleRefusesListedPasswords) {
    write_list(utf16le(u"\uFEFFwinter2024\r\n"));
    user_.config().flags = VXUSER_POLICY_NO_TRIVIAL;
    EXPECT_EQ(outcome([&] { user_.check_new_password_conformance(nullptr, u"Winter2024", nullptr, 0); }),
              VXUSER_E_PASSWORD_RULE);
    // The list stays in place and only the flag is cleared, which shows that the refusal above
    // came from the trivial rule and not from another one.
    user_.config().flags = 0;
    EXPECT_EQ(outcome([&] { user_.check_new_password_conformance(nullptr, u"Winter2024", nullptr, 0); }),
              0u);
}

}  // namespace
