// The SID holder: both forms, SIDs from outside bytes checked against their
// length, the pipe form and its reading, and the process's own SID.

#include "vxlx/sid.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "util/byte_buffer.h"
#include "vxlx/error.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Exercises the SID holder through its text, binary and pipe forms, and against the account the
// process runs as. Refusals are checked by error code, and mostly on a holder that already has a
// valid SID, so that a failed call must be seen to empty it. The binary cases use heap blocks cut
// to size, so an over-read shows up under a memory checker. The last test needs root, and does its
// unprivileged half in a forked child.
const Bytes administrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

// Gives 0 when the body does not throw, so success and failure can stand in one table. Exceptions
// of other types pass through and fail the test.
std::uint32_t code_of(auto&& body) {
    try {
        body();
        return 0;
    } catch (const VXLX_error& e) {
        return e.code();
    }
}

// Cuts each UTF-16 unit to one char, which is enough for the ASCII texts used here; the pointer
// must not be null.
std::string narrow(const WCHAR* text) { return std::string(text, text + std::char_traits<WCHAR>::length(text)); }

TEST(Sid, TextFormsConvertAndBadTextsLeaveTheHolderEmpty) {
    VXLX_sid from_text(u"S-1-5-32-544");
    VXLX_sid from_bytes(administrators.data(), administrators.size());
    EXPECT_TRUE(from_text.sid_equals(from_bytes));
    // An 8-byte header and two sub-authorities of 4 bytes: 8 + 4 * 2 = 16.
    EXPECT_EQ(from_text.get_sid_length(), 16u);
    EXPECT_EQ(narrow(from_bytes.get_string_sid()), "S-1-5-32-544");

    const char16_t* bad[] = {u"", u"S-1", u"S-1-5-", u"S-1-5-32-544-", u"S-1-5-32-544x", u"junk",
                             u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", u"S-1-281474976710656-1",
                             nullptr};
    for (const char16_t* text : bad) {
        SCOPED_TRACE(text ? narrow(text) : "null");
        // Starts out full, so the two getters below throw only if the failed call cleared the old
        // SID.
        VXLX_sid holder(u"S-1-5-18");
        EXPECT_EQ(code_of([&] { holder.set_string_sid(text); }), VXLX_ERROR_INVALID_SID);
        EXPECT_EQ(code_of([&] { holder.get_sid(); }), VXLX_ERROR_INVALID_SID);
        EXPECT_EQ(code_of([&] { holder.get_string_sid(); }), VXLX_ERROR_INVALID_SID);
    }
    VXLX_sid empty;
    // Both orders are tried because sid_equals fetches the SID of each side, and either fetch must
    // throw on an empty holder.
    EXPECT_EQ(code_of([&] { empty.sid_equals(from_text); }), VXLX_ERROR_INVALID_SID);
    EXPECT_EQ(code_of([&] { from_text.sid_equals(empty); }), VXLX_ERROR_INVALID_SID);
}

TEST(Sid, BinarySidsMustBeExactlyTheirLength) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
    };
    Bytes count_too_big = administrators;
    count_too_big[1] = 3;  // says 20 bytes, 16 present
    // Sized as 8 + 4 * 16 = 72 bytes so that length and count agree; the limit on sub-authorities
    // is then the only ground for refusal.
    Bytes sixteen_subs(8 + 64, 0);
    sixteen_subs[0] = 1;
    sixteen_subs[1] = 16;
    Bytes revision_2 = administrators;
    revision_2[0] = 2;
    const Case cases[] = {
        {"the Administrators SID", administrators, true},
        {"no sub-authority", {1, 0, 0, 0, 0, 0, 0, 5}, true},
        {"one byte short", Bytes(administrators.begin(), administrators.end() - 1), false},
        {"a trailing byte", [] { Bytes b = administrators; b.push_back(0); return b; }(), false},
        {"count larger than the bytes", count_too_big, false},
        {"16 sub-authorities", sixteen_subs, false},
        {"revision 2", revision_2, false},
        {"shorter than the header", {1, 0, 0, 0, 0, 0, 0}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A block of exactly these bytes: reading past it is an ASan report.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        VXLX_sid holder(u"S-1-5-18");
        EXPECT_EQ(code_of([&] { holder.set_sid(exact.get(), c.bytes.size()); }),
                  c.valid ? 0u : VXLX_ERROR_INVALID_SID);
        // After a refusal the earlier S-1-5-18 must be gone as well, not left in place as if the
        // call had worked.
        EXPECT_EQ(code_of([&] { holder.get_sid(); }), c.valid ? 0u : VXLX_ERROR_INVALID_SID);
    }
    VXLX_sid holder;
    // A plausible length does not help a null pointer; it is refused before a byte is read.
    EXPECT_EQ(code_of([&] { holder.set_sid(nullptr, 16); }), VXLX_ERROR_INVALID_SID);
}

