// The binder as a whole: which texts it reads or refuses with which code,
// what it writes around a message, and what reaches the trace.

#include "binding_test_util.h"

#include <gtest/gtest.h>

namespace {

using namespace binding_test;

// Every refused text and the failed marshal below end in this one code, so the tests tell the
// causes apart by the gSOAP code beside it.
constexpr std::uint32_t bad_document = 0xE0800003;
constexpr std::uint32_t binder_misuse = 0xE0800026;

// All elements are opened before the first is closed, so the depth equals levels. Inside a root
// the deepest element sits at levels + 1: nested(63) reaches 64 and nested(64) reaches 65.
std::string nested(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a>";
    for (int i = 0; i < levels; ++i) text += "</a>";
    return text;
}

std::string repeated(const std::string& element, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += element;
    return text;
}

// Each row gives the code and gSOAP code of the read and the Version left in the message. Both
// limits are tested on either side: 64 levels and 10000 elements pass, 65 and 10001 are refused. A
// refusal does not clear what was read before it, so rows that fail after the Version element
// still expect 5, while those that fail earlier or have no Version expect 0.
TEST(XmlBinder, ReadsOrRefusesWholeDocuments) {
    struct Case {
        const char* name;
        std::string document;
        std::uint32_t code;
        const char* gsoap_code;
        int version;
    };
    // The root is left open with its Version already closed, so a row can add content after it;
    // leaving out the end gives the cut-off text.
    const std::string root = "<TCM_SetUserInput><Version>5</Version>";
    const std::string end = "</TCM_SetUserInput>";
    // 4294967296 is 2^32, one more than 32 unsigned bits can hold; narrowed without a check it
    // would turn into 0. The row with the UTF-8 byte-order mark declares utf-16, which must not
    // disturb the read. Whatever follows the closed root is ignored, even a second message with
    // its own Version 7.
    const Case cases[] = {
        {"empty text", "", bad_document, "-1", 0},
        {"plain text", "hello <TCM_SetUserInput/>", bad_document, "6", 0},
        {"another message's root", "<DA_SetUserInput><Version>5</Version></DA_SetUserInput>",
         bad_document, "3", 0},
        {"root name differing in case", "<tcm_SetUserInput></tcm_SetUserInput>", bad_document, "3",
         0},
        {"text cut off inside the root", root + "<SystemPolicy>", bad_document, "-1", 5},
        {"nesting over 64 levels", root + nested(64) + end, bad_document, "50", 5},
        {"nesting of 64 levels, the root included", root + nested(63) + end, 0, "none", 5},
        {"over 10000 repeated elements",
         "<TCM_SetUserInput><SystemPolicy><DomainPolicy>" + repeated("<Domain/>", 10001) +
             "</DomainPolicy></SystemPolicy>" + end,
         bad_document, "44", 0},
        {"10000 repeated elements",
         "<TCM_SetUserInput><SystemPolicy><DomainPolicy>" + repeated("<Domain/>", 10000) +
             "</DomainPolicy></SystemPolicy>" + end,
         0, "none", 0},
        {"enumeration number beyond 32 bits",
         "<TCM_SetUserInput><SystemPolicy><UserPolicy><User><MultiFactorRule>4294967296"
         "</MultiFactorRule></User></UserPolicy></SystemPolicy>" + end,
         bad_document, "4", 0},
        {"root with a prefix bound to a namespace",
         "<x:TCM_SetUserInput xmlns:x=\"urn:any\"><Version>5</Version></x:TCM_SetUserInput>", 0,
         "none", 5},
        {"root with an unbound prefix", "<p:TCM_SetUserInput><Version>5</Version></p:TCM_SetUserInput>",
         0, "none", 5},
        {"byte-order mark, blanks, declaration, instruction and comments first",
         "\xEF\xBB\xBF \t\r\n<!-- a --><?xml version=\"1.0\" encoding=\"utf-16\"?>\n<?pi x?>"
         "<!-- b -->" + root + end,
         0, "none", 5},
        {"elements and text after the root",
         root + end + " text <DA_SetUserInput><Version>7</Version></DA_SetUserInput><x><y/></x> more",
         0, "none", 5},
        {"no Version", "<TCM_SetUserInput/>", 0, "none", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row reads into a new message, so no Version can carry over from the row before.
        Read<TCM_SetUserInput> read(std::string_view(c.document), "TCM_SetUserInput");
        EXPECT_EQ(read.code, c.code);
        EXPECT_EQ(read.gsoap_code, c.gsoap_code);
        EXPECT_EQ(read.message.Version, c.version);
    }
}

// The text counts up to the first NUL and no further. That leaves a complete document in the first
// case and an unclosed root in the second.
TEST(XmlBinder, InputEndsAtTheFirstNul) {
    const std::u16string whole = u"<TCM_SetUserInput><Version>5</Version></TCM_SetUserInput>";
    // The NUL is added as a single character, because a literal with the NUL inside it would end
    // there when turned into a string.
    Read<TCM_SetUserInput> before_garbage(whole + u'\0' + u"<<garbage", "TCM_SetUserInput");
    EXPECT_EQ(before_garbage.code, 0u);
    EXPECT_EQ(before_garbage.message.Version, 5);

    // 38 is the length of the opening tag (18) plus the Version element (20), so the NUL lands
    // just before the closing tag.
    Read<TCM_SetUserInput> inside_root(whole.substr(0, 38) + u'\0' + whole.substr(38),
                                       "TCM_SetUserInput");
    EXPECT_EQ(inside_root.code, bad_document);
    EXPECT_EQ(inside_root.gsoap_code, "-1");
}

// A null root name is refused by the constructor with binder_misuse, a null text only by unmarshal
// and with the code of an unreadable document.
TEST(XmlBinder, MisuseIsRefusedWithItsOwnCode) {
    TCM_SetUserInput message;
    try {
        VXLX_xml_binder<TCM_SetUserInput> binder(message, nullptr);
        // Reached only if nothing was thrown; without it a binder that accepts null would pass
        // unnoticed.
        ADD_FAILURE() << "a null root name was taken";
    } catch (const VXLX_error& error) {
        EXPECT_EQ(error.code(), binder_misuse);
    }
    VXLX_xml_binder<TCM_SetUserInput> binder(message, "TCM_SetUserInput");
    try {
        binder.unmarshal(nullptr);
        ADD_FAILURE() << "a null text was read";
    } catch (const VXLX_error& error) {
        EXPECT_EQ(error.code(), bad_document);
    }
}

TEST(XmlBinder, WritesTheUtf16DeclarationAndTheBareRoot) {
    DA_GetAllInfoOutput message;
    message.Version = 5;
    const std::string text = write(message, "DA_GetAllInfoOutput");
    // rfind with start 0 can match at index 0 only, so this is a prefix test: nothing may come
    // before the declaration.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"
                         "<DA_GetAllInfoOutput><Version>5</Version><SystemPolicy>",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("xmlns"), std::string::npos);
    // The search starts at 1 to pass over the declaration at 0, so a match would be a second one.
    EXPECT_EQ(text.find("<?xml", 1), std::string::npos);
}

TEST(XmlBinder, FailedMarshalKeepsTheCallersText) {
    QS_GetAuthStatusOutput message;
    QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy users;
    QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User user;
    unsigned char byte = 7;
    // The size of -1 is what makes marshal fail. When it throws, the caller's string must still
    // hold its earlier content, not a half-written document.
    vx_base64_bytes payload{&byte, -1};
    user.Payload = &payload;
    users.User.push_back(user);
    message.SystemPolicy.UserPolicy = &users;

    // The sink has to exist before the binder runs, because the gSOAP code is read back from the
    // trace.
    RecordingSink sink;
    VXLX_xml_binder<QS_GetAuthStatusOutput> binder(message, "QS_GetAuthStatusOutput");
    std::u16string xml = u"previous";
    try {
        binder.marshal(xml);
        ADD_FAILURE() << "a negative size was written";
    } catch (const VXLX_error& error) {
        EXPECT_EQ(error.code(), bad_document);
    }
    EXPECT_EQ(xml, u"previous");
    EXPECT_EQ(traced_gsoap_code(sink), "45");
}

TEST(XmlBinder, TraceCarriesTheOutputOnceAndNoKeyMaterial) {
    TCM_SetUserInput message;
    message.Version = 5;
    TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User user;
    TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens tokens;
    TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens_Token token;
    unsigned char key[] = "key-material-01";
    unsigned char blob[] = "payload-bytes-02";
    // The sizes 15 and 16 leave out the closing NUL of each literal, so it is not part of the
    // value.
    vx_base64_bytes key_value{key, 15};
    vx_base64_bytes blob_value{blob, 16};
    token.SymmetricKey = &key_value;
    token.Payload = &blob_value;
    tokens.Token.push_back(token);
    user.Tokens = &tokens;
    message.SystemPolicy.UserPolicy.User.push_back(user);

    RecordingSink sink;
    const std::string text = write(message, "TCM_SetUserInput");
    TCM_SetUserInput read;
    VXLX_xml_binder<TCM_SetUserInput> binder(read, "TCM_SetUserInput");
    binder.unmarshal(win32::utf8_to_utf16(text).c_str());
    const auto& read_token = read.SystemPolicy.UserPolicy.User[0].Tokens->Token[0];
    // Shows that the key did go through the written text and back, so its absence from the trace
    // is not due to an empty element.
    EXPECT_EQ(bytes(read_token.SymmetricKey), "key-material-01");

    // Counted over the write and the read together, so a second dump by unmarshal would make it 2.
    int dumps = 0;
    bool unmarshal_scope = false;
    for (const std::string& line : sink.lines()) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("a2V5LW1hdGVyaWFsLTAx"), std::string::npos);  // the key's Base64
        // These 20 characters cover the first 15 of the 16 payload bytes; the last byte falls into
        // a padded group that the search leaves out.
        EXPECT_EQ(line.find("cGF5bG9hZC1ieXRlcy0w"), std::string::npos);  // the payload's
        if (line.find("<TCM_SetUserInput><Version>") != std::string::npos) ++dumps;
        if (line.rfind("+ VXLX_xml_binder<TCM_SetUserInput>::unmarshal", 0) == 0)
            unmarshal_scope = true;
    }
    EXPECT_EQ(dumps, 1);
    EXPECT_TRUE(unmarshal_scope);
}

}  // namespace
