// The pipe's shared codecs: client encoders read back by the server's
// parsers, the header acceptance rows, offsets and counts that would wrap a
// 32-bit sum, reply parsing, and a fixed-seed mutation loop over every
// parser (run under the address sanitizer, it shows any read out of bounds).

#include "vxlx/pipe_protocol.h"

#include "support/call_outcome.h"
#include "util/byte_buffer.h"
#include "vxlx/error.h"
#include "vxlx/user_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t bad = VXLX_PIPE_ERR_BAD_MESSAGE;
constexpr std::uint32_t invalid_sid = 0xE0800004;
// Expected when an edit request has too few bytes for the SID's length field or for the length it
// states; `invalid_sid` is for bytes that are all there but do not form a SID.
constexpr std::uint32_t short_sid = 0xE080000E;
const char16_t* const user_sid_text = u"S-1-5-21-1004336348-1177238915-682003330-1001";

Bytes bytes_of(const VXLX_byte_buffer& buffer) {
    return Bytes(buffer.data(), buffer.data() + buffer.length());
}

// Each call runs the writer on a fresh buffer, so the result holds just that writer's bytes and
// offsets can be counted from 0.
template <class Write>
Bytes encoded(Write&& write) {
    VXLX_byte_buffer buffer;
    write(buffer);
    return bytes_of(buffer);
}

// Grows the message with zeros when the field lies past its end, so writing at `bytes.size()`
// appends a value. A case that needs an exact short length has to resize afterwards.
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4);
    std::memcpy(bytes.data() + offset, &value, 4);
}

// Has no bounds check: the caller must know that four bytes exist at `offset`.
std::uint32_t get_u32(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// Adds no NUL, so the caller decides whether the text is terminated.
void append_text(Bytes& bytes, std::u16string_view text) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(text.data());
    bytes.insert(bytes.end(), raw, raw + text.size() * 2);
}

const BYTE credential_key[] = {1, 2, 3};
const BYTE credential_blob[] = {9, 8, 7, 6, 5};

// The shared valid message that the add-user cases read back, patch or mutate. Its descriptor
// takes 64 bytes, with the SID right behind it, and the expected offsets below rest on these exact
// texts and on the lengths 3 and 5.
Bytes add_user_request(const WCHAR* domain = u"CORP") {
    const VXLX_sid sid(user_sid_text);
    return encoded([&](VXLX_byte_buffer& b) {
        VXLX_write_add_user_request(b, u"alice", u"Alice Archer", domain, sid, 0x01008004,
                                    credential_key, 3, credential_blob, 5, 1);
    });
}

Bytes edit_user_request() {
    const VXLX_sid sid(user_sid_text);
    return encoded([&](VXLX_byte_buffer& b) {
        VXLX_write_edit_user_request(b, sid, u"alicia", nullptr, u"Alicia A");
    });
}

// A sid request as a sender lays it out: SID at 24, the name right after it.
Bytes sid_request(std::u16string_view name = u"alice") {
    const VXLX_sid sid(user_sid_text);
    // Reserves the six 32-bit fields as zeros; they are filled in last, once the SID's length and
    // the total size are known.
    Bytes out(24);
    const DWORD sid_length = sid.get_sid_length();
    const auto* raw = static_cast<const std::uint8_t*>(sid.get_sid());
    out.insert(out.end(), raw, raw + sid_length);
    append_text(out, name);
    out.push_back(0), out.push_back(0);
    put_u32(out, 0, VXLX_RECORD_MAGIC);
    put_u32(out, 4, static_cast<std::uint32_t>(out.size()));
    put_u32(out, 8, 24);
    put_u32(out, 12, sid_length);
    put_u32(out, 16, 24 + sid_length);
    // The count includes the NUL, as the parser drops the last character.
    put_u32(out, 20, static_cast<std::uint32_t>(name.size() + 1));
    return out;
}

