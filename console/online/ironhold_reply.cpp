// Reading the online recovery service's replies into the session: the reply
// awaited, its structure and code, the user details and memorable
// questions, and the byte-per-character UTF-8 the replies carry.

#include "online/ironhold_session.h"

#include <cstdint>
#include <optional>

#include "win32/text.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// A leading decimal number (blanks and a sign before it, anything after
// it); nullopt without digits or outside the 32-bit range.
std::optional<DWORD> leading_number(std::u16string_view text) {
    // Blanks are the space and U+0009 to U+000D. The index is checked before each character is
    // read, so empty or all-blank text ends at the digit count below as nullopt.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    const std::size_t first_digit = i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
        // 12345678901234567890 stops at its eleventh digit. The bound is looser than 32 bits;
        // 2147483648 passes here and is refused by the range check below.
        if (value > std::int64_t{1} << 32) return std::nullopt;
    }
    if (i == first_digit) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    // A negative code keeps its bit pattern: -5 comes back as 0xFFFFFFFB.
    return static_cast<DWORD>(static_cast<std::int32_t>(value));
}

// A missing element reads as empty text, so a reply without ContentType matches neither type that
// read_reply looks for.
std::u16string_view text_of(VXLX_xml_element* element) {
    return element ? std::u16string_view(element->text()) : std::u16string_view();
}

// Appends one decoded value: a pair above U+FFFF, U+FFFD for what UTF-16
// cannot hold (surrogate values, above U+10FFFF).
void append_code_point(std::u16string& out, std::uint32_t value) {
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        out += kReplacement;
    } else if (value > 0xFFFF) {
        // For U+1F600 the remainder is 0xF600: its upper ten bits 0x3D give 0xD83D, its lower ten
        // bits 0x200 give 0xDE00.
        value -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (value >> 10));
        out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    } else {
        out += static_cast<char16_t>(value);
    }
}

}  // namespace

std::u16string CIronholdSession::utf8_decode(std::u16string_view bytes) {
    std::u16string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char16_t lead = bytes[i];
        if (lead > 0xFF) {  // a character no byte holds (an entity's)
            out += kReplacement;
            ++i;
            continue;
        }
        if (lead < 0x7F) {
            out += lead;
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead >= 0xC0 && lead <= 0xDF) {
            // The lead keeps only its payload bits and each later byte adds six: C3 A9 gives 3,
            // then 3 * 64 + 0x29 = 0xE9.
            length = 2, value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            length = 4, value = lead & 0x07;
        } else if (lead >= 0xF8 && lead <= 0xFB) {
            // Five- and six-byte forms are measured only to be stepped over as a whole; they end
            // as one U+FFFD, so their value bits are not taken.
            length = 5;
        } else if (lead >= 0xFC && lead <= 0xFD) {
            length = 6;
        } else {
            ++i;  // 0x7F-0xBF in lead position, 0xFE, 0xFF
            continue;
        }
        // Nothing is written for the cut form and decoding ends: 'x', E2, 82 gives "x".
        if (bytes.size() - i < length) break;  // the form runs past the end
        bool holds_bytes = true;
        for (std::size_t k = 1; k < length; ++k) {
            holds_bytes = holds_bytes && bytes[i + k] <= 0xFF;
            value = (value << 6) | (bytes[i + k] & 0x3F);
        }
        if (length > 4 || !holds_bytes) {
            out += kReplacement;
        } else {
            append_code_point(out, value);
        }
        i += length;
    }
    return out;
}

DWORD CIronholdSession::parse_response(std::u16string& error_text) {
    CIronholdMessagePtr reply = take_awaited_reply();
    if (!reply) return error_no_reply;
    // Cleared only once the reply is in hand. After error_no_reply the number stands, so the page
    // can go on waiting and call again.
    awaited_request_ = 0;
    return read_reply(*reply, error_text);
}

CIronholdMessagePtr CIronholdSession::take_awaited_reply() {
    // Stops at the match and leaves anything queued behind it. With no request awaited (0) it
    // empties the queue and returns null.
    while (CIronholdMessagePtr reply = channel_.take_reply()) {
        if (awaited_request_ != 0 && reply->request_number() == awaited_request_) return reply;
        // A late reply to a request its page gave up on: destroyed here.
    }
    return nullptr;
}

// Walks root, IronholdSubscription, Document, Body, taking the first child of each name; a gap
// anywhere on that path is a malformed reply. ContentType and MessageID may be absent without
// ending the walk.
DWORD CIronholdSession::read_reply(VXLX_xml_document& reply, std::u16string& error_text) {
    VXLX_xml_element* root = reply.root();
    if (!root) return error_empty_reply;
    VXLX_xml_element* subscription = root->child(0, u"IronholdSubscription");
    VXLX_xml_element* document = subscription ? subscription->child(0, u"Document") : nullptr;
    VXLX_xml_element* body = document ? document->child(0, u"Body") : nullptr;
    if (!body) return error_malformed_reply;
    VXLX_xml_element* type = document->child(0, u"ContentType");
    VXLX_xml_element* id = body->child(0, u"MessageID");

    const std::optional<DWORD> code = id ? leading_number(id->text()) : std::nullopt;
    DWORD result = code.value_or(error_malformed_reply);
    // An unreadable MessageID is nullopt, which is not equal to 0, so it goes to the Message
    // branch: the result is error_malformed_reply, yet the service's text still reaches
    // error_text.
    if (code == reply_success) {
        const std::u16string_view type_text = text_of(type);
        if (type_text == content_type_text(response_user_info)) {
            // read_user's result replaces the code, so a success without a User element becomes
            // error_no_user. Missing Memorables leave the success as it is.
            result = read_user(*body);
        } else if (type_text == content_type_text(response_memorable_and_rates)) {
            read_memorables(*body);
        }
    } else if (VXLX_xml_element* message = body->child(0, u"Message")) {
        error_text = message->text();
    }
    return result;
}

// Overwrites only the details whose elements are present; the others keep what they held. Names
// must match exactly, case included, and a repeated element replaces the earlier value.
DWORD CIronholdSession::read_user(VXLX_xml_element& body) {
    VXLX_xml_element* user = body.child(0, u"User");
    if (!user) return error_no_user;
    for (VXLX_xml_element* child = user->first_child(); child; child = child->next_sibling()) {
        const std::u16string_view name = child->name();
        for (int detail = 0; detail < detail_count; ++detail) {
            if (name == detail_names[detail]) {
                details[detail] = utf8_decode(child->text());
                break;
            }
        }
    }
    new_account = 0;
    return reply_success;
}

// Appends to the questions already held, so a caller that wants a fresh list calls
// clear_memorable_questions first.
void CIronholdSession::read_memorables(VXLX_xml_element& body) {
    VXLX_xml_element* memorables = body.child(0, u"Memorables");
    if (!memorables) return;
    for (VXLX_xml_element* child = memorables->first_child(); child;
         child = child->next_sibling()) {
        if (win32::equals_ignore_case(child->name(), u"Memorable"))
            memorable_questions.push_back(utf8_decode(child->text()));
    }
}
