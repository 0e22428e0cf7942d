// Element text for the binding's own value types, on the run time's character
// reader: it hands back markup as negative codes, everything else as a
// character with references resolved.

#include "binding_text.h"

#include "raw_document.h"

#include "soapH.h"

#include <new>

namespace vx_binding {
namespace {

// What the run time's character reader returns for markup.
constexpr soap_wchar xml_lt = -2;  // '<' opening a start tag
constexpr soap_wchar xml_tt = -3;  // "</" opening an end tag
constexpr soap_wchar xml_gt = -4;  // '>' closing a tag
constexpr soap_wchar xml_qt = -5;  // '"' inside a tag
constexpr soap_wchar xml_ap = -6;  // '\'' inside a tag
// A character that came from a reference carries this bit.
constexpr soap_wchar from_reference = static_cast<soap_wchar>(0x80000000u);

void append(ElementText* text, char32_t c) {
    if (text)
        *text += c;
}

// Copies the rest of a tag up to its '>' into `text`; tells whether the tag
// closed itself ("/>").
int fold_tag(struct soap* soap, ElementText* text, bool& self_closing) {
    char32_t last = 0;
    for (;;) {
        const soap_wchar c = soap_get(soap);
        switch (c) {
        case EOF:
            return soap->error = SOAP_CHK_EOF;
        case xml_gt:
            append(text, U'>');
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
            last = static_cast<char32_t>(c & ~from_reference);
            break;
        }
        append(text, last);
    }
}

// The content up to the end tag of an element that `open_levels` elements
// enclose, itself included.
int read_content(struct soap* soap, ElementText* text, Markup markup,
                 std::size_t open_levels) {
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
            append(text, U'<');
            append(text, U'/');
            if (fold_tag(soap, text, self_closing))
                return soap->error;
            --depth;
            break;
        case xml_lt:
            if (markup == Markup::refuse)
                return soap->error = SOAP_TYPE;
            append(text, U'<');
            if (fold_tag(soap, text, self_closing))
                return soap->error;
            if (!self_closing && open_levels + ++depth > soap->maxlevel)
                return soap->error = SOAP_LEVEL;
            break;
        case xml_gt:
            append(text, U'>');
            break;
        case xml_qt:
            append(text, U'"');
            break;
        case xml_ap:
            append(text, U'\'');
            break;
        default:
            append(text, static_cast<char32_t>(c & ~from_reference));
            break;
        }
    }
}

}  // namespace

int read_element_text(struct soap* soap, ElementText* text, Markup markup) {
    // Past the room the string keeps inside itself for a short text.
    constexpr std::size_t heap_room = 16;
    if (text && text->capacity() < heap_room)
        text->reserve(heap_room);
    return read_content(soap, text, markup, soap->level);
}

int skip_element(struct soap* soap, const char*) {
    if (RawDocument* raw = store_of(soap).raw)
        raw->element_ended();
    if (!soap->body)
        return SOAP_OK;
    if (read_content(soap, nullptr, Markup::fold_in, soap->level + 1))
        return soap->error;
    bool self_closing = false;
    soap_get(soap);  // the "</" that read_content stopped at
    if (fold_tag(soap, nullptr, self_closing))
        return soap->error;
    // Content and end tag are gone: the run time must not skip them again.
    soap->body = 0;
    return SOAP_OK;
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

struct soap* new_context() {
    void* storage = ::operator new(sizeof(struct soap), std::nothrow);
    if (!storage)
        return nullptr;
    return new (storage) struct soap(SOAP_C_MBSTRING | SOAP_XML_IGNORENS);
}

void delete_context(struct soap* soap) {
    if (!soap)
        return;
    // The run time's look-aside buffer gathers text it reads; soap_end frees it.
    if (soap->labbuf)
        vxlx::secure_zero(soap->labbuf, soap->lablen);
    soap_end(soap);
    soap->~soap();
    vxlx::secure_zero(soap, sizeof(struct soap));
    ::operator delete(static_cast<void*>(soap));
}

BinderStore& store_of(struct soap* soap) {
    return *static_cast<BinderStore*>(soap->user);
}

unsigned char* BinderStore::keep(std::span<const std::uint8_t> bytes) {
    vxlx::SecureBytes& block = blocks_.emplace_back();
    block.reserve(bytes.size() + 1);
    block.assign(bytes.begin(), bytes.end());
    block.push_back(0);
    return block.data();
}

std::u32string_view trimmed(std::u32string_view text) {
    while (!text.empty() && text.front() <= U' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() <= U' ')
        text.remove_suffix(1);
    return text;
}

}  // namespace vx_binding
