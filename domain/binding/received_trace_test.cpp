// The trace of a received document: the message the reader took, written
// again with every Base64 value as its length. A key hidden in any markup
// the reader knows never reaches it, and a document the reader refuses is
// traced as its length and the reader's error only.

#include "received_trace_test_util.h"
#include "vxlx/binding_test_hooks.h"

namespace {

using namespace received_trace_test;

// A token configuration whose one Token holds `token`, after `prolog`.
std::u16string document(std::u16string_view prolog, std::u16string_view token) {
    return with_key(std::u16string(prolog) +
                    u"<TCM_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain>"
                    u"<Name>KRD</Name></Domain></DomainPolicy><UserPolicy><User><UserID>"
                    u"<SID>S-1-5-21-10-20-30-1001</SID></UserID><Tokens><Token><Name>Password</Name>" +
                    std::u16string(token) +
                    u"</Token></Tokens></User></UserPolicy></SystemPolicy></TCM_SetUserInput>");
}

std::u16string repeated(std::u16string_view text, std::size_t times) {
    std::u16string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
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
        for (const std::string& line : lines) all += line;
        EXPECT_FALSE(holds_key_part(all)) << all;
        EXPECT_NE(all.find("<Name>Password</Name>"), std::string::npos) << all;
        EXPECT_EQ(all.find("<SymmetricKey>[24 bytes]</SymmetricKey>") != std::string::npos, c.bound)
            << all;
    }
}

// Reads `xml` as the handler would and as the trace does; checks the field's
// text is `folded` to the one and, with `markup`, only its length to the
// other, and that no line of the trace holds a part of the key.
template <class Message>
void check_field(const SetInput& input, const TextField& field, const std::u16string& xml,
                 const std::u16string& folded, bool markup) {
    Read<Message> read(xml, input.root);
    ASSERT_EQ(read.code, 0u) << read.gsoap_code;
    const std::string tag = field.tag;
    const std::string value = "<" + tag + ">" + escaped(folded) + "</" + tag + ">";
    EXPECT_NE(write(read.message, input.root).find(value), std::string::npos) << value;

    std::string all;
    for (const std::string& line : traced<Message>(xml, input.root)) all += line;
    EXPECT_FALSE(holds_key_part(all)) << all;
    const std::string shown =
        markup ? "<" + tag + ">[" + std::to_string(folded.size()) + " characters with markup]</" +
                     tag + ">"
               : value;
    EXPECT_NE(all.find(shown), std::string::npos) << shown << "\n" << all;
}

