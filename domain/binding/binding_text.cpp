// Element text for the binding's own value types, on the run time's character
// reader: it hands back markup as negative codes, everything else as a
// character with references resolved.

#include "binding_text.h"

#include "soapH.h"

namespace vx_binding {
namespace {

// What the run time's character reader returns for markup.
constexpr soap_wchar xml_lt = -2;  // '<' opening a start tag
constexpr soap_wchar xml_tt = -3;  // "</" opening an end tag
constexpr soap_wchar xml_gt = -4;  // '>' closing a tag
constexpr soap_wchar xml_qt = -5;  // '"' inside a tag
constexpr soap_wchar xml_ap = -6;  // '\'' inside a tag

constexpr char32_t byte_order_mark = 0xFEFF;

// Copies the rest of a tag up to its '>' into `text`; tells whether the tag
// closed itself ("/>").
int fold_tag(struct soap* soap, std::u32string& text, bool& self_closing) {
    char32_t last = 0;
    for (;;) {
        const soap_wchar c = soap_get(soap);
        switch (c) {
        case EOF:
            return soap->error = SOAP_CHK_EOF;
        case xml_gt:
            text += U'>';
            self_closing = last == U'/';
            return SOAP_OK;
        case xml_qt:
            last = U'"';
            break;
        case xml_ap:
            last = U'\'';
            break;
        case xml_lt:
        case xml_tt:
            return soap->error = SOAP_SYNTAX_ERROR;
        default:
            last = static_cast<char32_t>(c);
            break;
        }
        text += last;
    }
}

}  // namespace

int read_element_text(struct soap* soap, std::u32string& text, Markup markup) {
    // Depth of the child elements folded into the text so far.
    std::size_t depth = 0;
    for (;;) {
        const soap_wchar c = soap_getutf8(soap);
        bool self_closing = false;
        switch (c) {
        case EOF:
            return soap->error = SOAP_CHK_EOF;
        case xml_tt:
            if (depth == 0) {
                soap_unget(soap, c);
                return SOAP_OK;
            }
            if (markup == Markup::refuse)
                return soap->error = SOAP_TYPE;
            text += U"</";
            if (fold_tag(soap, text, self_closing))
                return soap->error;
            --depth;
            break;
        case xml_lt:
            if (markup == Markup::refuse)
                return soap->error = SOAP_TYPE;
            text += U'<';
            if (fold_tag(soap, text, self_closing))
                return soap->error;
            if (!self_closing)
                ++depth;
            break;
        case xml_gt:
            text += U'>';
            break;
        case xml_qt:
            text += U'"';
            break;
        case xml_ap:
            text += U'\'';
            break;
        default:
            if (static_cast<char32_t>(c) != byte_order_mark)
                text += static_cast<char32_t>(c);
            break;
        }
    }
}

int write_text_element(struct soap* soap, const char* tag, int id, std::string_view utf8) {
    if (soap_element_begin_out(soap, tag, id, nullptr))
        return soap->error;
    std::size_t done = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char* escape = nullptr;
        switch (utf8[i]) {
        case '&': escape = "&amp;"; break;
        case '<': escape = "&lt;"; break;
        case '>': escape = "&gt;"; break;
        case '\r': escape = "&#xD;"; break;
        case '\n': escape = "&#xA;"; break;
        default: continue;
        }
        if (soap_send_raw(soap, utf8.data() + done, i - done) || soap_send(soap, escape))
            return soap->error;
        done = i + 1;
    }
    if (soap_send_raw(soap, utf8.data() + done, utf8.size() - done))
        return soap->error;
    return soap_element_end_out(soap, tag);
}

std::u32string_view trimmed(std::u32string_view text) {
    while (!text.empty() && text.front() <= U' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() <= U' ')
        text.remove_suffix(1);
    return text;
}

}  // namespace vx_binding