// Null starts the walk and null ends it, so the records come out in the list's own order and an
// empty list gives no bytes.
Bytes user_records(const VXLX_user_list& list) {
    VXLX_byte_buffer buffer;
    for (auto* e = list.next_user_entry(nullptr); e != nullptr; e = list.next_user_entry(e))
        VXLX_write_user_record(buffer, *e);
    return bytes_of(buffer);
}

// Makes EXPECT_EQ compare characters instead of pointers. The text must not be null.
std::u16string text_of(const WCHAR* text) { return text; }

// Pins the byte layout first, then parses the same message with the size field set to either
// accepted value: the offset of the display name, or the whole length.
TEST(PipeCodec, AddUserTravelsWholeInEitherSizeForm) {
    Bytes request = add_user_request();
    const VXLX_sid sid(user_sid_text);
    const DWORD sid_length = sid.get_sid_length();
    EXPECT_EQ(get_u32(request, 0), VXLX_RECORD_MAGIC);
    EXPECT_EQ(get_u32(request, 8), 0x01008004u);
    EXPECT_EQ(get_u32(request, 12), 64u);
    EXPECT_EQ(get_u32(request, 16), sid_length);
    EXPECT_EQ(get_u32(request, 20), 64 + sid_length);
    EXPECT_EQ(get_u32(request, 24), 6u);  // "alice" and its NUL
    EXPECT_EQ(get_u32(request, 32), 5u);
    // The size field stops where the display name starts.
    EXPECT_EQ(get_u32(request, 4), 64 + sid_length + 12 + 10 + 3 + 5);
    // The 30 bytes after the SID are "alice" with its NUL (12), "CORP" with its NUL (10), the key
    // (3) and the blob (5). The display name comes next, 13 characters or 26 bytes with its NUL,
    // and ends the message.
    EXPECT_EQ(get_u32(request, 4), get_u32(request, 52));
    EXPECT_EQ(get_u32(request, 56), 13u);
    EXPECT_EQ(request.size(), get_u32(request, 52) + 26);

    // Both sizes are read into the list before the first pass, so overwriting the field at 4 does
    // not disturb the second value.
    for (const std::uint32_t size : {get_u32(request, 4), std::uint32_t(request.size())}) {
        SCOPED_TRACE(size);
        put_u32(request, 4, size);
        const VXLX_pipe_add_user_fields f = VXLX_parse_add_user_request(request);
        EXPECT_TRUE(f.sid.sid_equals(sid));
        EXPECT_EQ(f.logon_name, u"alice");
        EXPECT_EQ(f.domain, u"CORP");
        EXPECT_EQ(f.display_name, u"Alice Archer");
        EXPECT_EQ(f.credential_key, vxlx::SecureBytes(credential_key, credential_key + 3));
        EXPECT_EQ(f.credential_blob, vxlx::SecureBytes(credential_blob, credential_blob + 5));
        EXPECT_EQ(f.tpm_flag, 1u);
    }
    // One byte more than the message holds is the smallest size that overstates it.
    put_u32(request, 4, std::uint32_t(request.size() + 1));
    EXPECT_EQ(thrown([&] { VXLX_parse_add_user_request(request); }), bad);
}

TEST(PipeCodec, EmptyDomainStillCarriesItsNul) {
    // A null domain and an empty one must give the same bytes: a count of 1 and two zero bytes at
    // the domain's offset.
    for (const WCHAR* domain : {u"", static_cast<const WCHAR*>(nullptr)}) {
        const Bytes request = add_user_request(domain);
        EXPECT_EQ(get_u32(request, 32), 1u);
        const std::uint32_t at = get_u32(request, 28);
        EXPECT_EQ(request[at], 0);
        EXPECT_EQ(request[at + 1], 0);
        EXPECT_EQ(VXLX_parse_add_user_request(request).domain, u"");
    }
}