TEST(Sid, PipeFormRoundTripsAndShortPayloadsAreRefused) {
    VXLX_byte_buffer buffer;
    // Two bytes in front prove that write_sid appends, and that read_sid starts from the cursor
    // rather than from the beginning.
    buffer.append("ab", 2);
    VXLX_sid(administrators.data(), administrators.size()).write_sid(buffer);
    // 2 bytes already there, 4 for the length and 16 for the SID.
    ASSERT_EQ(buffer.length(), 22u);
    Bytes written(buffer.data() + 2, buffer.data() + buffer.length());
    // The length goes in front, lowest byte first.
    Bytes expected = {16, 0, 0, 0};
    expected.insert(expected.end(), administrators.begin(), administrators.end());
    EXPECT_EQ(written, expected);

    VXLX_sid read;
    std::size_t cursor = 2;
    read.read_sid({buffer.data(), buffer.length()}, cursor);
    EXPECT_EQ(cursor, 22u);
    EXPECT_EQ(narrow(read.get_string_sid()), "S-1-5-32-544");

    struct Case {
        const char* name;
        Bytes payload;
        std::size_t cursor;
        std::uint32_t code;
    };
    // Puts the first `take` bytes of the good SID behind a chosen length field, so the two can be
    // made to disagree.
    const auto with = [&](Bytes prefix, std::size_t take) {
        prefix.insert(prefix.end(), administrators.begin(), administrators.begin() + take);
        return prefix;
    };
    // Two kinds of refusal. A length that runs past the payload is a short payload: 16 claimed
    // with 15 present, or 0xFFFFFFFF, which would wrap to 3 if 4 were added in 32 bits. A length
    // that fits the payload but not the SID is an invalid SID: 12 bytes given where the count byte
    // asks for 16, or none at all.
    const Case cases[] = {
        {"no length field", {16, 0, 0}, 0, VXLX_ERROR_SID_PAYLOAD_SHORT},
        {"cursor at the end", expected, expected.size(), VXLX_ERROR_SID_PAYLOAD_SHORT},
        {"cursor past the end", expected, expected.size() + 1, VXLX_ERROR_SID_PAYLOAD_SHORT},
        {"one SID byte missing", with({16, 0, 0, 0}, 15), 0, VXLX_ERROR_SID_PAYLOAD_SHORT},
        {"length near 4 GiB", with({0xFF, 0xFF, 0xFF, 0xFF}, 16), 0, VXLX_ERROR_SID_PAYLOAD_SHORT},
        {"length shorter than the SID", with({12, 0, 0, 0}, 16), 0, VXLX_ERROR_INVALID_SID},
        {"zero length", {0, 0, 0, 0}, 0, VXLX_ERROR_INVALID_SID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VXLX_sid holder(u"S-1-5-18");
        std::size_t at = c.cursor;
        EXPECT_EQ(code_of([&] { holder.read_sid(c.payload, at); }), c.code);
        // The cursor moves only after a SID has been accepted, so the caller still knows where the
        // bad field began.
        EXPECT_EQ(at, c.cursor);
        EXPECT_EQ(code_of([&] { holder.get_sid(); }), VXLX_ERROR_INVALID_SID);
    }
    VXLX_sid empty;
    // write_sid asks for the length before it appends, so an empty holder throws with the buffer
    // still at 22 bytes.
    EXPECT_EQ(code_of([&] { empty.write_sid(buffer); }), VXLX_ERROR_INVALID_SID);
    EXPECT_EQ(buffer.length(), 22u);
}

TEST(Sid, ProcessUserIsLocalSystemForRootAndAMachineSidForOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
    TempMachine m;
    VXLX_sid self;
    self.set_process_user_sid();
    EXPECT_EQ(narrow(self.get_string_sid()), "S-1-5-18");

    // The uid is dropped in a child because the change cannot be undone there, and the test
    // process must stay root.
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups first and the uid last: once the uid is given up, the process may no longer
        // change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        VXLX_sid user;
        // Nothing may be thrown out of the child into the test runner it was copied with; each
        // failure becomes its own exit code instead, and _exit skips the runner's cleanup.
        try {
            user.set_process_user_sid();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(narrow(user.get_string_sid()) == "S-1-5-21-1004336348-1177238915-682003330-65534" ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to compare, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
