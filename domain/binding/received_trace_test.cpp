// The trace of a received document: the message the reader took, written
// again with every Base64 value as its length. A key hidden in any markup
// the reader knows never reaches it, and a document the reader refuses is
// traced as its length and the reader's error only.

#include "binding_test_util.h"
#include "util/trace_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace binding_test;

// 24 bytes: Base64 without padding, so that every character is the key's.
const std::string key = "\x5a\x13\xc8\x7e\x21\x9f\x44\xb0\x6d\x02\xe7\x38\x91\x5c\xaf\x16\x7b\xd4\x0e\x63\xf2\x85\x2a\xc9";
const std::u16string key_text = u"WhPIfiGfRLBtAuc4kVyvFnvUDmPyhSrJ";

// `pattern` with {K} as the key's Base64, {K1} and {K2} as its halves.
std::u16string with_key(std::u16string pattern) {
    const std::pair<std::u16string, std::u16string> marks[] = {
        {u"{K1}", key_text.substr(0, 16)}, {u"{K2}", key_text.substr(16)}, {u"{K}", key_text}};
    for (const auto& [mark, text] : marks) {
        for (std::size_t at = pattern.find(mark); at != pattern.npos; at = pattern.find(mark))
            pattern.replace(at, mark.size(), text);
    }
    return pattern;
}

// A token configuration whose one Token holds `token`, after `prolog`.
std::u16string document(std::u16string_view prolog, std::u16string_view token) {
    return with_key(std::u16string(prolog) +
                    u"<TCM_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain>"
                    u"<Name>KRD</Name></Domain></DomainPolicy><UserPolicy><User><UserID>"
                    u"<SID>S-1-5-21-10-20-30-1001</SID></UserID><Tokens><Token><Name>Password</Name>" +
                    std::u16string(token) +
                    u"</Token></Tokens></User></UserPolicy></SystemPolicy></TCM_SetUserInput>");
}

// The messages the trace got for `xml`, without the scope's prefix.
std::vector<std::string> traced(const std::u16string& xml) {
    RecordingSink sink;
    std::vector<std::string> messages;
    {
        VXLX_trace_scope scope("received");
        sink.clear();
        VXLX_trace_received_xml<TCM_SetUserInput>(scope, xml.c_str(), "TCM_SetUserInput");
        const std::string prefix = "received (" + std::to_string(scope.sequence()) + "): ";
        for (const std::string& line : sink.lines()) {
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
            messages.push_back(line.substr(prefix.size()));
        }
    }
    return messages;
}

// Any eight characters of the key in a row: a part of it is as bad as all.
bool holds_key_part(const std::string& line) {
    const std::string text = win32::utf16_to_utf8(key_text);
    for (std::size_t at = 0; at + 8 <= text.size(); ++at) {
        if (line.find(text.substr(at, 8)) != std::string::npos) return true;
    }
    return false;
}