TEST(PipeCodec, EditUserMustEndExactly) {
    Bytes request = edit_user_request();
    const VXLX_pipe_edit_user_fields f = VXLX_parse_edit_user_request(request);
    EXPECT_TRUE(f.sid.sid_equals(VXLX_sid(user_sid_text)));
    EXPECT_EQ(f.new_name, u"alicia");
    EXPECT_EQ(f.domain, u"");  // a null text travels as count 0
    EXPECT_EQ(f.display_name, u"Alicia A");

    // Tries one byte too many, then one too few: the push makes the length n + 1, and taking 2 off
    // leaves n - 1.
    request.push_back(0);
    EXPECT_EQ(thrown([&] { VXLX_parse_edit_user_request(request); }), bad);
    request.resize(request.size() - 2);
    EXPECT_EQ(thrown([&] { VXLX_parse_edit_user_request(request); }), bad);
}

TEST(PipeCodec, SmallRequestsRoundTrip) {
    // Eight bytes are the record magic and the id; the refusal cases below cover 7 bytes and a
    // missing magic.
    const Bytes remove = encoded([](VXLX_byte_buffer& b) { VXLX_write_user_id_request(b, 77); });
    EXPECT_EQ(remove.size(), 8u);
    EXPECT_EQ(VXLX_parse_user_id_request(remove), 77u);

    const std::uint8_t data[5] = {1, 2, 3, 4, 5};
    // The head takes 16 bytes, with the data length at offset 12, which is the field overwritten
    // below.
    Bytes crypt = encoded([&](VXLX_byte_buffer& b) { VXLX_write_crypt_request(b, 0x12, 0, 0, data, 5); });
    VXLX_pipe_crypt_fields c = VXLX_parse_crypt_request(crypt);
    EXPECT_EQ(c.head.algorithm_id, 0x12u);
    EXPECT_EQ(c.head.data_length, 5u);
    EXPECT_EQ(Bytes(c.data.begin(), c.data.end()), Bytes(data, data + 5));
    // The data is what was sent, whatever the length field says.
    put_u32(crypt, 12, 1000);
    EXPECT_EQ(VXLX_parse_crypt_request(crypt).data.size(), 5u);

    const VXLX_pipe_sid_fields s = VXLX_parse_sid_request(sid_request());
    EXPECT_TRUE(s.sid.sid_equals(VXLX_sid(user_sid_text)));
    EXPECT_EQ(s.user_name, u"alice");

    Bytes password;
    append_text(password, u"pass");  // no NUL: the last character is taken as one
    const VXLX_secure_text p = VXLX_parse_check_password_request(password);
    EXPECT_EQ(std::u16string(p.data()), u"pas");
    password.push_back('x');  // an odd byte is cut off
    EXPECT_EQ(std::u16string(VXLX_parse_check_password_request(password).data()), u"pas");

    std::size_t cursor = 0;
    // The literal has a NUL after "ab", and the text ends there. The cursor stops at 8: 4 bytes of
    // count and two characters of 2 bytes, with no NUL read.
    const Bytes counted = encoded([](VXLX_byte_buffer& b) { VXLX_write_counted_string(b, u"ab\0c"); });
    EXPECT_EQ(read_counted_string(counted, cursor), u"ab");
    EXPECT_EQ(cursor, 8u);
}

