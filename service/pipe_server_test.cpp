// The pipe server's dispatch over the recording client manager: headers,
// replies, each command's payload, the caller rules, and malformed payloads
// of every command.

#include "pipe_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "manager/client_manager.h"
#include "support/fake_client_manager.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "util/byte_buffer.h"
#include "vxlx/crypt_events.h"
#include "vxlx/pipe_protocol.h"
#include "vxlx/user_list.h"
#include "win32/errors.h"
#include "win32/sync.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The SIDs differ only in their last number: 1001 is stored with user 1 and 1002 with user 2,
// while 500 belongs to no enrolled user, so a caller carrying it can only be let in by a flag.
constexpr char16_t own_sid_text[] = u"S-1-5-21-1-2-3-1001";
constexpr char16_t other_sid_text[] = u"S-1-5-21-1-2-3-1002";
constexpr char16_t admin_sid_text[] = u"S-1-5-21-1-2-3-500";

// Gives the binary form that the stored user records and the flag request hold. The bytes are
// copied out while `sid` is still alive. These SIDs have five sub-authorities, so each takes 8 + 5
// * 4 = 28 bytes.
Bytes sid_bytes(const char16_t* text) {
    const VXLX_sid sid(text);
    const auto* b = static_cast<const std::uint8_t*>(sid.get_sid());
    return Bytes(b, b + sid.get_sid_length());
}

// Lays out a request as header size at offset 0, command at 4 and the payload straight after
// `header_size` bytes. The size must be at least 21, because byte 20 is written without a check.
Bytes message(DWORD command, const VXLX_byte_buffer* payload = nullptr, DWORD header_size = 28) {
    Bytes m(header_size, 0);
    std::memcpy(m.data(), &header_size, 4);
    std::memcpy(m.data() + 4, &command, 4);
    m[20] = 0x77;  // a reserved byte the reply copies back
    if (payload) m.insert(m.end(), payload->data(), payload->data() + payload->length());
    return m;
}

// Copies rather than casts, because some fields are unaligned, such as the one at offset 1 of the
// recovery partition reply. The caller must make sure that four bytes exist at `at`.
DWORD u32_at(const Bytes& b, std::size_t at) {
    DWORD v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Fills the whole record with one byte value, so a test can rebuild a stored record from its
// length and seed alone.
VXLX_auth_record record_with(std::uint8_t seed) {
    VXLX_auth_record r{};
    std::memset(&r, seed, sizeof r);
    return r;
}

// When `sent` is false the other members keep their defaults, and a status of 0 then does not mean
// success.
struct Reply {
    bool sent = false;
    DWORD status = 0;
    Bytes header, payload;
};

// `other` is a plain user with user 2's SID. `admin` and `system` share one SID and differ only in
// the flag that send() sets.
enum class Who { user, other, admin, system };

// Runs the server's dispatch directly, with no pipe, against a fake that records the calls. gtest
// builds a new fixture for each test, so changes to `fake_` do not reach the next one.
class PipeServerDispatch : public ::testing::Test {
protected:
    // The seeds 0x11 and 0x22 make the two stored records differ in every byte, which the disk key
    // test relies on to tell own from foreign data.
    PipeServerDispatch() {
        fake_.users = {
            {1, u"alice", sid_bytes(own_sid_text), u"CORP", 0x01008004, record_with(0x11)},
            {2, u"bob", sid_bytes(other_sid_text), u"CORP", 0x01008004, record_with(0x22)},
        };
    }

    // Builds the caller from `who`, dispatches, then splits the answer into its 28-byte header and
    // the payload after it. The status is read from offset 8.
    Reply send(const Bytes& request, Who who = Who::user) {
        VXLX_pipe_caller caller;
        caller.sid = VXLX_sid(who == Who::user    ? own_sid_text
                              : who == Who::other ? other_sid_text
                                                  : admin_sid_text);
        // Each flag is set for just one kind of caller, so a command that accepts both has to
        // honour each of them separately.
        caller.administrator = who == Who::admin;
        caller.local_system = who == Who::system;
        VXLX_byte_buffer out;
        Reply r;
        r.sent = server_.dispatch_pipe_request(request, caller, out);
        // Returns before the slicing below, which needs at least 28 bytes in `out`.
        if (!r.sent) return r;
        Bytes all(out.data(), out.data() + out.length());
        r.header.assign(all.begin(), all.begin() + 28);
        r.payload.assign(all.begin() + 28, all.end());
        r.status = u32_at(all, 8);
        return r;
    }
    Reply send(DWORD command, const VXLX_byte_buffer& payload, Who who = Who::user) {
        return send(message(command, &payload), who);
    }

    TempMachine machine_;
    HostDouble host_;
    FakeClientManager fake_;
    // The factory hands out a shared_ptr that points at `fake_` but owns nothing, so a handler
    // dropping it does not delete a fixture member. Every request reaches the same fake, which
    // keeps its records readable afterwards. `fake_` is declared before `server_` and so outlives
    // it.
    VXLX_pipe_server server_{host_, host_, [this] {
                                 return std::shared_ptr<vxlx::ClientManagerOps>(
                                     std::shared_ptr<vxlx::ClientManagerOps>(), &fake_);
                             }};
};

}  // namespace

