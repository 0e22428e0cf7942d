// Readers and writers of the binding's own value types, which the generated
// classes call by name: the thirteen enumerations (one table each), the 8-bit
// number, Base64 bytes and the four wide-text types. Id, href, xsi:type and
// xsi:nil attributes have no effect on any of them.

#include "binding_text.h"
#include "raw_document.h"

#include "soapH.h"
#include "win32/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

namespace vx_binding {
namespace {

// Opens the element `tag`; SOAP_TAG_MISMATCH leaves it for the next member.
bool open_element(struct soap* soap, const char* tag) {
    // Comes before the start tag is read, because the call below moves the reader past it. `raw`
    // is null unless the document is read only for the trace, so an ordinary read skips this.
    if (RawDocument* raw = store_of(soap).raw)
        raw->element_may_start();
    // To gSOAP the 1 means a nil element is accepted, and the null type means no xsi:type is
    // compared.
    return soap_element_begin_in(soap, tag, 1, nullptr) == SOAP_OK;
}

// Reads the text of the element just opened and its end tag. A self-closing
// element has no text and no end tag: `body` is false then. `raw_markup`,
// when given, tells whether the document read for the trace holds markup in
// the element's raw text (RawDocument::holds_markup); false otherwise.
int read_body(struct soap* soap, const char* tag, ElementText& text, Markup markup,
              bool& body, bool* raw_markup) {
    // Saved before the content is read, because soap->body describes the latest start tag. The
    // saved value then decides whether there is content to read and an end tag to take.
    body = soap->body != 0;
    RawDocument* raw = store_of(soap).raw;
    // Where the content begins. It has to be noted before read_element_text moves on, since the
    // markup check afterwards starts from it.
    const std::size_t tag_end = raw ? raw->offset() : 0;
    if (body && read_element_text(soap, &text, markup))
        return soap->error;
    // Asked after the content is read and before the end tag is taken, so the reader stands
    // exactly at the end of the content. A failed read returns earlier and leaves `raw_markup` as
    // the caller set it.
    if (raw && raw_markup)
        *raw_markup = raw->holds_markup(tag_end, body);
    if (raw)
        raw->element_ended();
    // A self-closing element must not ask for an end tag: the next one in the document belongs to
    // an enclosing element.
    return body ? soap_element_end_in(soap, tag) : SOAP_OK;
}

// One character outside ASCII empties the whole result instead of being dropped, so "1é" becomes
// "" and not "1". Callers therefore have to treat an empty result as unreadable text.
std::string ascii(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c > 0x7F)
            return {};
        out += static_cast<char>(c);
    }
    return out;
}

// A value the run time owns, or the caller's.
template <class T>
T* target(struct soap* soap, T* given) {
    if (given)
        return given;
    // The context owns this block and no constructor runs on it, so it suits only plain types such
    // as int and unsigned char. Class types pass their own `make` to read_element instead.
    return static_cast<T*>(soap_malloc(soap, sizeof(T)));
}

// Opens the element and reads its body into `text`: the value to fill
// (`given`, else one `make` gives), or null when the element, the value or
// the body fails (the soap's error says which).
template <class T, class Make>
T* read_element(struct soap* soap, const char* tag, T* given, Make make, Markup markup,
                ElementText& text, bool& body, bool* raw_markup = nullptr) {
    // Opening comes first, so a tag that does not match allocates nothing and the next member can
    // still try the element.
    if (!open_element(soap, tag))
        return nullptr;
    T* value = given ? given : make(soap);
    // read_body returns 0 (SOAP_OK) on success, so any other result gives null. The value itself
    // is not written here: the caller converts `text` and stores it.
    if (!value || read_body(soap, tag, text, markup, body, raw_markup))
        return nullptr;
    return value;
}

template <class T>
T* read_element(struct soap* soap, const char* tag, T* given, Markup markup, ElementText& text,
                bool& body) {
    return read_element(soap, tag, given, [](struct soap* s) { return target<T>(s, nullptr); },
                        markup, text, body);
}

// ---- Enumerations ------------------------------------------------------------

struct EnumerationText {
    int value;
    const char* text;
};
using EnumerationTable = std::span<const EnumerationText>;

// A signed decimal that fits 32 bits, the whole text.
bool parse_signed(const std::string& text, int& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over: "+5"
    // gives 5.
    if (first != last && *first == '+')
        ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    // Comparing `end` with `last` refuses trailing characters such as "12x", and a number beyond
    // 32 bits comes back as an error. `value` may have changed even when the result is false:
    // "12x" leaves 12 in it.
    return error == std::errc() && end == last && first != last;
}

