#pragma once
// What the received-document trace's tests share: a key and the search for
// any part of it, the trace's lines for a document, and the four Set inputs
// with each text field as a slot to fill.

#include "binding_test_util.h"
#include "util/trace_scope.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace received_trace_test {

using namespace binding_test;

// 24 bytes: Base64 without padding, so that every character is the key's.
inline const std::string key = "\x5a\x13\xc8\x7e\x21\x9f\x44\xb0\x6d\x02\xe7\x38\x91\x5c\xaf\x16\x7b\xd4\x0e\x63\xf2\x85\x2a\xc9";
inline const std::u16string key_text = u"WhPIfiGfRLBtAuc4kVyvFnvUDmPyhSrJ";

// `pattern` with {K} as the key's Base64, {K1} and {K2} as its halves.
inline std::u16string with_key(std::u16string pattern) {
    const std::pair<std::u16string, std::u16string> marks[] = {
        {u"{K1}", key_text.substr(0, 16)}, {u"{K2}", key_text.substr(16)}, {u"{K}", key_text}};
    for (const auto& [mark, text] : marks) {
        for (std::size_t at = pattern.find(mark); at != pattern.npos; at = pattern.find(mark))
            pattern.replace(at, mark.size(), text);
    }
    return pattern;
}

// The messages the trace got for `xml` read as a `Message` under `root`,
// without the scope's prefix.
template <class Message = TCM_SetUserInput>
std::vector<std::string> traced(const std::u16string& xml, const char* root = "TCM_SetUserInput") {
    RecordingSink sink;
    std::vector<std::string> messages;
    {
        VXLX_trace_scope scope("received");
        sink.clear();
        VXLX_trace_received_xml<Message>(scope, xml.c_str(), root);
        const std::string prefix = "received (" + std::to_string(scope.sequence()) + "): ";
        for (const std::string& line : sink.lines()) {
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
            messages.push_back(line.substr(prefix.size()));
        }
    }
    return messages;
}