// The removal uses a 32-byte header. A server that assumed 28 would read the user id from the zero
// bytes at offset 28 and miss the 1 at offset 32. The reply's own header stays at 28 bytes.
TEST_F(PipeServerDispatch, HeadersAndTheReplyFrame) {
    VXLX_byte_buffer id;
    VXLX_write_user_id_request(id, 1);
    // Four extra header bytes: the payload starts after them.
    Reply r = send(message(VXLX_PIPE_REMOVE_USER, &id, 32), Who::admin);
    // Must stop the test here, since an unsent reply has an empty header that the next checks
    // would read past.
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(u32_at(r.header, 0), 28u);
    EXPECT_EQ(r.header[20], 0x77);
    EXPECT_EQ(fake_.last_user_id, 1u);

    // One byte less than a header gets no reply at all, unlike the cases below, which are answered
    // with an error status.
    EXPECT_FALSE(send(Bytes(27, 0)).sent);
    Bytes beyond = message(VXLX_PIPE_GET_ACTIVATION_STATE);
    // Changes the low byte of the size from 28 to 29, so the header claims one byte more than the
    // message has.
    beyond[0] = 29;
    EXPECT_EQ(send(beyond).status, VXLX_PIPE_ERR_BAD_MESSAGE);
    r = send(message(16));
    EXPECT_EQ(r.status, VXLX_PIPE_ERR_BAD_MESSAGE);
    EXPECT_TRUE(r.payload.empty());

    // The removal above was recorded, so the list is emptied first; the two commands that follow
    // must succeed without reaching the manager.
    fake_.calls.clear();
    EXPECT_EQ(send(message(VXLX_PIPE_NOP)).status, 0u);
    EXPECT_EQ(send(message(VXLX_PIPE_DEACTIVATE_COMPLETE), Who::system).status, 0u);
    EXPECT_TRUE(fake_.calls.empty());
}

// The deactivation's own steps (the system's, or an administrator's) say a
// deactivation is complete; anyone else is refused and the event stays clear.
TEST_F(PipeServerDispatch, access_DeactivateCompleteIsRefusedToPlainUsers) {
    const struct {
        const char* name;
        Who who;
        bool allowed;
    } cases[] = {
        {"a user", Who::user, false},
        {"another user", Who::other, false},
        {"an administrator", Who::admin, true},
        {"the system", Who::system, true},
    };
    // The process's deactivate-complete event (an earlier test may have set it).
    const VXLX_crypt_events events(host_);
    const HANDLE event = VXLX_crypt_events::deactivate_complete_event();
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(ResetEvent(event));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = send(message(VXLX_PIPE_DEACTIVATE_COMPLETE), c.who);
        EXPECT_EQ(r.status, c.allowed ? 0u : DWORD{ERROR_ACCESS_DENIED});
        // A timeout of 0 only polls, so a refused case reports WAIT_TIMEOUT at once instead of
        // blocking.
        EXPECT_EQ(WaitForSingleObject(event, 0), c.allowed ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // Clears the signal of an allowed case. Otherwise the administrator's could still be
        // standing when the system's case is checked, and would hide a request that set nothing.
        ResetEvent(event);
    }
}