int write_enumeration(struct soap* soap, const char* tag, int id, int value,
                      EnumerationTable table) {
    // A value without a table entry falls through to its decimal form, so a statusValue of 7 is
    // written as "7" and read_enumeration reads it back as 7.
    for (const EnumerationText& entry : table) {
        if (entry.value == value)
            return write_text_element(soap, tag, id, entry.text);
    }
    return write_text_element(soap, tag, id, std::to_string(value));
}

int* read_enumeration(struct soap* soap, const char* tag, int* given, EnumerationTable table) {
    ElementText text;
    bool body = false;
    int* value = read_element(soap, tag, given, Markup::refuse, text, body);
    if (!value)
        return nullptr;
    const std::u32string_view word = trimmed(text);
    // No text in either empty form gives the first value.
    *value = 0;
    // Needs no look at `body`: a self-closing element leaves `text` empty, and a text of blanks
    // only is empty once trimmed.
    if (word.empty())
        return value;
    const std::string narrow = ascii(word);
    // The names are tried before numbers, with exact case. In domain_type "RunTime" gives 1 by its
    // name; "1" matches no name and gives 1 through parse_signed, and is then written back as
    // "RunTime".
    for (const EnumerationText& entry : table) {
        if (narrow == entry.text) {
            *value = entry.value;
            return value;
        }
    }
    // An empty `narrow` here means the word held a character outside ASCII, since a blank word has
    // already returned. After this failure the caller's value is no longer the one it passed in.
    if (narrow.empty() || !parse_signed(narrow, *value)) {
        soap->error = SOAP_TYPE;
        return nullptr;
    }
    return value;
}

// The numbers in these tables must agree with the enumerators in binding_types.h, so change both
// together. Entries are found by comparison, not by position, but read_enumeration gives 0 for an
// empty element, so 0 should stay a meaningful value.
constexpr EnumerationText status_value[] = {{0, "Enabled"}, {1, "Disabled"}};
constexpr EnumerationText status_value_to_set[] = {{0, "Enable"}, {1, "Disable"}};
constexpr EnumerationText tollmere_name_value[] = {
    {0, "Unprotected"}, {1, "LiveQuestions"}, {2, "Passphrase"}};
constexpr EnumerationText domain_type[] = {{0, "PreBoot"}, {1, "RunTime"}};
constexpr EnumerationText activation_state_value[] = {
    {0, "Activated"}, {1, "Deactivated"}, {2, "ActivationInProgress"},
    {3, "DeactivationInProgress"}};
constexpr EnumerationText activation_state_command[] = {
    {0, "AddUser"}, {1, "RemoveUser"}, {2, "EditUser"}, {3, "Activate"}, {4, "Deactivate"}};
constexpr EnumerationText multi_factor_rule_value[] = {{0, "OR"}, {1, "AND"}};
// Serves both tokenNameValue and tokenNameValueToSet, so a new text here is read and written for
// both.
constexpr EnumerationText token_name_value[] = {
    {0, "Password"}, {1, "SmartCard"}, {2, "Fingerprint"}, {3, "Tollmere"}};
constexpr EnumerationText version_type[] = {{0, "1.0"}, {1, "1.5"}, {2, "2.0"}};
constexpr EnumerationText token_auth_status_value[] = {
    {0, "Passed"}, {1, "Failed"}, {2, "NotVerified"}};
constexpr EnumerationText fingers_mask[] = {
    {0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"},
    {5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}, {9, "9"}};
constexpr EnumerationText supported_value[] = {{0, "Supported"}, {1, "NotSupported"}};

// ---- Base64 --------------------------------------------------------------------

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for a character outside the alphabet; 'b' gives 1 + 26 = 27. Padding and
// blanks also give -1, so decode_base64 deals with them first.
int base64_digit(char32_t c) {
    if (c >= U'A' && c <= U'Z') return static_cast<int>(c - U'A');
    if (c >= U'a' && c <= U'z') return static_cast<int>(c - U'a') + 26;
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0') + 52;
    if (c == U'+') return 62;
    if (c == U'/') return 63;
    return -1;
}

// Decodes up to the first "=", skipping characters up to the space; false
// for any other character outside the alphabet.
bool decode_base64(std::u32string_view text, vxlx::SecureBytes& bytes) {
    std::uint32_t bits = 0;
    int count = 0;
    for (char32_t c : text) {
        if (c == U'=')
            break;
        if (c <= U' ')
            continue;
        const int digit = base64_digit(c);
        if (digit < 0)
            return false;
        // `count` is the number of low bits in `bits` not yet given out, at most 12 here. Older
        // bits stay above them and finally shift out of the unsigned value, which is why the byte
        // below is masked with 0xFF.
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        count += 6;
        // For "TQ==" the digits 19 and 16 make 1232 with 12 bits waiting; shifting right by 4
        // gives the byte 77. The 4 bits left over are padding and are dropped at the "=".
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
        }
    }
    return true;
}

