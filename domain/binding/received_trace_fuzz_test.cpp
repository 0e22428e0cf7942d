// A seeded differential run over the received-document trace: documents of
// the four Set inputs with a key planted in one text field in shapes drawn
// at random (markup of every kind, references, odd blanks, edge characters,
// broken markup). The trace must hold no part of the key, refuse exactly the
// documents the handler's read refuses, and show every text field as the
// handler read it or as that text's length.
// VX_FUZZ_DOCUMENTS and VX_FUZZ_SEED make a longer run by hand; the default
// is a short one for every build.

#include "received_trace_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

using namespace received_trace_test;

class Shapes {
public:
    explicit Shapes(std::uint64_t seed) : random_(seed) {}

    // The content, start-tag attributes and text before the start tag of a
    // field that carries the key somewhere other than as its own plain text.
    struct Field {
        std::u16string before, attributes, content;
    };
    Field field() {
        Field f;
        if (chance(8)) f.before = pick({u"<!-- " + carrier(1) + u" -->", u"<?p " + carrier(1) + u" ?>",
                                        filler(), u" \r\n\t"});
        const int shape = below(12);
        if (shape == 0) {
            f.attributes = pick({u" a=\"<SymmetricKey>\"", u" <SymmetricKey", u" a='<!-- -->'",
                                 u" a=\"<SymmetricKey>\"/"});
            f.content = spelled() + u"</SymmetricKey>";
            return f;
        }
        if (shape == 1) f.attributes = pick({u" a=\"" + key_text + u"\"", u" a='&lt;x'", u" b=\"\""});
        std::vector<std::u16string> parts;
        const int carriers = 1 + below(2);
        for (int i = 0; i < carriers; ++i) parts.push_back(carrier(0));
        for (int i = below(4); i > 0; --i) parts.insert(parts.begin() + below(int(parts.size()) + 1), filler());
        for (const auto& part : parts) f.content += part;
        return f;
    }

private:
    bool chance(int in) { return below(in) == 0; }
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    std::u16string pick(std::initializer_list<std::u16string> options) {
        return *(options.begin() + below(int(options.size())));
    }

    std::u16string blank() { return pick({u"", u" ", u"\n", u"\t", u"\r\n", u"  \t"}); }

    // The key's Base64 as the reader could take it: whole, split by markup,
    // or some characters as references.
    std::u16string spelled() {
        const std::size_t at = 1 + std::size_t(below(int(key_text.size()) - 1));
        const std::u16string a = key_text.substr(0, at), b = key_text.substr(at);
        switch (below(6)) {
        case 0: return key_text;
        case 1: return a + u"<!-- " + pick({u"", u"-", u"</SymmetricKey>"}) + u" -->" + b;
        case 2: return a + u"<?x " + pick({u"", u"</SymmetricKey>", u"?<"}) + u" ?>" + b;
        case 3: return u"<![CDATA[" + a + u"]]>" + b;
        case 4: {
            std::u16string out;
            for (char16_t c : key_text) {
                if (chance(3)) {
                    const std::string ref = chance(2) ? "&#" + std::to_string(int(c)) + ";"
                                                      : "&#x" + hex(c) + ";";
                    out += widen(ref);
                } else {
                    out += c;
                }
            }
            return out;
        }
        default: return a + blank() + b;
        }
    }

    static std::string hex(int c) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (; c; c >>= 4) out.insert(out.begin(), digits[c & 15]);
        return out;
    }

    std::u16string key_element() {
        const std::u16string name =
            pick({u"SymmetricKey", u"SymmetricKey", u"ns:SymmetricKey", u"a:b:SymmetricKey"});
        const std::u16string attributes = pick(
            {u"", u"", u" a=\">\"", u" a='\"'", u" xmlns:ns=\"urn:x\"", u" a=\"<\"", u" a='&lt;'"});
        return u"<" + pick({u"", u"", u" "}) + name + attributes + blank() + u">" + spelled() + u"</" +
               name + blank() + u">";
    }

    // Markup that holds the key somewhere, `depth` levels inside others.
    std::u16string carrier(int depth) {
        const std::u16string inner = chance(2) ? key_element() : spelled();
        switch (below(depth < 2 ? 13 : 12)) {
        case 0: return key_element();
        case 1: return u"<![CDATA[" + inner + u"]]>";
        case 2: return u"<!--" + pick({u" ", u" -- ", u" - ", u" -- > "}) + inner + pick({u" ", u"-"}) + u"-->";
        case 3: return u"<?p " + pick({u"", u"?<?>", u"> ", u"? "}) + inner + u" ?>";
        case 4: return u"<?p ?<?>" + key_element();
        case 5: return u"<!X " + inner + u">";
        case 6: return u"<!X <SymmetricKey>>" + key_text + u"</SymmetricKey>";
        case 7: return u"<!-- -- <SymmetricKey>>" + key_text + u"</SymmetricKey>";
        case 8: return u"<![x[" + inner + u"]]>";
        case 9: return u"<x a=\"" + key_text + u"\"/>";
        case 10: return u"<x a='" + key_text.substr(0, 16) + u"' b=\"" + key_text.substr(16) + u"\">y</x>";
        case 11: return key_text.substr(0, 16) + u"<b/>" + key_text.substr(16);
        default: {
            const std::u16string tag = pick({u"a", u"Payload", u"Name", u"SID"});
            return u"<" + tag + u">" + carrier(depth + 1) + u"</" + tag + u">";
        }
        }
    }

    // Text around the carriers: plain, references, blanks, characters at
    // the edges of UTF-8's lengths, and markup left broken.
    std::u16string filler() {
        return pick({u"ann", u"Ann Lee", u"S-1-5-21-1", u"&lt;b&gt;", u"&amp;", u"&quot;&apos;",
                     u"&#60;x&#62;", u"&#x3C;", u" \t\r\n", u"\u0085\u00A0\u2028", u"\u007F\u0080",
                     u"\u07FF\u0800", u"\uFEFF", u"\uFFFD\uFFFF", u"\U00010000\U0010FFFF",
                     u"\xD800", u"<", u">", u"&", u"]]>", u"<!", u"<?", u"</", u"-->", u"&#;",
                     u"&#xD800;", u"<a", u"?>", u"&#0;"});
    }

    std::mt19937_64 random_;
};

