// The rules a new password must meet: their order, the forms they refuse,
// the character classes under the fixed locale, and texts of any length.

#include "datastore/tok_config_test_user.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

using namespace policy_test;

// The result expected when no rule throws.
constexpr DWORD ok = 0;

// Passes no history, so check_history returns at once and a refusal can only come from the state,
// length or form checks.
DWORD conform(TestUser& user, const std::u16string& password, const char16_t* old_password = nullptr) {
    return outcome([&] {
        user.check_new_password_conformance(old_password, password.c_str(), nullptr, 0);
    });
}

TEST(TokConfigPassword, EachRuleRefusesItsForm) {
    // A null old_password leaves out the likeness rules, so those rows test the new text by
    // itself.
    struct Case { const char* name; DWORD flags; const char16_t* old_password; std::u16string password; DWORD expected; };
    // Each row sets at most one policy flag, which ties a refusal to a single rule. In the class
    // rows, U+0416 is an upper-case letter and makes three classes with "secret1", while the two
    // ideographs add nothing to the lower-case letter and digit of "a1", which leaves two.
    const Case cases[] = {
        {"default password refused", VXUSER_POLICY_NO_DEFAULT, nullptr, u"Start123", VXUSER_E_PASSWORD_RULE},
        {"default password allowed without the flag", 0, nullptr, u"Start123", ok},
        {"\"password\" in any case is trivial", VXUSER_POLICY_NO_TRIVIAL, nullptr, u"PassWord", VXUSER_E_PASSWORD_RULE},
        {"palindrome refused", VXUSER_POLICY_NO_PALINDROME, nullptr, u"abXba", VXUSER_E_PASSWORD_RULE},
        {"one character is a palindrome", VXUSER_POLICY_NO_PALINDROME, nullptr, u"x", VXUSER_E_PASSWORD_RULE},
        {"near palindrome passes", VXUSER_POLICY_NO_PALINDROME, nullptr, u"abXbc", ok},
        {"user name in another case", VXUSER_POLICY_NO_USER_NAME, nullptr, u"aLICE", VXUSER_E_PASSWORD_RULE},
        {"user name with more passes", VXUSER_POLICY_NO_USER_NAME, nullptr, u"Alice2", ok},
        {"old password differing in case is not reuse", 0, u"Secret", u"secret", ok},
        {"changed trailing digits are a sequence", VXUSER_POLICY_NO_SEQUENCE, u"spring19", u"spring20", VXUSER_E_PASSWORD_RULE},
        {"dropped trailing digits are a sequence", VXUSER_POLICY_NO_SEQUENCE, u"spring19", u"spring", VXUSER_E_PASSWORD_RULE},
        {"a changed letter is not a sequence", VXUSER_POLICY_NO_SEQUENCE, u"spring19", u"sprint19", ok},
        {"anagram with a repeated letter counts each once", VXUSER_POLICY_NO_ANAGRAM, u"aab", u"abb", ok},
        {"three classes with punctuation", VXUSER_POLICY_THREE_CLASSES, nullptr, u"secret1!", ok},
        {"three classes counts non-ASCII upper case", VXUSER_POLICY_THREE_CLASSES, nullptr, u"\u0416secret1", ok},
        {"letters without case count in no class", VXUSER_POLICY_THREE_CLASSES, nullptr, u"\u6F22\u5B57a1", VXUSER_E_PASSWORD_RULE},
        {"surrogates count in no class", VXUSER_POLICY_THREE_CLASSES, nullptr, u"a1\U0001F600", VXUSER_E_PASSWORD_RULE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new user for each row, so flags set by one row cannot decide the next.
        TestUser user;
        user.config().flags = c.flags;
        EXPECT_EQ(conform(user, c.password, c.old_password), c.expected);
    }
}

// The passwords here break several rules at once, or meet all but one, so the code that comes back
// tells which check ran first.
TEST(TokConfigPassword, RulesAreCheckedInOrder) {
    TestUser user;
    user.config().flags = 0xFE;
    user.config().min_length = 6;
    user.config().max_length = 8;
    user.config().min_digits = 1;
    // Four units against a minimum of 6, then nine against a maximum of 8.
    EXPECT_EQ(conform(user, u"Aa1!"), VXUSER_E_PASSWORD_TOO_SHORT);
    EXPECT_EQ(conform(user, u"Abcdefg1!"), VXUSER_E_PASSWORD_TOO_LONG);
    // The template comes before likeness to the old password.
    EXPECT_EQ(conform(user, u"Abcdefg", u"Abcdefg"), VXUSER_E_PASSWORD_RULE);
    // Now the required digit is there, so the password gets past the template and reaches the
    // comparison with the old one.
    EXPECT_EQ(conform(user, u"Abcdef1", u"Abcdef1"), VXUSER_E_PASSWORD_REUSED);
    // Reuse of the old one is found before the history is consulted.
    const DWORD history[] = {user.hash_password(u"Qwerty1!")};
    // Old and new are equal, so check_password_form throws before check_history is called.
    EXPECT_EQ(outcome([&] {
                  user.check_new_password_conformance(u"Qwerty1!", u"Qwerty1!", history, 1);
              }), VXUSER_E_PASSWORD_REUSED);
    // The old password now differs, which leaves the history as the only source of this code. Size
    // 5 with one value compares min(5, 1) = 1 entry.
    user.config().history_size = 5;
    EXPECT_EQ(outcome([&] {
                  user.check_new_password_conformance(u"Other12!", u"Qwerty1!", history, 1);
              }), VXUSER_E_PASSWORD_REUSED);
    // A history size of 0 turns the history off.
    user.config().history_size = 0;
    // Passing here also shows that "Qwerty1!" breaks no other rule under these settings, so the
    // refusal before it came from the history alone.
    EXPECT_EQ(outcome([&] {
                  user.check_new_password_conformance(u"Other12!", u"Qwerty1!", history, 1);
              }), ok);

    // "Aa1!" is also too short, so the locked code proves that the user's state is tested before
    // the length.
    user.unlocked = false;
    EXPECT_EQ(conform(user, u"Aa1!"), VXUSER_E_USER_LOCKED);
    // The user is still locked as well; not being loaded is reported first.
    user.loaded = false;
    EXPECT_EQ(conform(user, u"Aa1!"), VXUSER_E_NO_USER);
}

TEST(TokConfigPassword, LengthsAtAndPastTheBounds) {
    struct Case { const char* name; BYTE min, max; std::u16string password; DWORD expected; };
    // A length equal to a bound passes, as 255 units do. "ab" with one surrogate pair is four
    // units against a maximum of 3.
    const Case cases[] = {
        {"empty", 1, 255, u"", VXUSER_E_PASSWORD_TOO_SHORT},
        {"empty allowed by minimum 0", 0, 255, u"", ok},
        {"255 units", 1, 255, std::u16string(255, u'k'), ok},
        {"300 units", 1, 255, std::u16string(300, u'k'), VXUSER_E_PASSWORD_TOO_LONG},
        {"minimum above maximum, between them", 10, 5, u"abcdefg", VXUSER_E_PASSWORD_TOO_SHORT},
        {"minimum above maximum, above both", 10, 5, u"abcdefghijk", VXUSER_E_PASSWORD_TOO_LONG},
        {"surrogate pair counts two units", 1, 3, u"ab\U0001F600", VXUSER_E_PASSWORD_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A run of one letter is a palindrome, so the 255-unit row passes only while a new
        // TestUser leaves that rule off.
        TestUser user;
        user.config().min_length = c.min;
        user.config().max_length = c.max;
        EXPECT_EQ(conform(user, c.password), c.expected);
    }
}

TEST(TokConfigPassword, TemplateMinimaCountEachClass) {
    struct Case { const char* name; BYTE letters, digits, punctuation, letters_or_digits; const char16_t* password; bool passes; };
    // Each row has one minimum above 0, so only that class can fail. "ab1c" has the three letters
    // asked for and "ab12" only two; the space in "a!b c" is not punctuation; "a1!b!" has three
    // letters or digits where four are needed.
    const Case cases[] = {
        {"letters reached", 3, 0, 0, 0, u"ab1c", true},
        {"letters short", 3, 0, 0, 0, u"ab12", false},
        {"digits short", 0, 2, 0, 0, u"abc1", false},
        {"punctuation reached", 0, 0, 2, 0, u"a!b?", true},
        {"punctuation short", 0, 0, 2, 0, u"a!b c", false},
        {"letters or digits", 0, 0, 0, 4, u"a1!b2", true},
        {"letters or digits short", 0, 0, 0, 4, u"a1!b!", false},
        {"non-ASCII letters count", 3, 0, 0, 0, u"\u00E9\u00DF\u0416", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestUser user;
        user.config().min_letters = c.letters;
        user.config().min_digits = c.digits;
        user.config().min_punctuation = c.punctuation;
        user.config().min_letters_or_digits = c.letters_or_digits;
        // The template has no code of its own: any class that falls short gives the general rule
        // code.
        EXPECT_EQ(conform(user, c.password), c.passes ? ok : VXUSER_E_PASSWORD_RULE);
    }
}

TEST(TokConfigPassword, ClassesIgnoreTheProcessLocale) {
    TestUser user;
    // With a null name setlocale only asks. The string it returns may be overwritten by the next
    // call, so it is copied before the locale is changed.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    // In the "C" locale the C library's own tests do not take these non-ASCII characters for
    // letters or punctuation, so a class test that leaned on the locale would fail below.
    std::setlocale(LC_ALL, "C");
    EXPECT_TRUE(user.check_template_char(VXUSER_CLASS_LETTER, u'\u00E9'));
    EXPECT_TRUE(user.check_template_char(VXUSER_CLASS_LETTER_OR_DIGIT, u'\u0416'));
    EXPECT_TRUE(user.check_template_char(VXUSER_CLASS_PUNCTUATION, u'\u00BF'));
    EXPECT_TRUE(user.check_template_char(VXUSER_CLASS_DIGIT, u'7'));
    EXPECT_FALSE(user.check_template_char(VXUSER_CLASS_DIGIT, u'a'));
    // The two halves of a surrogate pair are looked at one by one and belong to neither class.
    EXPECT_FALSE(user.check_template_char(VXUSER_CLASS_LETTER, 0xD83D));
    EXPECT_FALSE(user.check_template_char(VXUSER_CLASS_PUNCTUATION, 0xDE00));
    // One past the last class code, answered by the default branch.
    EXPECT_FALSE(user.check_template_char(4, u'a'));
    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // EXPECT macros carry on after a failure, so this line is still reached.
    std::setlocale(LC_ALL, saved.c_str());
}

// Calls the rules directly, without flags and without the earlier checks, to reach inputs that
// check_password_form would settle first.
TEST(TokConfigPassword, LikenessRulesOnTheirOwn) {
    TestUser user;
    EXPECT_TRUE(user.is_anagram(u"listen", u"silent"));
    // Equal texts are anagrams at this level; check_password_form has already reported them as
    // reuse.
    EXPECT_TRUE(user.is_anagram(u"same", u"same"));
    EXPECT_FALSE(user.is_anagram(u"listen", u"silenT"));
    EXPECT_FALSE(user.is_anagram(u"abc", u"abcd"));
    // One unit above the comparison limit, so even identical texts give FALSE; at exactly 256 they
    // are still compared.
    const std::u16string long_text(257, u'z');
    EXPECT_FALSE(user.is_anagram(long_text.c_str(), long_text.c_str()));
    const std::u16string limit(256, u'z');
    EXPECT_TRUE(user.is_anagram(limit.c_str(), limit.c_str()));

    // The rests after "abc1" are empty and "2". In the next line nothing is shared, and both whole
    // texts are digits.
    EXPECT_TRUE(user.is_sequence(u"abc1", u"abc12"));
    EXPECT_TRUE(user.is_sequence(u"1234", u"5678"));
    EXPECT_FALSE(user.is_sequence(u"abc1", u"abc1"));
    // Only "ab" is shared, and the rests "c1" and "d1" start with a letter. For "abc1x" the rest
    // "x" is no digit.
    EXPECT_FALSE(user.is_sequence(u"abc1", u"abd1"));
    EXPECT_FALSE(user.is_sequence(u"abc1", u"abc1x"));
    // As many required digits as the maximum length turns the rule off; otherwise the rests "4"
    // and "5" would make a sequence.
    user.config().min_digits = 4;
    user.config().max_length = 4;
    EXPECT_FALSE(user.is_sequence(u"1234", u"1235"));

    EXPECT_TRUE(user.is_palindrome(u"abba"));
    EXPECT_FALSE(user.is_palindrome(u"abca"));
    // Units, not characters: a lone pair reads backwards as two other units.
    EXPECT_FALSE(user.is_palindrome(u"\U0001F600"));
    // Palindromes have no length limit like that of the anagrams. Changing unit 299 then breaks
    // the very first pair compared.
    std::u16string long_palindrome(300, u'q');
    EXPECT_TRUE(user.is_palindrome(long_palindrome.c_str()));
    long_palindrome[299] = u'r';
    EXPECT_FALSE(user.is_palindrome(long_palindrome.c_str()));
    // Null is read as the empty text: its size 0 differs from 1 here, and it is a palindrome in
    // the next line.
    EXPECT_FALSE(user.is_anagram(nullptr, u"a"));
    EXPECT_TRUE(user.is_palindrome(nullptr));
}

}  // namespace