TEST_F(PipeServerDispatch, RepliesOfTheQueries) {
    Reply r = send(message(VXLX_PIPE_GET_ACTIVATION_STATE));
    EXPECT_EQ(r.payload.size(), 20u);
    EXPECT_EQ(u32_at(r.payload, 0), 2u);
    EXPECT_EQ(send(message(VXLX_PIPE_GET_DRIVE_LIST)).payload.size(), sizeof(VXLX_drive_list));
    EXPECT_EQ(send(message(VXLX_PIPE_GET_CRYPT_LETTERS)).payload.size(), 130u);
    EXPECT_EQ(u32_at(send(message(VXLX_PIPE_GET_MACHINE_ATTRIBUTE)).payload, 0), 0x04408001u);
    r = send(message(VXLX_PIPE_GET_RECOVERY_PARTITION));
    // The size is asserted because the next lines index the payload: one letter at offset 0, then
    // a number at offset 1.
    ASSERT_EQ(r.payload.size(), 69u);
    EXPECT_EQ(r.payload[0], 'R');
    EXPECT_EQ(u32_at(r.payload, 1), 1u);
    r = send(message(VXLX_PIPE_GET_VXFS_ROOT));
    // The text travels as UTF-16 with its terminator, so a root of 10 characters would take 22
    // bytes.
    EXPECT_EQ(r.payload.size(), (fake_.vxfs_root.size() + 1) * 2);

    VXLX_byte_buffer password;
    password.append(u"Passw0rd");
    const std::uint16_t nul = 0;
    password.append(&nul, 2);
    r = send(VXLX_PIPE_CHECK_PASSWORD_KEYBOARD, password);
    // The verdict on the password is in the payload; the status only tells whether the command
    // ran.
    EXPECT_EQ(u32_at(r.payload, 0), 1u);
    EXPECT_EQ(fake_.last_password, u"Passw0rd");

    // A failing query passes the manager's code on unchanged and sends no payload.
    fake_.fail("get_machine_attribute", 0xE0050006);
    r = send(message(VXLX_PIPE_GET_MACHINE_ATTRIBUTE));
    EXPECT_EQ(r.status, 0xE0050006u);
    EXPECT_TRUE(r.payload.empty());
}

TEST_F(PipeServerDispatch, AUserListThatFailsKeepsTheRecordsBeforeTheFailure) {
    fake_.users.push_back({3, u"carol", {}, u"", 0x01008004, {}});
    // The fake gives out two users and then fails, so the third is not reached. Unlike the failed
    // attribute query above, the reply carries both an error status and the two records already
    // gathered.
    fake_.user_list_fails_after = 2;
    fake_.user_list_fail_code = 0xE0800009;
    const Reply r = send(message(VXLX_PIPE_GET_USER_LIST));
    EXPECT_EQ(r.status, 0xE0800009u);
    VXLX_user_list parsed;
    VXLX_parse_user_list_reply(r.payload, parsed);
    EXPECT_EQ(parsed.count_user_entries(), 2u);
}

// Both requests name user 1's SID and are sent by three callers in turn; only the caller with that
// SID is served.
TEST_F(PipeServerDispatch, AddAndEditOnlyForTheCallersOwnSid) {
    const BYTE key[16] = {1, 2, 3};
    const BYTE blob[8] = {9, 9};
    for (const Who who : {Who::user, Who::other, Who::admin}) {
        SCOPED_TRACE(int(who));
        // The first round is the one that is served. Without this its recorded calls would make
        // the refused rounds look as if they had reached the manager.
        fake_.calls.clear();
        VXLX_byte_buffer add;
        VXLX_write_add_user_request(add, u"alice", u"Alice", u"CORP", VXLX_sid(own_sid_text),
                                    0x01008004, key, sizeof key, blob, sizeof blob, 1);
        const Reply added = send(VXLX_PIPE_ADD_USER, add, who);
        VXLX_byte_buffer edit;
        VXLX_write_edit_user_request(edit, VXLX_sid(own_sid_text), u"alice2", u"CORP", u"A");
        const Reply edited = send(VXLX_PIPE_EDIT_USER, edit, who);
        // The rule is the caller's own SID, for administrators too.
        const bool own = who == Who::user;
        EXPECT_EQ(added.status, own ? 0u : DWORD{ERROR_ACCESS_DENIED});
        EXPECT_EQ(edited.status, own ? 0u : DWORD{ERROR_ACCESS_DENIED});
        // The status alone would not show a request that was carried out and then reported as
        // refused, so the recorded calls are checked too.
        EXPECT_EQ(fake_.called("add_user"), own);
        EXPECT_EQ(fake_.called("edit_user"), own);
        if (own) {
            EXPECT_EQ(u32_at(added.payload, 0), fake_.added_user_id);
            EXPECT_EQ(fake_.last_credential_blob, Bytes(blob, blob + sizeof blob));
            EXPECT_EQ(fake_.last_tpm_flag, 1u);
        }
    }
}