// Bad input: the trace judges a text field by its raw text. One whose start
// tag or content holds a '<' (an element, CDATA, a comment, a processing
// instruction, a declaration) is traced as its length, whatever the reader
// made of it: a comment or processing instruction that swallows a key's
// start tag, CDATA that turns the key element into text, the key's tag in
// the field's own start tag. The handler's read keeps the text as before;
// "&lt;" and markup outside the field leave the field traced as text.
TEST(ReceivedTrace, residue_a_text_field_whose_raw_text_holds_markup_is_traced_as_its_length) {
    struct Nested {
        const char* name;
        const char* field;  // null: every text field
        std::u16string before, attributes, content, folded;
        bool markup;
    };
    const std::u16string key_element = u"<SymmetricKey>{K}</SymmetricKey>";
    const Nested rows[] = {
        {"a key element", nullptr, u"", u"", key_element, key_element, true},
        {"a payload deeper, the key's end as text beside it", nullptr, u"", u"",
         u"x<a><Payload>{K1}</Payload><b/></a>{K2}", u"x<a><Payload>{K1}</Payload><b/></a>{K2}",
         true},
        {"a processing instruction holding ?< read past its end", nullptr, u"", u"",
         u"<?p ?<?><SymmetricKey a=\">\">{K}</SymmetricKey>", u"{K}", true},
        {"a declaration swallowing the key's start tag", nullptr, u"", u"",
         u"<!X <SymmetricKey>>{K}</SymmetricKey>", u"{K}", true},
        {"a comment with -- swallowing the key's start tag", nullptr, u"", u"",
         u"<!-- -- <SymmetricKey>>{K}</SymmetricKey>", u"{K}", true},
        {"CDATA holding the key element", nullptr, u"", u"",
         u"<![CDATA[<SymmetricKey>{K}</SymmetricKey>]]>", key_element, true},
        {"a CDATA-like section", nullptr, u"", u"", u"<![x[{K1}]]>{K2}", u"{K}", true},
        {"the key's tag inside the field's start tag", nullptr, u"", u" <SymmetricKey",
         u"{K}</SymmetricKey>", u"{K}", true},
        {"the key's tag in an attribute", nullptr, u"", u" a=\"<SymmetricKey>\"",
         u"{K}</SymmetricKey>", u"{K}", true},
        {"a comment in an attribute", nullptr, u"", u" a=\"<!-- -->\"", u"{K}", u"{K}", true},
        {"a self-closing field with markup in an attribute", nullptr, u"",
         u" a=\"<SymmetricKey>\"/", u"{K}", u"", true},
        {"&lt; in the text", nullptr, u"", u"", u"a&lt;b&gt;", u"a<b>", false},
        {"&lt; in an attribute", nullptr, u"", u" a=\"&lt;SymmetricKey&gt;\"", u"ann", u"ann",
         false},
        {"markup before the field's start tag", nullptr, u" <!-- <a> --> <?pi <b> ?>\n", u"",
         u"ann", u"ann", false},
        {"an attribute inside", "FullName", u"", u"", u"Ann <x a=\"{K}\"/>",
         u"Ann <x a=\"{K}\"/>", true},
        {"attributes in either quote inside", "FullName", u"", u"",
         u"<x a='{K1}' b=\"{K2}\">y</x>", u"<x a='{K1}' b=\"{K2}\">y</x>", true},
        {"an attribute of the field itself", "FullName", u"", u" a=\"{K}\"", u"Ann", u"Ann",
         false},
        {"a comment ended by -- and a later >", "KeyboardLayout", u"", u"",
         u"<!-- -- >" + key_element + u"<!-- -->", key_element, true},
        {"a processing instruction", "KeyboardLayout", u"", u"", u"<?pi x ?>" + key_element,
         key_element, true},
        {"a declaration with quotes", "KeyboardLayout", u"", u"",
         u"<!x '>" + key_element + u"<!y '>", key_element, true},
        {"CDATA beside a prefixed key element", "KeyboardLayout", u"", u"",
         u"<![CDATA[0409]]><ns:SymmetricKey xmlns:ns=\"urn:x\">{K}</ns:SymmetricKey>",
         u"0409<ns:SymmetricKey xmlns:ns=\"urn:x\">{K}</ns:SymmetricKey>", true},
        {"references spelling the key", "KeyboardLayout", u"", u"",
         u"<SymmetricKey>&#87;&#104;&#80;&#73;fiGfRLBtAuc4kVyvFnvUDmPyhSrJ</SymmetricKey>",
         key_element, true},
        {"blanks in tags", "KeyboardLayout", u"", u"", u"< SymmetricKey\n>{K}</SymmetricKey \t>",
         u"<SymmetricKey\n>{K}</SymmetricKey \t>", true},
    };
    std::size_t checked = 0;
    for (const SetInput& input : set_inputs) {
        for (const TextField& field : text_fields) {
            const std::u16string slot = u"{" + widen(field.name) + u"}";
            if (input.skeleton.find(slot) == std::u16string::npos) continue;
            for (const Nested& row : rows) {
                if (row.field && std::string_view(row.field) != field.name) continue;
                SCOPED_TRACE(std::string(input.root) + ", " + field.name + ": " + row.name);
                const std::u16string xml = filled(input, field, row.before, row.attributes, row.content);
                const std::u16string folded = with_key(row.folded);
                for_message_of(input, [&]<class Message>() {
                    check_field<Message>(input, field, xml, folded, row.markup);
                });
                ++checked;
            }
        }
    }
    // The 17 text fields of the four inputs, the FullName and KeyboardLayout
    // rows as often as those fields occur.
    EXPECT_EQ(checked, 14u * 17 + 3u * 2 + 6u * 3);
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
        {"a key nested in a text field past the bound",
         document(u"", u"<KeyboardLayout>" + repeated(u"<a>", 64) + u"<SymmetricKey>{K}</SymmetricKey>" +
                           repeated(u"</a>", 64) + u"</KeyboardLayout>"),
         "50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> expected = {"[" + std::to_string(c.xml.size()) +
                                                   " characters of XML not traced: gsoap code " +
                                                   c.error + "]"};
        EXPECT_EQ(traced(c.xml), expected);
    }
}

// A host with tracing off drops every line: the document is then not read
// for the trace at all (the handler reads it once).
TEST(ReceivedTrace, ASinkThatWantsNoLinesHasNoDocumentReadForIt) {
    class Unwanting : public RecordingSink {
    public:
        bool wants(std::uint32_t) override { return false; }
    };
    const std::u16string xml = document(u"", u"<SymmetricKey>{K}</SymmetricKey>");
    // The documents read and the messages written while `sink` is the sink.
    const auto trace_into = [&](RecordingSink& sink) {
        const std::size_t before = vx_binding::test::documents_read();
        {
            VXLX_trace_scope scope("received");
            VXLX_trace_received_xml<TCM_SetUserInput>(scope, xml.c_str(), "TCM_SetUserInput");
        }
        std::size_t messages = 0;
        for (const std::string& line : sink.lines()) messages += line[0] != '+' && line[0] != '-';
        return std::pair(vx_binding::test::documents_read() - before, messages);
    };
    {
        Unwanting sink;
        EXPECT_EQ(trace_into(sink), std::pair(std::size_t{0}, std::size_t{0}));
    }
    RecordingSink sink;
    const auto [read, messages] = trace_into(sink);
    EXPECT_EQ(read, 1u);
    EXPECT_GT(messages, 0u);
}

}  // namespace