// Checks both sides of each limit: 28 is the smallest message and header size, the header may
// reach the message's end but not pass it, and 15 is the highest command.
TEST(PipeCodec, HeaderAcceptance) {
    struct Row {
        const char* name;
        std::size_t length;
        std::uint32_t header_size;
        std::uint32_t command;
        std::uint32_t code;
    };
    const Row rows[] = {
        {"27-byte message", 27, 28, 1, bad},
        {"header size 27", 40, 27, 1, bad},
        {"header size beyond the message", 40, 41, 1, bad},
        {"header size that wraps", 40, 0xFFFFFFFF, 1, bad},
        {"command 16", 28, 28, 16, bad},
        {"command far out", 28, 28, 0x80000001, bad},
        {"command 15, empty payload", 28, 28, 15, 0},
        {"payload after a longer header", 40, 32, 5, 0},
        {"header size equal to the message", 40, 40, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The floor of 12 leaves room for the fields written next, and the resize returns to the
        // row's length. The 0xAB filler makes the untouched bytes nonzero.
        Bytes message(std::max<std::size_t>(row.length, 12), 0xAB);
        put_u32(message, 0, row.header_size);
        put_u32(message, 4, row.command);
        message.resize(row.length);
        std::optional<VXLX_pipe_request_view> view;
        // `thrown` gives the error code of the exception, or 0 when the call returns normally, so
        // accepted and refused rows share one check.
        EXPECT_EQ(thrown([&] { view = VXLX_accept_pipe_request(message); }), row.code);
        if (row.code == 0 && view) {
            EXPECT_EQ(view->command, row.command);
            // The view points into `message` instead of holding a copy, so the message must
            // outlive it. With length 40 and header size 32 the payload is the last 8 bytes; with
            // header size 40 it is empty.
            EXPECT_EQ(view->payload.data(), message.data() + row.header_size);
            EXPECT_EQ(view->payload.size(), row.length - row.header_size);
            EXPECT_EQ(view->header.data(), message.data());
        }
    }
}

// Offsets and counts chosen so that a 32-bit "offset + count" (or 2 x count)
// wraps back inside the payload; each must be refused, not read.
TEST(PipeCodec, WrappingBoundsAreRefused) {
    // `make` builds a new payload for each row, so one row's damage does not reach the next.
    struct Row {
        const char* name;
        std::function<Bytes()> make;
        std::function<void(const Bytes&)> parse;
        std::uint32_t code;
    };
    const auto add_user = [](const Bytes& b) { VXLX_parse_add_user_request(b); };
    // The inner lambda captures by value because it runs after this call has returned, when `at`
    // and `value` no longer exist.
    const auto patched = [](std::size_t at, std::uint32_t value) {
        return [at, value] {
            Bytes b = add_user_request();
            put_u32(b, at, value);
            return b;
        };
    };
    // How the values wrap in 32 bits: 0x80000000 characters times 2 is 0, and 0x80000001 times 2
    // is 2. A SID at 64 with length 0xFFFFFFC0 would end at 0, one at 24 with length 0xFFFFFFF0 at
    // 8, and an edit SID at 4 with length 0xFFFFFFFC at 0. The other rows use offsets outside the
    // allowed range, messages one byte short and missing marks. The invalid SID rows pass the
    // bounds checks, so they expect the SID's own code.
    const Row rows[] = {
        {"logon name characters 0x80000000", patched(24, 0x80000000), add_user, bad},
        {"domain characters 0x80000001", patched(32, 0x80000001), add_user, bad},
        {"display name characters 0x80000000", patched(56, 0x80000000), add_user, bad},
        {"SID length 0xFFFFFFC0", patched(16, 0xFFFFFFC0), add_user, bad},
        {"credential key length 0xFFFFFFFF", patched(40, 0xFFFFFFFF), add_user, bad},
        {"credential blob offset 0xFFFFFFFF", patched(44, 0xFFFFFFFF), add_user, bad},
        {"logon name offset beyond", patched(20, 0x7FFFFFFF), add_user, bad},
        {"SID offset below the descriptor", patched(12, 63), add_user, bad},
        {"credential key offset 0", patched(36, 0), add_user, bad},
        {"bad magic", patched(0, 0x5b5b5b5a), add_user, bad},
        {"invalid SID", patched(16, 4), add_user, invalid_sid},
        {"descriptor of 63 bytes", [] { Bytes b = add_user_request(); b.resize(63); return b; },
         add_user, bad},
        {"sid request name characters 0x80000000",
         [] { Bytes b = sid_request(); put_u32(b, 20, 0x80000000); return b; },
         [](const Bytes& b) { VXLX_parse_sid_request(b); }, bad},
        {"sid request SID length wrapping",
         [] { Bytes b = sid_request(); put_u32(b, 12, 0xFFFFFFF0); return b; },
         [](const Bytes& b) { VXLX_parse_sid_request(b); }, bad},
        {"sid request name offset below 24",
         [] { Bytes b = sid_request(); put_u32(b, 16, 20); return b; },
         [](const Bytes& b) { VXLX_parse_sid_request(b); }, bad},
        {"counted string count 0x80000000",
         [] {
             // A valid SID comes first so that parsing gets as far as the counted string. Writing
             // at `b.size()` appends the count, and the 8 bytes after it give a wrapped length of
             // 0 something to be mistaken for.
             const VXLX_sid sid(user_sid_text);
             Bytes b = encoded([&](VXLX_byte_buffer& buf) { sid.write_sid(buf); });
             put_u32(b, b.size(), 0x80000000);
             b.insert(b.end(), 8, 0x41);
             return b;
         },
         [](const Bytes& b) { VXLX_parse_edit_user_request(b); }, bad},
        {"edit SID length wrapping", [] { Bytes b(4); put_u32(b, 0, 0xFFFFFFFC); return b; },
         [](const Bytes& b) { VXLX_parse_edit_user_request(b); }, short_sid},
        {"edit SID field short", [] { return Bytes(3); },
         [](const Bytes& b) { VXLX_parse_edit_user_request(b); }, short_sid},
        {"edit SID bytes not a SID", [] { Bytes b(4); put_u32(b, 0, 8); b.resize(12, 7); return b; },
         [](const Bytes& b) { VXLX_parse_edit_user_request(b); }, invalid_sid},
        {"remove request of 7 bytes", [] { Bytes b(7); put_u32(b, 0, VXLX_RECORD_MAGIC); b.resize(7); return b; },
         [](const Bytes& b) { VXLX_parse_user_id_request(b); }, bad},
        {"remove request unmarked", [] { return Bytes(8, 0); },
         [](const Bytes& b) { VXLX_parse_user_id_request(b); }, bad},
        {"password of 1 byte", [] { return Bytes(1, 0x41); },
         [](const Bytes& b) { VXLX_parse_check_password_request(b); }, bad},
        {"crypt head of 15 bytes", [] { return Bytes(15); },
         [](const Bytes& b) { VXLX_parse_crypt_request(b); }, bad},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes payload = row.make();
        EXPECT_EQ(thrown([&] { row.parse(payload); }), row.code);
    }
}

// Sends one user without SID and domain and one with both, then checks that the missing parts
// survive the trip: the SID comes back as null, the domain as an empty text.
TEST(PipeReplies, UserListRecords) {
    VXLX_user_list sent;
    const VXLX_sid sid(user_sid_text);
    sent.add_user_entry(1, u"first", nullptr, 0, nullptr, 0x01008004);  // no SID, no domain
    sent.add_user_entry(2, u"second", sid.get_sid(), sid.get_sid_length(), u"CORP", 0x01008004);
    Bytes payload = user_records(sent);
    // Records of the newest entry first, as the list walks.
    EXPECT_EQ(get_u32(payload, 8), 2u);

    // 39 is the longest tail that cannot hold a record's fixed part; one byte more would be parsed
    // as a record and checked.
    payload.insert(payload.end(), 39, 0x5b);  // fewer than 40 bytes left: ignored
    VXLX_user_list got;
    VXLX_parse_user_list_reply(payload, got);
    ASSERT_EQ(got.count_user_entries(), 2u);
    const VXLX_user_entry* first = got.find_user_by_id(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->get_entry_sid(), nullptr);
    EXPECT_EQ(text_of(first->get_entry_logon_name()), u"first");
    EXPECT_EQ(text_of(first->get_entry_domain()), u"");
    const VXLX_user_entry* second = got.find_user_by_sid(sid);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->get_entry_user_id(), 2u);
    EXPECT_EQ(text_of(second->get_entry_domain()), u"CORP");
    EXPECT_EQ(second->get_entry_token_type(), 0x01008004u);

    // The user without a SID (second record): its logon name follows the
    // header directly.
    const std::size_t second_record = get_u32(payload, 4);
    // The size field of the first record gives the start of the second. There the SID length at 20
    // is 0, so the logon name's offset at 24 equals the fixed part's 40 bytes.
    EXPECT_EQ(get_u32(payload, second_record + 20), 0u);
    EXPECT_EQ(get_u32(payload, second_record + 24), 40u);
    EXPECT_TRUE(user_records(VXLX_user_list{}).empty());
}