SecureNarrow encode_base64(const unsigned char* data, std::size_t size) {
    SecureNarrow out;
    // The exact final size, four characters for each started group of three bytes: 4 bytes give (4
    // + 2) / 3 * 4 = 8. The text is therefore never moved while it grows.
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        // The last group may have one or two bytes; the missing ones count as zero bits and their
        // characters become "=". The single byte 0x4D gives the digits 19 and 16, so "TQ==".
        const std::size_t n = size - i < 3 ? size - i : 3;
        std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
        if (n > 1) group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (n > 2) group |= data[i + 2];
        out += base64_alphabet[(group >> 18) & 0x3F];
        out += base64_alphabet[(group >> 12) & 0x3F];
        out += n > 1 ? base64_alphabet[(group >> 6) & 0x3F] : '=';
        out += n > 2 ? base64_alphabet[group & 0x3F] : '=';
    }
    return out;
}

// ---- Wide text -------------------------------------------------------------------

std::u16string to_utf16(std::u32string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // Surrogate code points and values past U+10FFFF have no UTF-16 form, so each becomes one
        // replacement character and the result stays well formed.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            out += u'\uFFFD';
        } else if (c >= 0x10000) {
            // Splits the character into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
            // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// The length to_utf16 gives the text, without making it.
std::size_t utf16_length(std::u32string_view text) {
    std::size_t length = 0;
    // Must follow the same cases as to_utf16: two units for a surrogate pair, one for everything
    // else, including a value that is replaced.
    for (char32_t c : text) length += c >= 0x10000 && c <= 0x10FFFF ? 2 : 1;
    return length;
}

vx_wide_string* read_wide_text(struct soap* soap, const char* tag, vx_wide_string* given) {
    ElementText text;
    bool body = false;
    bool raw_markup = false;
    // Unlike the other readers this one folds child markup into the text instead of failing. The
    // value comes from soap_new_xsd__string because a string object has to be constructed, which
    // target does not do.
    vx_wide_string* value = read_element(
        soap, tag, given, [](struct soap* s) { return soap_new_xsd__string(s); }, Markup::fold_in,
        text, body, &raw_markup);
    if (!value)
        return nullptr;
    // Stays false in an ordinary read, so the placeholder appears only when the document is read
    // for the trace. It holds the length alone; the text itself is not copied into the value.
    if (raw_markup) {
        const std::string length = std::to_string(utf16_length(text));
        *value = u"[" + std::u16string(length.begin(), length.end()) + u" characters with markup]";
    } else {
        *value = to_utf16(text);
    }
    return value;
}

int write_wide_text(struct soap* soap, const char* tag, int id, const vx_wide_string* value) {
    return write_text_element(soap, tag, id, win32::utf16_to_utf8(*value));
}

}  // namespace
}  // namespace vx_binding

using namespace vx_binding;

// ---- Entry points the generated code calls -------------------------------------------

#define VX_ENUMERATION(T, table)                                                            \
    void soap_default_##T(struct soap*, int* a) { *a = 0; }                                 \
    int soap_out_##T(struct soap* soap, const char* tag, int id, const int* a, const char*) { \
        return write_enumeration(soap, tag, id, *a, table);                                 \
    }                                                                                       \
    int* soap_in_##T(struct soap* soap, const char* tag, int* a, const char*) {              \
        return read_enumeration(soap, tag, a, table);                                       \
    }

// Each line defines the default, output and input functions for one type, with names built from
// the first argument, so that must be spelled as the generated code calls it. The default is 0, as
// for an empty element.
VX_ENUMERATION(statusValue, status_value)
VX_ENUMERATION(statusValueToSet, status_value_to_set)
VX_ENUMERATION(tollmereNameValue, tollmere_name_value)
VX_ENUMERATION(domainType, domain_type)
VX_ENUMERATION(activationStateValue, activation_state_value)
VX_ENUMERATION(activationStateCommand, activation_state_command)
VX_ENUMERATION(multiFactorRuleValue, multi_factor_rule_value)
VX_ENUMERATION(tokenNameValue, token_name_value)
VX_ENUMERATION(tokenNameValueToSet, token_name_value)
VX_ENUMERATION(versionType, version_type)
VX_ENUMERATION(tokenAuthStatusValue, token_auth_status_value)
VX_ENUMERATION(fingersMask, fingers_mask)
VX_ENUMERATION(supportedValue, supported_value)

void soap_default_xsd__unsignedByte(struct soap*, unsigned char* a) { *a = 0; }

int soap_out_xsd__unsignedByte(struct soap* soap, const char* tag, int id, const unsigned char* a,
                               const char*) {
    // std::to_string has no overload for unsigned char, so the byte is promoted to int and 65 is
    // written as "65", not as a letter.
    return write_text_element(soap, tag, id, std::to_string(*a));
}

