// Reading the four input messages: member order, repeated and unknown
// elements, and the value rules of enumerations, numbers, Base64 and text.

#include "binding_test_util.h"

#include <gtest/gtest.h>

namespace {

using namespace binding_test;

// Parses small XML texts into the message classes and checks the fields that come out. Three
// tables each place one varied element in a TCM_SetUserInput and compare the outcome, and the
// later tests read larger documents whose members stand out of schema order or are missing. A
// refused value shows as the code bad_document together with gSOAP code "4", while code 0 means
// that the fields can be inspected. The tests take references into read.message, so the Read
// object has to stay alive for as long as they are used.
constexpr std::uint32_t bad_document = 0xE0800003;

// A TCM_SetUserInput whose one user holds `user` and whose one token holds `token`.
std::string tcm(const std::string& token, const std::string& user = "") {
    // Both arguments go in as raw markup without escaping, so a case can supply tags, attributes
    // or broken values. With the default empty user, the one user holds Tokens and neither UserID
    // nor MultiFactorRule. Version is a valid 5, so a refusal comes from the inserted text and not
    // from the frame around it.
    return "<TCM_SetUserInput><Version>5</Version><SystemPolicy><UserPolicy><User>" + user +
           "<Tokens><Token>" + token + "</Token></Tokens></User></UserPolicy></SystemPolicy>"
           "</TCM_SetUserInput>";
}

using TcmToken = TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens_Token;

// Indexes and dereferences without checking, so the message needs a first user with Tokens present
// and at least one Token, as a successful read of a tcm() document gives. The reference points
// into read and must not outlive it.
const TcmToken& first_token(const Read<TCM_SetUserInput>& read) {
    return read.message.SystemPolicy.UserPolicy.User[0].Tokens->Token[0];
}

// An enumeration element is taken either as one of its texts, matched by exact case, or as a
// signed 32-bit number. Blanks around it are dropped. The number need not name a constant, so 17
// is stored as 17, while 2147483648 fails because it is one above the largest value. Empty content
// in any of its three forms gives tokenNameValue_Password.
TEST(MessageReading, EnumerationTexts) {
    struct Case {
        const char* name;
        const char* token;
        std::uint32_t code;
        // Compared just for the rows with code 0; the 0 in the refused rows is a filler that no
        // check looks at.
        int value;
    };
    const Case cases[] = {
        {"a text", "<Name>SmartCard</Name>", 0, tokenNameValue_SmartCard},
        {"a text with blanks around", "<Name>\n Tollmere\t</Name>", 0, tokenNameValue_Tollmere},
        {"a text in another case", "<Name>tollmere</Name>", bad_document, 0},
        {"a number in the table", "<Name>3</Name>", 0, tokenNameValue_Tollmere},
        {"a number outside the table", "<Name>17</Name>", 0, 17},
        {"a negative number", "<Name> -2 </Name>", 0, -2},
        {"a start and an end tag", "<Name></Name>", 0, tokenNameValue_Password},
        {"a self-closing element", "<Name/>", 0, tokenNameValue_Password},
        {"blanks only", "<Name>  </Name>", 0, tokenNameValue_Password},
        {"a number and text", "<Name>3x</Name>", bad_document, 0},
        {"a largest 32-bit number", "<Name>2147483647</Name>", 0, 2147483647},
        {"beyond 32 bits", "<Name>2147483648</Name>", bad_document, 0},
        {"markup inside", "<Name>Smart<b/>Card</Name>", bad_document, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The string made by tcm() is destroyed at the end of this declaration, so the checks
        // below can use what was read into the message but not the text behind the view.
        Read<TCM_SetUserInput> read(std::string_view(tcm(c.token)), "TCM_SetUserInput");
        EXPECT_EQ(read.code, c.code);
        if (c.code == 0) {
            EXPECT_EQ(first_token(read).Name, c.value);
        } else {
            EXPECT_EQ(read.gsoap_code, "4");
        }
    }
}

// Version is an unsigned byte, so 255 fits while 256 and -1 are refused rather than wrapped.
// Unlike an enumeration, it refuses a start tag followed directly by an end tag, yet it accepts
// the self-closing form and leaves 0.
TEST(MessageReading, VersionTexts) {
    struct Case {
        const char* name;
        const char* element;
        std::uint32_t code;
        int version;
    };
    // In the row with two elements, 5 is kept and the later 6 is passed over. The last row shows
    // that xsi:type, id and href do not change how the text is read, even with a type that is not
    // a number.
    const Case cases[] = {
        {"5", "<Version>5</Version>", 0, 5},
        {"leading zeros", "<Version>005</Version>", 0, 5},
        {"blanks around", "<Version> 5 </Version>", 0, 5},
        {"255", "<Version>255</Version>", 0, 255},
        {"256", "<Version>256</Version>", bad_document, 0},
        {"-1", "<Version>-1</Version>", bad_document, 0},
        {"5a", "<Version>5a</Version>", bad_document, 0},
        {"a word", "<Version>five</Version>", bad_document, 0},
        {"a start and an end tag", "<Version></Version>", bad_document, 0},
        {"a self-closing element", "<Version/>", 0, 0},
        {"twice: the first wins", "<Version>5</Version><Version>6</Version>", 0, 5},
        {"ignored attributes", "<Version xsi:type=\"xsd:string\" id=\"v\" href=\"#w\">5</Version>",
         0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document =
            std::string("<TCM_SetUserInput>") + c.element + "</TCM_SetUserInput>";
        Read<TCM_SetUserInput> read(std::string_view(document), "TCM_SetUserInput");
        EXPECT_EQ(read.code, c.code);
        // Checked for refused rows too: a text that does not parse must leave Version at 0, so the
        // leading 5 of "5a" may not stay behind.
        EXPECT_EQ(read.message.Version, c.version);
        if (c.code) {
            EXPECT_EQ(read.gsoap_code, "4");
        }
    }
}

// Blanks and line breaks between Base64 characters are skipped, and the first = ends the data, so
// what follows it is not held against the alphabet. A foreign character before that point, or a
// child element, refuses the document. An xsi:nil attribute does not discard content: the marked
// element still reads as ABC.
TEST(MessageReading, Base64Texts) {
    struct Case {
        const char* name;
        const char* element;
        std::uint32_t code;
        // bytes() has to keep two kinds of empty apart: an empty text for a start and an end tag,
        // and "no data" for the self-closing element.
        const char* bytes;
    };
    const Case cases[] = {
        {"padded", "<SymmetricKey>QUI=</SymmetricKey>", 0, "AB"},
        {"blanks and line breaks between", "<SymmetricKey> QU\r\nJ\tD </SymmetricKey>", 0, "ABC"},
        {"anything after the first =", "<SymmetricKey>QUJD=*!x</SymmetricKey>", 0, "ABC"},
        {"a character outside the alphabet", "<SymmetricKey>QU*D</SymmetricKey>", bad_document,
         ""},
        {"markup inside", "<SymmetricKey>QU<x/>JD</SymmetricKey>", bad_document, ""},
        {"a start and an end tag", "<SymmetricKey></SymmetricKey>", 0, ""},
        {"a self-closing element", "<SymmetricKey/>", 0, "no data"},
        {"xsi:nil", "<SymmetricKey xsi:nil=\"true\">QUJD</SymmetricKey>", 0, "ABC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read<TCM_SetUserInput> read(std::string_view(tcm(c.element)), "TCM_SetUserInput");
        EXPECT_EQ(read.code, c.code);
        if (c.code == 0) {
            EXPECT_EQ(bytes(first_token(read).SymmetricKey), c.bytes);
        } else {
            EXPECT_EQ(read.gsoap_code, "4");
        }
    }
}

// A text member keeps its blanks at both ends, and a child element stays in the text as its own
// markup instead of refusing the document as it does for enumerations and Base64. The bytes EF BB
// BF, a byte order mark, are dropped even in the middle.
TEST(MessageReading, WideTextIsTakenExactly) {
    // The hexadecimal reference 41 becomes A. The decimal reference 233 and the bytes C3 A9 both
    // become U+00E9, hence two of them in a row. The bytes F0 9F 98 80 are the single character
    // U+1F600, which takes two UTF-16 units.
    const std::string layout =
        "<KeyboardLayout> a&amp;b&lt;&#x41;&#233;\xC3\xA9<i k=\"v\">c</i>\xEF\xBB\xBF"
        "\xF0\x9F\x98\x80 </KeyboardLayout>";
    Read<TCM_SetUserInput> read(std::string_view(tcm(layout)), "TCM_SetUserInput");
    ASSERT_EQ(read.code, 0u);
    ASSERT_NE(first_token(read).KeyboardLayout, nullptr);
    EXPECT_EQ(*first_token(read).KeyboardLayout, u" a&b<A\u00e9\u00e9<i k=\"v\">c</i>\U0001F600 ");

    // A self-closing text element counts as present and empty, so its pointer is set. An absent
    // one leaves a null pointer, as FullName does in DaActivateDomain.
    Read<TCM_SetUserInput> empty(std::string_view(tcm("<KeyboardLayout/>")), "TCM_SetUserInput");
    ASSERT_NE(first_token(empty).KeyboardLayout, nullptr);
    EXPECT_EQ(*first_token(empty).KeyboardLayout, u"");
}

// Members are matched by name wherever they stand among their siblings, and an unknown element is
// skipped with everything inside it. If the Version inside x counted, the first-one-wins rule
// would keep 9 instead of 5. The prefix of n:Name is ignored although nothing declares it, and
// Status is unknown here because this message's Token has no such member.
TEST(MessageReading, TcmMembersInAnyOrderAroundUnknownElements) {
    const std::string document =
        "<TCM_SetUserInput><x><Version>9</Version></x>"
        "<SystemPolicy><UserPolicy>"
        "<User><Tokens><Token><q:Extra><Name>2</Name></q:Extra><Status>Enabled</Status>"
        "<n:Name>Fingerprint</n:Name></Token></Tokens><UserID><SID>S-1-5-21-7</SID></UserID>"
        "<MultiFactorRule/></User>"
        "<Foreign><User/></Foreign>"
        "<User><SOAP-ENV:Header><a/></SOAP-ENV:Header>"
        "<Env:Body xmlns:Env=\"http://schemas.xmlsoap.org/soap/envelope/\"/>"
        "<UserID><SID> S-1 </SID></UserID><MultiFactorRule xsi:type=\"q\" href=\"#z\">AND"
        "</MultiFactorRule><Tokens xsi:nil=\"true\"/></User>"
        "</UserPolicy></SystemPolicy><Version>5</Version></TCM_SetUserInput>";
    Read<TCM_SetUserInput> read(std::string_view(document), "TCM_SetUserInput");
    ASSERT_EQ(read.code, 0u);
    EXPECT_EQ(read.message.Version, 5);
    const auto& users = read.message.SystemPolicy.UserPolicy;
    // The User inside Foreign is skipped with its parent, so the count is 2 and not 3. This must
    // be a fatal assertion, because the lines below index both users.
    ASSERT_EQ(users.User.size(), 2u);
    EXPECT_EQ(utf8(users.User[0].UserID.SID), "S-1-5-21-7");
    // A self-closing optional enumeration is present with the first value.
    ASSERT_NE(users.User[0].MultiFactorRule, nullptr);
    EXPECT_EQ(*users.User[0].MultiFactorRule, multiFactorRuleValue_OR);
    ASSERT_EQ(users.User[0].Tokens->Token.size(), 1u);
    EXPECT_EQ(users.User[0].Tokens->Token[0].Name, tokenNameValue_Fingerprint);
    EXPECT_EQ(utf8(users.User[1].UserID.SID), " S-1 ");
    ASSERT_NE(users.User[1].MultiFactorRule, nullptr);
    EXPECT_EQ(*users.User[1].MultiFactorRule, multiFactorRuleValue_AND);
    // The second user's Tokens is self-closing and marked xsi:nil, yet it counts as present: the
    // pointer is set and the list is empty.
    ASSERT_NE(users.User[1].Tokens, nullptr);
    EXPECT_EQ(users.User[1].Tokens->Token.size(), 0u);
    EXPECT_EQ(read.message.SystemPolicy.DomainPolicy.Domain.size(), 0u);
}

// In SOAP encoding an href can point at an element with the matching id that holds the real
// content. Here two candidates carry id "p", one inside the message and one after its root, named
// like the XML type of SystemPolicy. Neither may be pulled in, and the extra element after the
// root does not make the read fail.
TEST(MessageReading, HrefNeverMakesOneElementStandForAnother) {
    const std::string document =
        "<TCM_SetUserInput><Version>5</Version><SystemPolicy href=\"#p\"/>"
        "<Other id=\"p\"><UserPolicy><User><UserID><SID>S-1</SID></UserID></User></UserPolicy>"
        "</Other></TCM_SetUserInput>"
        "<TCM_SetUserInput-SystemPolicy id=\"p\"><UserPolicy><User/></UserPolicy>"
        "</TCM_SetUserInput-SystemPolicy>";
    Read<TCM_SetUserInput> read(std::string_view(document), "TCM_SetUserInput");
    ASSERT_EQ(read.code, 0u);
    EXPECT_TRUE(read.message.SystemPolicy.UserPolicy.User.empty());
}

TEST(MessageReading, TcmWithoutSystemPolicyKeepsDefaults) {
    Read<TCM_SetUserInput> read(std::string_view("<TCM_SetUserInput><Version>5</Version>"
                                                 "</TCM_SetUserInput>"),
                                "TCM_SetUserInput");
    ASSERT_EQ(read.code, 0u);
    // SystemPolicy and UserPolicy are held by value, so they exist without their elements and the
    // path to the empty user list needs no null check.
    EXPECT_EQ(read.message.SystemPolicy.UserPolicy.User.size(), 0u);
}

// SystemPolicy comes before Version and ActivationState before Name, so this also covers member
// order at two levels.
TEST(MessageReading, DaActivateDomain) {
    const std::string document =
        "<DA_ActivateDomain><SystemPolicy>"
        "<TollmerePolicy/>"
        "<DomainPolicy><Domain><ActivationState><Command>Deactivate</Command></ActivationState>"
        "<Name> KRD</Name></Domain></DomainPolicy>"
        "<UserPolicy><User><UserID><SID>S-1-5-21-9</SID><NTDomain>CORP</NTDomain>"
        "<Name>ann</Name></UserID><MultiFactorRule>AND</MultiFactorRule><Tokens>"
        "<Token><Name>Password</Name><Status>Disabled</Status><Payload>AQID</Payload>"
        "<TollmereData>BA==</TollmereData></Token></Tokens></User></UserPolicy>"
        "</SystemPolicy><Version>5</Version></DA_ActivateDomain>";
    Read<DA_ActivateDomain> read(std::string_view(document), "DA_ActivateDomain");
    ASSERT_EQ(read.code, 0u);
    const auto& policy = read.message.SystemPolicy;
    EXPECT_EQ(read.message.Version, 5);
    EXPECT_EQ(policy.OneStepLogonPolicy, nullptr);
    ASSERT_NE(policy.TollmerePolicy, nullptr);
    // The self-closing TollmerePolicy creates the object, and its nested command then has the
    // default, Enable. Absent and empty therefore differ: OneStepLogonPolicy, which is not in the
    // document, stays null.
    EXPECT_EQ(policy.TollmerePolicy->Status.Command, statusValueToSet_Enable);
    EXPECT_EQ(policy.TollmerePolicy->Types.Type.size(), 0u);
    EXPECT_EQ(utf8(policy.DomainPolicy.Domain.Name), " KRD");
    EXPECT_EQ(policy.DomainPolicy.Domain.ActivationState.Command,
              activationStateCommand_Deactivate);
    ASSERT_NE(policy.UserPolicy, nullptr);
    ASSERT_EQ(policy.UserPolicy->User.size(), 1u);
    const auto& user = policy.UserPolicy->User[0];
    ASSERT_NE(user.UserID, nullptr);
    EXPECT_EQ(utf8(user.UserID->SID), "S-1-5-21-9");
    ASSERT_NE(user.UserID->Name, nullptr);
    EXPECT_EQ(utf8(*user.UserID->Name), "ann");
    EXPECT_EQ(user.UserID->FullName, nullptr);
    EXPECT_EQ(user.MultiFactorRule, multiFactorRuleValue_AND);
    ASSERT_EQ(user.Tokens.Token.size(), 1u);
    EXPECT_EQ(user.Tokens.Token[0].Status, statusValue_Disabled);
    EXPECT_EQ(bytes(user.Tokens.Token[0].Payload), "\x01\x02\x03");
    EXPECT_EQ(bytes(user.Tokens.Token[0].TollmereData), "\x04");
    EXPECT_EQ(user.Tokens.Token[0].SymmetricKey, nullptr);
}

// The three users leave out different members, so that for UserID, MultiFactorRule and Tokens a
// null pointer can be told from one that is set.
TEST(MessageReading, DaSetUserInput) {
    const std::string document =
        "<DA_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy>"
        "<Domain><Name>A</Name></Domain><Domain><Name>KRD</Name><ActivationState><Command>"
        "RemoveUser</Command></ActivationState></Domain><Domain><Name>KRD</Name></Domain>"
        "</DomainPolicy><UserPolicy>"
        "<User><UserID><SID>S-1</SID></UserID><MultiFactorRule></MultiFactorRule></User>"
        "<User><UserID><SID>S-2</SID></UserID><Tokens/></User>"
        "<User><Tokens><Token><Name>SmartCard</Name><TollmereData>QQ==</TollmereData>"
        "<KeyboardLayout>0409</KeyboardLayout></Token></Tokens></User>"
        "</UserPolicy></SystemPolicy></DA_SetUserInput>";
    Read<DA_SetUserInput> read(std::string_view(document), "DA_SetUserInput");
    ASSERT_EQ(read.code, 0u);
    const auto& policy = read.message.SystemPolicy;
    // Repeated elements are neither merged nor dropped by name: both KRD domains are kept, in
    // document order. The second carries a command, and the third falls back to AddUser.
    ASSERT_EQ(policy.DomainPolicy.Domain.size(), 3u);
    EXPECT_EQ(utf8(policy.DomainPolicy.Domain[0].Name), "A");
    EXPECT_EQ(policy.DomainPolicy.Domain[1].ActivationState.Command,
              activationStateCommand_RemoveUser);
    EXPECT_EQ(policy.DomainPolicy.Domain[2].ActivationState.Command,
              activationStateCommand_AddUser);
    ASSERT_EQ(policy.UserPolicy.User.size(), 3u);
    const auto& users = policy.UserPolicy.User;
    ASSERT_NE(users[0].MultiFactorRule, nullptr);
    EXPECT_EQ(*users[0].MultiFactorRule, multiFactorRuleValue_OR);
    EXPECT_EQ(users[0].Tokens, nullptr);
    EXPECT_EQ(users[1].MultiFactorRule, nullptr);
    ASSERT_NE(users[1].Tokens, nullptr);
    EXPECT_EQ(users[1].Tokens->Token.size(), 0u);
    EXPECT_EQ(users[2].UserID, nullptr);
    ASSERT_EQ(users[2].Tokens->Token.size(), 1u);
    // TollmereData precedes KeyboardLayout in this token but is no member of this message's Token.
    // It is skipped, and the layout after it is still read.
    EXPECT_EQ(users[2].Tokens->Token[0].Name, tokenNameValue_SmartCard);
    EXPECT_EQ(utf8(*users[2].Tokens->Token[0].KeyboardLayout), "0409");
}

TEST(MessageReading, DpmSetAllPoliciesInput) {
    const std::string document =
        "<DPM_SetAllPoliciesInput><Version>5</Version><SystemPolicy>"
        "<TollmerePolicy><Status><Command>Disable</Command></Status>"
        "<Types><Type><Name>Passphrase</Name></Type><Type><Name>1</Name></Type></Types>"
        "</TollmerePolicy>"
        "<UserPolicy><User><UserID><SID>S-1-5-21-3</SID></UserID><Tokens>"
        "<Token><Name>Password</Name><Status>Disabled</Status></Token><Token/><Token/>"
        "<Token><Name>Tollmere</Name></Token></Tokens></User></UserPolicy>"
        "</SystemPolicy></DPM_SetAllPoliciesInput>";
    Read<DPM_SetAllPoliciesInput> read(std::string_view(document), "DPM_SetAllPoliciesInput");
    ASSERT_EQ(read.code, 0u);
    const auto& policy = read.message.SystemPolicy;
    EXPECT_EQ(policy.OneStepLogonPolicy, nullptr);
    ASSERT_NE(policy.TollmerePolicy, nullptr);
    EXPECT_EQ(policy.TollmerePolicy->Status.Command, statusValueToSet_Disable);
    // USBRequired is not in the document, so its command is the default Enable and does not follow
    // the Disable of the enclosing policy.
    EXPECT_EQ(policy.TollmerePolicy->USBRequired.Status.Command, statusValueToSet_Enable);
    ASSERT_EQ(policy.TollmerePolicy->Types.Type.size(), 2u);
    // The second Type gives its name as the number 1, which stands for the same value as the text
    // of this constant.
    EXPECT_EQ(policy.TollmerePolicy->Types.Type[1].Name, tollmereNameValue_LiveQuestions);
    ASSERT_NE(policy.UserPolicy, nullptr);
    const auto& user = policy.UserPolicy->User[0];
    EXPECT_EQ(utf8(user.UserID.SID), "S-1-5-21-3");
    // The two self-closing Token elements count as entries, so the token named Tollmere is at
    // index 3.
    ASSERT_EQ(user.Tokens.Token.size(), 4u);
    EXPECT_EQ(user.Tokens.Token[0].Status, statusValue_Disabled);
    EXPECT_EQ(user.Tokens.Token[3].Name, tokenNameValue_Tollmere);

    // The tokens' Status takes "Enabled" and "Disabled", not the commands.
    Read<DPM_SetAllPoliciesInput> command(
        std::string_view("<DPM_SetAllPoliciesInput><SystemPolicy><UserPolicy><User><Tokens>"
                         "<Token><Status>Enable</Status></Token></Tokens></User></UserPolicy>"
                         "</SystemPolicy></DPM_SetAllPoliciesInput>"),
        "DPM_SetAllPoliciesInput");
    // One bad value deep in the tree fails the whole read with the same codes as in the tables
    // above.
    EXPECT_EQ(command.code, bad_document);
    EXPECT_EQ(command.gsoap_code, "4");
}

}  // namespace