// The text of each <tag>...</tag> in `xml`, in order.
std::vector<std::string> texts_of(const std::string& xml, const std::string& tag) {
    std::vector<std::string> texts;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const std::size_t end = xml.find(close, at);
        if (end == std::string::npos) break;
        texts.push_back(xml.substr(at + open.size(), end - at - open.size()));
    }
    return texts;
}

// Element text as the writer escaped it, back to its UTF-16 text.
std::u16string unescaped(std::string text) {
    const std::pair<std::string, std::string> escapes[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&#xD;", "\r"}, {"&#xA;", "\n"}, {"&amp;", "&"}};
    for (const auto& [from, to] : escapes)
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return win32::utf8_to_utf16(text);
}

// Element text as the writer escaped it, in the trace's narrow form: a
// character past 0xFF as \XXXX, escapes kept.
std::string as_traced(const std::string& text) {
    std::string out;
    for (char16_t c : win32::utf8_to_utf16(text)) {
        if (c < 0x100) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\%04X", unsigned(c));
            out += code;
        }
    }
    return out;
}

std::uint64_t setting(const char* name, std::uint64_t otherwise) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// What is wrong with the trace of `xml`; empty when nothing is.
template <class Message>
std::string fault_in_trace(const SetInput& input, const TextField& field, const std::u16string& xml) {
    Read<Message> read(xml, input.root);
    std::string all;
    for (const std::string& line : traced<Message>(xml, input.root)) all += line;
    if (holds_key_part(all)) return "a part of the key in the trace:\n" + all;
    const bool refused = all.find("characters of XML not traced") != std::string::npos;
    if (refused != (read.code != 0)) return "the handler's read and the trace disagree on refusal:\n" + all;
    if (refused) return {};
    const std::string written = write(read.message, input.root);
    const std::vector<std::string> handler = texts_of(written, field.tag), trace = texts_of(all, field.tag);
    // The trace is narrow text: a field holding U+0000 ends its line there.
    if (written.find('\0') != std::string::npos) return {};
    if (handler.size() != trace.size()) return "the trace's fields differ from the handler's:\n" + all;
    for (std::size_t i = 0; i < handler.size(); ++i) {
        const std::string length =
            "[" + std::to_string(unescaped(handler[i]).size()) + " characters with markup]";
        if (trace[i] != as_traced(handler[i]) && trace[i] != length)
            return "field traced as \"" + trace[i] + "\", read as \"" + handler[i] + "\":\n" + all;
    }
    return {};
}

TEST(ReceivedTraceFuzz, NoShapeOfAPlantedKeyReachesTheTraceAndTheReadStaysTheHandlers) {
    const std::uint64_t documents = setting("VX_FUZZ_DOCUMENTS", 400), seed = setting("VX_FUZZ_SEED", 147);
    Shapes shapes(seed);
    std::vector<std::pair<const SetInput*, const TextField*>> slots;
    for (const SetInput& input : set_inputs)
        for (const TextField& field : text_fields)
            if (input.skeleton.find(u"{" + widen(field.name) + u"}") != std::u16string::npos)
                slots.emplace_back(&input, &field);
    std::size_t faults = 0, refused = 0;
    for (std::uint64_t n = 0; n < documents && faults < 20; ++n) {
        const auto [input, field] = slots[n % slots.size()];
        const Shapes::Field f = shapes.field();
        const std::u16string xml = filled(*input, *field, f.before, f.attributes, f.content);
        std::string fault;
        for_message_of(*input, [&]<class Message>() {
            fault = fault_in_trace<Message>(*input, *field, xml);
            refused += Read<Message>(xml, input->root).code != 0;
        });
        if (!fault.empty()) {
            ++faults;
            ADD_FAILURE() << "document " << n << " (" << input->root << ", " << field->name
                          << "):\n" << win32::utf16_to_utf8(xml) << "\n" << fault;
        }
    }
    // The shapes reach both the reader's acceptance and its refusal.
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, documents);
}

}  // namespace