unsigned char* soap_in_xsd__unsignedByte(struct soap* soap, const char* tag, unsigned char* a,
                                         const char*) {
    ElementText text;
    bool body = false;
    unsigned char* value = read_element(soap, tag, a, Markup::refuse, text, body);
    if (!value)
        return nullptr;
    // Only the self-closing form means 0. A start and an end tag with nothing between them goes on
    // to the check below and is refused, unlike in read_enumeration.
    if (!body) {
        *value = 0;
        return value;
    }
    const std::string digits = ascii(trimmed(text));
    // Wider than the result, so that 256 is seen and refused instead of wrapping to 0. Parsing
    // into an unsigned type also makes std::from_chars refuse "-1".
    unsigned number = 0;
    const char* last = digits.data() + digits.size();
    const auto [end, error] = std::from_chars(digits.data(), last, number);
    if (digits.empty() || error != std::errc() || end != last || number > 255) {
        soap->error = SOAP_TYPE;
        return nullptr;
    }
    *value = static_cast<unsigned char>(number);
    return value;
}

// Only forgets the pointer and frees nothing: the bytes belong to the binder's store or to the
// writer's caller.
void soap_default_xsd__base64Binary(struct soap*, vx_base64_bytes* a) { *a = vx_base64_bytes{}; }
void soap_serialize_xsd__base64Binary(struct soap*, const vx_base64_bytes*) {}

int soap_out_xsd__base64Binary(struct soap* soap, const char* tag, int id,
                               const vx_base64_bytes* a, const char*) {
    // Checked before the pointer, so a negative size fails even with a null `__ptr`, and it never
    // reaches the conversion to std::size_t below, where it would become a huge count.
    if (a->__size < 0)
        return soap->error = SOAP_LENGTH;
    if (!a->__ptr)
        return write_text_element(soap, tag, id, {});
    // Decided before encoding, so in a trace the bytes are never turned into text. An empty value
    // with a block shows as "[0 bytes]", while a null pointer has already been written as an empty
    // element.
    if (store_of(soap).lengths_for_secrets)
        return write_text_element(soap, tag, id, "[" + std::to_string(a->__size) + " bytes]");
    // The encoded text is a temporary that lives until write_text_element returns, long enough for
    // the view passed to it.
    return write_text_element(soap, tag, id,
                              encode_base64(a->__ptr, static_cast<std::size_t>(a->__size)));
}

vx_base64_bytes* soap_in_xsd__base64Binary(struct soap* soap, const char* tag, vx_base64_bytes* a,
                                           const char*) {
    ElementText text;
    bool body = false;
    vx_base64_bytes* value = read_element(
        soap, tag, a, [](struct soap* s) { return soap_new_xsd__base64Binary(s); },
        Markup::refuse, text, body);
    if (!value)
        return nullptr;
    *value = vx_base64_bytes{};
    // The value was just reset, so a self-closing element gives a null `__ptr` with size 0, which
    // callers can tell from a present but empty value.
    if (!body)
        return value;
    vxlx::SecureBytes bytes;
    // Room for every byte up front: growth would move the bytes.
    bytes.reserve(text.size() * 3 / 4 + 1);
    // `__size` is an int, so more bytes than it can hold are refused here, before the cast below
    // could change the number.
    if (!decode_base64(text, bytes) || bytes.size() > std::numeric_limits<int>::max()) {
        soap->error = SOAP_TYPE;
        return nullptr;
    }
    // A block even for no bytes: a start and an end tag is a present, empty
    // value. The binder gives every context a store for them.
    value->__ptr = store_of(soap).keep(bytes);
    // `bytes` is local and ends with this function; the value points at the copy in the store and
    // so stays valid only as long as the store does.
    value->__size = static_cast<int>(bytes.size());
    return value;
}

#define VX_WIDE_TEXT(T)                                                                    \
    void soap_default_##T(struct soap*, vx_wide_string* a) { a->clear(); }                 \
    void soap_serialize_##T(struct soap*, const vx_wide_string*) {}                        \
    int soap_out_##T(struct soap* soap, const char* tag, int id, const vx_wide_string* a,   \
                     const char*) {                                                        \
        return write_wide_text(soap, tag, id, a);                                          \
    }                                                                                      \
    vx_wide_string* soap_in_##T(struct soap* soap, const char* tag, vx_wide_string* a,     \
                                const char*) {                                             \
        return read_wide_text(soap, tag, a);                                               \
    }

// These four types differ only in name: they share one reader and one writer, and nothing here
// checks that a hexValue holds hex digits or that a sidType has the form of a SID.
VX_WIDE_TEXT(xsd__string)
VX_WIDE_TEXT(sidType)
VX_WIDE_TEXT(hexValue)
VX_WIDE_TEXT(domainValue)