// Damages one field of the last record at a time. The parser must refuse it, yet keep the two
// entries it had already added.
TEST(PipeReplies, BadThirdRecordKeepsTheFirstTwo) {
    VXLX_user_list sent;
    for (DWORD id = 1; id <= 3; ++id) sent.add_user_entry(id, u"user", nullptr, 0, u"D", 1);
    const Bytes good = user_records(sent);
    // The division works because the three records differ only in their ids: 40 bytes, "user" with
    // its NUL (10) and "D" with its NUL (4) make 54, so the third starts at 108.
    const std::size_t record = good.size() / 3;
    struct Row {
        const char* name;
        std::size_t at;
        std::uint32_t value;
    };
    // Offsets count from the record's start. A size of 55 is one more than the 54 bytes left, and
    // a SID at 40 with length 0xFFFFFFE0 would end at 8 in 32 bits.
    const Row rows[] = {
        {"bad magic", 0, 0x12345678},
        {"record size 39", 4, 39},
        {"record size beyond the payload", 4, std::uint32_t(record + 1)},
        {"SID offset 39", 16, 39},
        {"SID length wrapping", 20, 0xFFFFFFE0},
        {"logon name characters 0x80000000", 28, 0x80000000},
        {"domain offset beyond", 32, 0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes payload = good;
        put_u32(payload, 2 * record + row.at, row.value);
        VXLX_user_list got;
        EXPECT_EQ(thrown([&] { VXLX_parse_user_list_reply(payload, got); }), bad);
        EXPECT_EQ(got.count_user_entries(), 2u);
    }
}

TEST(PipeReplies, RootPath) {
    WCHAR path[VXLX_PIPE_ROOT_CHARS];
    const auto parse = [&](const Bytes& payload) {
        // Refilled before each call, so a character left as '#' shows that the parser did not
        // write there.
        std::fill(std::begin(path), std::end(path), u'#');
        return thrown([&] { VXLX_parse_root_path_reply(payload, path); });
    };
    EXPECT_EQ(parse({}), bad);
    EXPECT_EQ(path[0], u'#');
    // One byte is no whole character, so it counts as empty and is refused, while a lone NUL is a
    // valid empty path.
    EXPECT_EQ(parse({0x41}), bad);
    EXPECT_EQ(parse({0, 0}), 0u);
    EXPECT_EQ(text_of(path), u"");

    Bytes payload;
    append_text(payload, u"V:\\Root");  // no NUL, and an odd byte after
    payload.push_back(0x41);
    EXPECT_EQ(parse(payload), 0u);
    EXPECT_EQ(text_of(path), u"V:\\Root");

    Bytes longer;
    // 300 characters exceed the array of 260, so 259 are kept and the NUL takes the last place.
    append_text(longer, std::u16string(300, u'x'));
    EXPECT_EQ(parse(longer), 0u);
    EXPECT_EQ(text_of(path), std::u16string(259, u'x'));
}

TEST(PipeReplies, CryptLettersFillOnlyTheRoom) {
    VXLX_crypt_letter sent[VXLX_CRYPT_LETTER_COUNT]{};
    // Gives each entry a letter and a mode that follow from its index, so a shifted copy shows:
    // entry 9 must be 'j' with mode 9 % 3 = 0.
    for (std::size_t i = 0; i < VXLX_CRYPT_LETTER_COUNT; ++i) {
        sent[i].drive_letter = BYTE('a' + i);
        sent[i].crypt_mode = DWORD(i % 3);
    }
    const Bytes payload = encoded([&](VXLX_byte_buffer& b) { VXLX_write_crypt_letters_payload(b, sent); });
    // 26 entries of 5 bytes each, with no padding between the letter and the mode.
    ASSERT_EQ(payload.size(), 130u);

    VXLX_crypt_letter table[12];
    for (auto& entry : table) entry = {'?', 99};
    // The table has 12 entries but the span offers 10, so the '?' in entry 10 shows that the
    // parser stopped at the span's end.
    EXPECT_EQ(VXLX_parse_crypt_letters_reply(payload, std::span(table, 10)), 10u);
    EXPECT_EQ(table[9].drive_letter, 'j');
    EXPECT_EQ(DWORD{table[9].crypt_mode}, 0u);
    EXPECT_EQ(table[10].drive_letter, '?');

    Bytes odd = payload;
    // 129 is no multiple of 5, so the payload is refused whole; 15 bytes are three entries and are
    // accepted.
    odd.pop_back();
    EXPECT_EQ(thrown([&] { VXLX_parse_crypt_letters_reply(odd, table); }), bad);
    EXPECT_EQ(VXLX_parse_crypt_letters_reply(std::span(payload).first(15), table), 3u);
}

TEST(PipeReplies, ServerReplyEchoesTheHeader) {
    // The request uses a header of 32 bytes, 4 more than the reply's, so the check on the reply's
    // first field shows that the size is rewritten and not echoed.
    Bytes request(32, 0);
    put_u32(request, 0, 32);
    put_u32(request, 4, 9);
    // Distinct values make a moved or cleared byte visible in the comparison below.
    for (std::size_t i = 12; i < 28; ++i) request[i] = std::uint8_t(i);
    const Bytes payload = encoded([](VXLX_byte_buffer& b) { VXLX_write_recovery_payload(b, 'R', 1); });
    // One byte for the letter, 4 for the image value and 64 zeroed bytes. The letter therefore
    // sits at 28 in the reply and the value at 29, unaligned.
    ASSERT_EQ(payload.size(), 69u);
    VXLX_byte_buffer reply;
    VXLX_build_pipe_reply(std::span(request).first<28>(), 0xE0800009, payload, reply);
    const Bytes got = bytes_of(reply);
    ASSERT_EQ(got.size(), 28u + 69u);
    EXPECT_EQ(get_u32(got, 0), 28u);
    EXPECT_EQ(get_u32(got, 4), 9u);
    EXPECT_EQ(get_u32(got, 8), 0xE0800009u);
    EXPECT_TRUE(std::equal(request.begin() + 12, request.begin() + 28, got.begin() + 12));
    EXPECT_EQ(got[28], 'R');
    EXPECT_EQ(get_u32(got, 29), 1u);
}

// Every parser over mutated forms of a valid message: each outcome must be a
// result or one of the codes the parser documents; the sanitizers catch any
// read outside the message.
TEST(PipeCodec, MutationLoopStaysInBounds) {
    // One user with a SID and one without, so mutations start from both record shapes.
    VXLX_user_list users;
    const VXLX_sid sid(user_sid_text);
    users.add_user_entry(4, u"bob", sid.get_sid(), sid.get_sid_length(), u"HOME", 1);
    users.add_user_entry(5, u"eve", nullptr, 0, nullptr, 1);
    Bytes header(28, 0);
    put_u32(header, 0, 28);
    header.insert(header.end(), 8, 0);

    struct Target {
        const char* name;
        Bytes seed;
        std::function<void(std::span<const std::uint8_t>)> parse;
    };
    // Each seed is well formed or close to it, so that many mutations get past the first checks
    // and reach the deeper ones.
    std::vector<Target> targets = {
        {"header", header, [](auto m) { VXLX_accept_pipe_request(m); }},
        {"add user", add_user_request(), [](auto p) { VXLX_parse_add_user_request(p); }},
        {"edit user", edit_user_request(), [](auto p) { VXLX_parse_edit_user_request(p); }},
        {"sid request", sid_request(), [](auto p) { VXLX_parse_sid_request(p); }},
        {"password", Bytes{0x41, 0, 0x42, 0, 0, 0}, [](auto p) { VXLX_parse_check_password_request(p); }},
        {"user id", encoded([](VXLX_byte_buffer& b) { VXLX_write_user_id_request(b, 3); }),
         [](auto p) { VXLX_parse_user_id_request(p); }},
        {"crypt", Bytes(24, 1), [](auto p) { VXLX_parse_crypt_request(p); }},
        {"counted strings", edit_user_request(),
         [](auto p) {
             // Starts past the SID's length field, so arbitrary bytes are read as counts. The loop
             // has no exit but the exception: read_counted_string must move the cursor on or
             // throw, or a round would never end.
             std::size_t cursor = 4;
             while (true) read_counted_string(p, cursor);
         }},
        {"user list", user_records(users),
         [](auto p) {
             VXLX_user_list list;
             VXLX_parse_user_list_reply(p, list);
         }},
        {"root path", Bytes{0x41, 0, 0x42, 0}, [](auto p) {
             // Has exactly the size the parser requires, so writing one character too many leaves
             // the array.
             WCHAR path[VXLX_PIPE_ROOT_CHARS];
             VXLX_parse_root_path_reply(p, path);
         }},
        {"crypt letters", Bytes(130, 0x61), [](auto p) {
             VXLX_crypt_letter table[26];
             VXLX_parse_crypt_letters_reply(p, table);
         }},
    };
    // Any other code fails the round, for example an allocation error caused by a count that was
    // used before it was checked.
    const std::set<std::uint32_t> allowed = {bad, invalid_sid, short_sid};
    // Small values near the fixed sizes and offsets, and large ones that overflow a 32-bit sum or
    // a doubling.
    const std::uint32_t edges[] = {0, 1, 24, 28, 40, 64, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0};
    // One generator serves all targets in turn, so adding a target or changing the number of
    // rounds also changes the mutations of the targets after it.
    std::mt19937 random(0x5b5b5b5b);
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        for (int round = 0; round < 3000; ++round) {
            Bytes m = target.seed;
            // One to four changes are applied on top of each other, so a cut or grown message can
            // also have damaged fields.
            const int changes = 1 + int(random() % 4);
            for (int c = 0; c < changes; ++c) {
                switch (random() % 4) {
                case 0:
                    // The check for an empty message avoids a remainder by zero, as an earlier cut
                    // may have left no bytes.
                    if (!m.empty()) m[random() % m.size()] = std::uint8_t(random());
                    break;
                case 1:
                    // Picks a whole aligned field, so put_u32 does not grow the message: with 10
                    // bytes the offset is 0 or 4.
                    if (m.size() >= 4) put_u32(m, (random() % (m.size() / 4)) * 4, edges[random() % std::size(edges)]);
                    break;
                case 2:
                    // The + 1 lets the length stay as it is; the result may also be empty.
                    m.resize(random() % (m.size() + 1));
                    break;
                default:
                    // Adds 0 to 8 bytes of one random value.
                    m.resize(m.size() + random() % 9, std::uint8_t(random()));
                }
            }
            // An exact-size copy, so a read past the end leaves the block.
            const auto exact = std::make_unique<std::uint8_t[]>(m.size());
            if (!m.empty()) std::memcpy(exact.get(), m.data(), m.size());
            // Code 0 means the mutated message still parsed, which is accepted: the loop checks
            // bounds and error codes, not the values read.
            const std::uint32_t code = thrown([&] { target.parse({exact.get(), m.size()}); });
            if (code != 0) {
                EXPECT_TRUE(allowed.count(code)) << std::hex << code;
            }
        }
    }
}

}  // namespace