TEST(ReceivedTrace, residue_a_key_hidden_in_markup_never_reaches_the_trace) {
    struct Case {
        const char* name;
        std::u16string prolog, token;
        bool bound;  // the reader takes the key as the token's SymmetricKey
    };
    const Case cases[] = {
        {"plain", u"", u"<SymmetricKey>{K}</SymmetricKey>", true},
        {"a comment ended by -- and a later >", u"",
         u"<!-- -- ><SymmetricKey>{K}</SymmetricKey><!-- -->", true},
        {"an end tag in a comment in the key", u"",
         u"<SymmetricKey>{K1}<!-- </SymmetricKey> -->{K2}</SymmetricKey>", true},
        {"a processing instruction ends only at ?>", u"<?pi ?><?x ? >",
         u"<?pi x ><SymmetricKey>{K}</SymmetricKey><?y ?>", false},
        {"a processing instruction in the key", u"",
         u"<SymmetricKey>{K1}<?x </SymmetricKey> ?>{K2}</SymmetricKey>", true},
        {"a declaration with quotes", u"<!DOCTYPE t [ <!ENTITY e \"'\"> ]>",
         u"<!x '><SymmetricKey>{K}</SymmetricKey><!y '>", true},
        {"CDATA", u"", u"<SymmetricKey><![CDATA[{K1}]]>{K2}</SymmetricKey>", true},
        {"CDATA holding markup", u"",
         u"<KeyboardLayout><![CDATA[<SymmetricKey>]]></KeyboardLayout><SymmetricKey>{K}</SymmetricKey>",
         true},
        {"blanks in tags", u" \r\n\t", u"<SymmetricKey\n>{K}</SymmetricKey \t>", true},
        {"byte-order marks", u"\uFEFF", u"<Symmetric\uFEFFKey>{K1}\uFEFF{K2}</SymmetricKey>", true},
        {"references spelling the key", u"",
         u"<SymmetricKey>&#87;&#104;&#80;&#73;fiGfRLBtAuc4kVyvFnvUDmPyhSrJ</SymmetricKey>", true},
        {"an attribute value", u"", u"<Note a=\"<SymmetricKey>{K}</SymmetricKey>\"/>", false},
        {"an attribute value with the other quote", u"",
         u"<Note a='\"'><SymmetricKey>{K}</SymmetricKey></Note><x b='\"'/>", false},
        {"a namespace prefix", u"", u"<ns:SymmetricKey xmlns:ns=\"urn:x\">{K}</ns:SymmetricKey>", true},
        {"two prefixes", u"", u"<a:b:SymmetricKey>{K}</a:b:SymmetricKey>", false},
        {"an unknown element", u"", u"<Extra><SymmetricKey>{K}</SymmetricKey></Extra>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string xml = document(c.prolog, c.token);
        Read<TCM_SetUserInput> read(xml, "TCM_SetUserInput");
        ASSERT_EQ(read.code, 0u) << read.gsoap_code;
        const auto& token = read.message.SystemPolicy.UserPolicy.User.at(0).Tokens->Token.at(0);
        EXPECT_EQ(bytes(token.SymmetricKey) == key, c.bound) << bytes(token.SymmetricKey).size();

        const std::vector<std::string> lines = traced(xml);
        ASSERT_FALSE(lines.empty());
        std::string all;
        for (const std::string& line : lines) {
            EXPECT_FALSE(holds_key_part(line)) << line;
            all += line;
        }
        EXPECT_NE(all.find("<Name>Password</Name>"), std::string::npos) << all;
        EXPECT_EQ(all.find("<SymmetricKey>[24 bytes]</SymmetricKey>") != std::string::npos, c.bound)
            << all;
    }
}

// Bad input: what the reader refuses is traced as its length and the
// reader's error, with none of its text, however much of it would read.
TEST(ReceivedTrace, residue_a_refused_document_is_traced_as_its_length_only) {
    struct Case {
        const char* name;
        std::u16string xml;
        std::string error;
    };
    const Case cases[] = {
        {"a key element left open", document(u"", u"<SymmetricKey>{K}"), "3"},
        {"quotes in names", document(u"", u"<a\"><SymmetricKey>{K}</SymmetricKey><b\"/>"), "3"},
        {"an unterminated comment before the key", document(u"", u"<!-- <SymmetricKey>{K}"), "-1"},
        {"a key that is no Base64", document(u"", u"<SymmetricKey>{K}*{K}</SymmetricKey>"), "4"},
        {"another root", with_key(u"<DA_SetUserInput><SymmetricKey>{K}</SymmetricKey></DA_SetUserInput>"),
         "3"},
        {"text before the root", with_key(u"{K}<TCM_SetUserInput/>"), "6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> expected = {"[" + std::to_string(c.xml.size()) +
                                                   " characters of XML not traced: gsoap code " +
                                                   c.error + "]"};
        EXPECT_EQ(traced(c.xml), expected);
    }
}

}  // namespace