// Only the caller's own stored record, exactly as stored, is decrypted.
TEST_F(PipeServerDispatch, TheDiskKeyDecryptsOnlyTheCallersOwnRecord) {
    struct Case {
        const char* name;
        DWORD direction;
        std::size_t length;
        std::uint8_t seed;  // the bytes sent
        Who who;
        bool served;
    };
    // Each refused row changes one thing in the served row: direction, length, seed or caller. The
    // last changes both seed and caller, to show that an administrator gets no exception.
    const Case cases[] = {
        {"own record", 0, 180, 0x11, Who::user, true},
        {"encrypting", 1, 180, 0x11, Who::user, false},
        {"one byte short", 0, 179, 0x11, Who::user, false},
        {"one byte more", 0, 181, 0x11, Who::user, false},
        {"another user's record", 0, 180, 0x22, Who::user, false},
        {"own record, other caller", 0, 180, 0x11, Who::other, false},
        {"not a stored record", 0, 180, 0x33, Who::admin, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.calls.clear();
        // The parentheses matter: they make `length` copies of `seed`, where braces would make a
        // list of two elements.
        const Bytes data(c.length, c.seed);
        VXLX_byte_buffer request;
        VXLX_write_crypt_request(request, 0x12, c.direction, 0, data.data(), DWORD(data.size()));
        const Reply r = send(VXLX_PIPE_CRYPT_WITH_DISK_KEY, request, c.who);
        EXPECT_EQ(r.status, c.served ? 0u : DWORD{ERROR_ACCESS_DENIED});
        EXPECT_EQ(fake_.called("crypt_with_disk_key"), c.served);
        // The expected bytes are the seed xored with the fake's mask, 180 of them. A refused
        // request must return no bytes at all.
        if (c.served) EXPECT_EQ(r.payload, Bytes(180, std::uint8_t(c.seed ^ fake_.crypt_xor)));
        else EXPECT_TRUE(r.payload.empty());
    }
}

// Removing and flagging are open to the user concerned and to administrators, and removing to the
// system too. The boot logon user is given only to the administrator and the system here, not to a
// plain user.
TEST_F(PipeServerDispatch, RemoveFlagAndBootLogonUserFollowTheCaller) {
    struct Case {
        const char* name;
        DWORD command;
        Who who;
        bool allowed;
    };
    const Case cases[] = {
        {"remove own", VXLX_PIPE_REMOVE_USER, Who::user, true},
        {"remove another's", VXLX_PIPE_REMOVE_USER, Who::other, false},
        {"remove as administrator", VXLX_PIPE_REMOVE_USER, Who::admin, true},
        {"remove as the system", VXLX_PIPE_REMOVE_USER, Who::system, true},
        {"flag own", VXLX_PIPE_FLAG_PASSWORD_USER, Who::user, true},
        {"flag another's", VXLX_PIPE_FLAG_PASSWORD_USER, Who::other, false},
        {"flag as administrator", VXLX_PIPE_FLAG_PASSWORD_USER, Who::admin, true},
        {"boot user as a user", VXLX_PIPE_GET_BOOT_LOGON_USER, Who::user, false},
        {"boot user as administrator", VXLX_PIPE_GET_BOOT_LOGON_USER, Who::admin, true},
        {"boot user as the system", VXLX_PIPE_GET_BOOT_LOGON_USER, Who::system, true},
    };
    // Links each command to the name the fake records for it. A new command in the table needs an
    // entry, since at() throws for a missing key.
    const std::map<DWORD, std::string> operation = {
        {VXLX_PIPE_REMOVE_USER, "remove_user"},
        {VXLX_PIPE_FLAG_PASSWORD_USER, "set_user_token_properties"},
        {VXLX_PIPE_GET_BOOT_LOGON_USER, "get_boot_logon_user"}};
    const auto enrolled = fake_.users;  // a removal takes the user from the fake
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.calls.clear();
        fake_.users = enrolled;
        VXLX_byte_buffer payload;
        // Each command gets the payload it expects; the boot logon query is sent with an empty
        // one.
        if (c.command == VXLX_PIPE_REMOVE_USER) VXLX_write_user_id_request(payload, 1);
        if (c.command == VXLX_PIPE_FLAG_PASSWORD_USER) {
            const Bytes sid = sid_bytes(own_sid_text);
            // The SID follows the 24-byte head directly. With a SID of 28 bytes the values after
            // the magic are 52, 24, 28, 52 and 0.
            VXLX_pipe_sid_request head{VXLX_RECORD_MAGIC, DWORD(24 + sid.size()), 24,
                                       DWORD(sid.size()), DWORD(24 + sid.size()), 0};
            payload.append(&head, sizeof head);
            payload.append(sid.data(), sid.size());
        }
        const Reply r = send(c.command, payload, c.who);
        EXPECT_EQ(r.status, c.allowed ? 0u : DWORD{ERROR_ACCESS_DENIED});
        EXPECT_EQ(fake_.called(operation.at(c.command)), c.allowed);
    }
    // Not activated: the flag request is not even read.
    fake_.activation_state = 0;
    // The empty payload and the plain caller would not pass while activated, yet the answer here
    // is 0.
    EXPECT_EQ(send(message(VXLX_PIPE_FLAG_PASSWORD_USER), Who::other).status, 0u);
}