// Any eight characters of the key in a row, as the trace has them or in its
// text alone: tags left out, character references read, other escapes
// dropped and every character outside the key's alphabet with them, so that
// a key split by markup or spelled with references counts too. A part of
// the key is as bad as all.
inline bool holds_key_part(const std::string& trace) {
    const auto in_alphabet = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; };
    std::string letters;
    for (std::size_t at = 0; at < trace.size(); ++at) {
        const char c = trace[at];
        if (c == '<' || c == '&') {
            const std::size_t end = trace.find(c == '<' ? '>' : ';', at);
            if (end == std::string::npos) break;
            if (c == '&' && end > at + 2 && trace[at + 1] == '#') {
                const bool hex = trace[at + 2] == 'x' || trace[at + 2] == 'X';
                const unsigned long code =
                    std::strtoul(trace.substr(at + (hex ? 3 : 2), end - at - (hex ? 3 : 2)).c_str(), nullptr, hex ? 16 : 10);
                if (code < 0x80 && in_alphabet(static_cast<unsigned char>(code))) letters += char(code);
            }
            at = end;
        } else if (in_alphabet(static_cast<unsigned char>(c))) {
            letters += c;
        }
    }
    const std::string text = win32::utf16_to_utf8(key_text);
    for (std::size_t at = 0; at + 8 <= text.size(); ++at) {
        const std::string part = text.substr(at, 8);
        if (trace.find(part) != std::string::npos || letters.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// The Set inputs with each text field as a slot: a field F is written
// {^F}<Tag{@F}>{F}</Tag>, "Domain" being a domain's Name. The tokens carry
// a key of their own.
struct SetInput {
    const char* root;
    std::u16string skeleton;
};

inline const std::u16string user_id =
    u"<UserID>{^SID}<SID{@SID}>{SID}</SID>{^Name}<Name{@Name}>{Name}</Name>{^NTDomain}"
    u"<NTDomain{@NTDomain}>{NTDomain}</NTDomain>{^FullName}<FullName{@FullName}>{FullName}"
    u"</FullName></UserID>";
inline const std::u16string domain = u"<Domain>{^Domain}<Name{@Domain}>{Domain}</Name>";
inline const std::u16string token =
    u"<Tokens><Token><Name>Password</Name><SymmetricKey>{K}</SymmetricKey>{^KeyboardLayout}"
    u"<KeyboardLayout{@KeyboardLayout}>{KeyboardLayout}</KeyboardLayout></Token></Tokens>";

inline const SetInput set_inputs[] = {
    {"DA_ActivateDomain",
     u"<DA_ActivateDomain><Version>5</Version><SystemPolicy><DomainPolicy>" + domain +
         u"<ActivationState><Command>Activate</Command></ActivationState></Domain></DomainPolicy>"
         u"<UserPolicy><User>" + user_id + token +
         u"</User></UserPolicy></SystemPolicy></DA_ActivateDomain>"},
    {"DA_SetUserInput",
     u"<DA_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy>" + domain +
         u"<ActivationState><Command>AddUser</Command></ActivationState></Domain></DomainPolicy>"
         u"<UserPolicy><User>" + user_id + token +
         u"</User></UserPolicy></SystemPolicy></DA_SetUserInput>"},
    {"DPM_SetAllPoliciesInput",
     u"<DPM_SetAllPoliciesInput><Version>5</Version><SystemPolicy><DomainPolicy>" + domain +
         u"</Domain></DomainPolicy><UserPolicy><User><UserID>{^SID}<SID{@SID}>{SID}</SID>"
         u"</UserID><Tokens><Token><Name>Password</Name><Status>Enabled</Status></Token></Tokens></User>"
         u"</UserPolicy></SystemPolicy></DPM_SetAllPoliciesInput>"},
    {"TCM_SetUserInput",
     u"<TCM_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy>" + domain +
         u"</Domain></DomainPolicy><UserPolicy><User><UserID>{^SID}<SID{@SID}>{SID}</SID>"
         u"</UserID>" + token + u"</User></UserPolicy></SystemPolicy></TCM_SetUserInput>"},
};

struct TextField {
    const char* name;
    const char* tag;
    std::u16string plain;
};
inline const TextField text_fields[] = {
    {"Domain", "Name", u"KRD"},           {"SID", "SID", u"S-1-5-21-10-20-30-1001"},
    {"Name", "Name", u"ann"},             {"NTDomain", "NTDomain", u"CORP"},
    {"FullName", "FullName", u"Ann Lee"}, {"KeyboardLayout", "KeyboardLayout", u"0409"},
};

inline std::u16string widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// `text` as the writer escapes element text.
inline std::string escaped(const std::u16string& text) {
    std::string out;
    for (char c : win32::utf16_to_utf8(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#xD;"; break;
        case '\n': out += "&#xA;"; break;
        default: out += c; break;
        }
    }
    return out;
}


// `input`'s document with `field` filled as given (`before` its start tag,
// `attributes` inside it, `content` between its tags) and every other field
// plain; {K}, {K1} and {K2} stand for the key and its halves.
inline std::u16string filled(const SetInput& input, const TextField& field, const std::u16string& before,
                             const std::u16string& attributes, const std::u16string& content) {
    std::u16string xml = input.skeleton;
    for (const TextField& other : text_fields) {
        const bool chosen = &other == &field;
        const std::pair<std::u16string, std::u16string> fills[] = {
            {u"{^" + widen(other.name) + u"}", chosen ? before : u""},
            {u"{@" + widen(other.name) + u"}", chosen ? attributes : u""},
            {u"{" + widen(other.name) + u"}", chosen ? content : other.plain}};
        for (const auto& [mark, fill] : fills) {
            const std::size_t at = xml.find(mark);
            if (at != std::u16string::npos) xml.replace(at, mark.size(), fill);
        }
    }
    return with_key(xml);
}

// Calls `check.template operator()<Message>()` with the message type of
// `input`'s root.
template <class Check>
void for_message_of(const SetInput& input, Check&& check) {
    const std::string_view root = input.root;
    if (root == "DA_ActivateDomain") check.template operator()<DA_ActivateDomain>();
    else if (root == "DA_SetUserInput") check.template operator()<DA_SetUserInput>();
    else if (root == "DPM_SetAllPoliciesInput") check.template operator()<DPM_SetAllPoliciesInput>();
    else check.template operator()<TCM_SetUserInput>();
}

}  // namespace received_trace_test