// Every command's payload cut and scrambled: each gets an answer (or none
// for a message under 28 bytes) and the server never reads or writes out of
// bounds (ASan watches).
TEST_F(PipeServerDispatch, MalformedPayloadsOfEveryCommand) {
    // Holds three well-formed requests and 64 bytes that are none. All four go to every command,
    // so handlers also meet requests meant for another command.
    std::vector<Bytes> payloads;
    {
        VXLX_byte_buffer b;
        VXLX_write_add_user_request(b, u"alice", u"Alice", u"CORP", VXLX_sid(own_sid_text),
                                    0x01008004, reinterpret_cast<const BYTE*>("key"), 3,
                                    reinterpret_cast<const BYTE*>("blob"), 4, 0);
        payloads.emplace_back(b.data(), b.data() + b.length());
    }
    {
        VXLX_byte_buffer b;
        VXLX_write_edit_user_request(b, VXLX_sid(own_sid_text), u"n", u"d", u"x");
        payloads.emplace_back(b.data(), b.data() + b.length());
    }
    {
        VXLX_byte_buffer b;
        const Bytes data(180, 0x11);
        VXLX_write_crypt_request(b, 0x12, 0, 0, data.data(), 180);
        payloads.emplace_back(b.data(), b.data() + b.length());
    }
    payloads.push_back(Bytes(64, 0x5b));
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(20261214);
    int answered = 0;
    for (DWORD command = 0; command < 17; ++command) {
        for (const Bytes& base : payloads) {
            for (int round = 0; round < 60; ++round) {
                Bytes p = base;
                // Cuts to a length from 0 up to and including the full one; the + 1 is what lets
                // the uncut payload occur.
                if (!p.empty()) p.resize(random() % (p.size() + 1));
                // Overwrites up to five bytes. The check for an empty payload also keeps the
                // modulo in the body from dividing by zero.
                for (int flips = random() % 6; flips > 0 && !p.empty(); --flips)
                    p[random() % p.size()] = std::uint8_t(random());
                VXLX_byte_buffer payload;
                payload.append(p.data(), p.size());
                // Of the 60 rounds, 20 run as administrator and 40 as user 1, so the damage also
                // reaches code behind the caller rules.
                const Reply r = send(command, payload, round % 3 == 0 ? Who::admin : Who::user);
                // Only payloads are damaged and the header is whole, so a reply is due each time.
                // Its status is left open, since a lightly changed payload may still be valid.
                ASSERT_TRUE(r.sent);
                EXPECT_EQ(u32_at(r.header, 0), 28u);
                ++answered;
            }
        }
    }
    // 4080 requests in all; a loop that was cut short or skipped would show here.
    EXPECT_EQ(answered, 17 * 4 * 60);
}

// The service's managers and the tests' fake serve the handlers alike.
static_assert(std::is_convertible_v<VXLX_client_manager*, vxlx::ClientManagerOps*>);
// Checked at compile time: the build stops if either class can no longer be passed as the
// interface.
static_assert(std::is_convertible_v<FakeClientManager*, vxlx::ClientManagerOps*>);
