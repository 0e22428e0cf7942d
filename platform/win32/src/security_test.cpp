// SIDs in text and binary form, the uid -> SID and group mapping, tokens,
// and descriptors checked against callers.

#include "win32/security.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../src/security_internal.h"
#include "support/child_as_user.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/identity_test_hooks.h"
#include "win32/text.h"

namespace {

using win32::Identity;
using win32::Sid;

// Gives the narrow UTF-8 form, so that expectations can be plain string literals and a failed
// comparison prints readably.
std::string text_of(const Sid& sid) { return win32::utf16_to_utf8(sid.text()); }

// Parses each text and prints the result back, so the expected string is the canonical spelling
// and not merely the input: `s-1-1-0` returns with a capital S, and an authority too large for 32
// bits stays in hexadecimal.
TEST(Sid, TextRoundTripsAndBadTextsFail) {
    struct Case {
        const char16_t* text;
        const char* canonical;  // null: refused
    };
    // The rows sit on the edges of the grammar. Fifteen sub-authorities pass and a sixteenth
    // fails; 4294967296 is 2^32, one more than a 32-bit sub-authority can hold. Empty parts, a
    // trailing dash, a missing authority and trailing letters must each fail the whole text
    // instead of ending the parse early.
    const Case cases[] = {
        {u"S-1-5-32-544", "S-1-5-32-544"},
        {u"S-1-5-18", "S-1-5-18"},
        {u"s-1-1-0", "S-1-1-0"},
        {u"S-1-5-21-1004336348-1177238915-682003330-1000", "S-1-5-21-1004336348-1177238915-682003330-1000"},
        {u"S-1-0x123456789ABC-1", "S-1-0x123456789ABC-1"},
        {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
        {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
        {u"S-2-5-18", nullptr},
        {u"S-1-5-4294967296", nullptr},
        {u"S-1-5--18", nullptr},
        {u"S-1-5-18-", nullptr},
        {u"S-1", nullptr},
        {u"X-1-5-18", nullptr},
        {u"S-1-5-1a", nullptr},
        {u"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::utf16_to_utf8(c.text));
        PSID sid = nullptr;
        const BOOL ok = ConvertStringSidToSidW(c.text, &sid);
        // An assertion that ends the test, because the code below would otherwise use a SID that
        // was never produced.
        ASSERT_EQ(ok != FALSE, c.canonical != nullptr);
        if (!ok) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
            continue;
        }
        // The text and the SID are separate allocations handed to the caller, so each needs its
        // own LocalFree.
        LPWSTR back = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(sid, &back));
        EXPECT_EQ(win32::utf16_to_utf8(back), c.canonical);
        EXPECT_TRUE(IsValidSid(sid));
        LocalFree(back);
        LocalFree(sid);
    }
}

TEST(Sid, TextLongerThanTheLimitIsRefusedWhole) {
    // 256 characters that are a valid SID on their own (parts of up to 20
    // digits, leading zeros allowed), then more.
    std::u16string head = u"S-1-5";
    // The length adds up as 5 for the prefix, 11 parts of 21 characters (dash, 19 zeros, one
    // digit) making 236, and a last part of 20 making 256. That is twelve sub-authorities, below
    // the limit of fifteen, so the count cannot be what refuses the longer texts.
    for (int i = 0; i < 11; ++i) head += u"-" + std::u16string(19, u'0') + u"1";
    head += u"-" + std::u16string(17, u'0') + u"18";
    ASSERT_EQ(head.size(), 256u);
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(head.c_str(), &sid));
    LocalFree(sid);
    // The first 256 characters of each text are valid alone, so a parser that cut its input there
    // would accept all three. With `-1` or `0` appended the text would still be well formed (the
    // latter ends in 180), which leaves length as the reason to refuse.
    for (const std::u16string& text : {head + u"-1", head + u"0", head + std::u16string(44, u'7')}) {
        // Cleared before each call so that the null check below speaks about this call and not an
        // earlier one.
        sid = nullptr;
        EXPECT_FALSE(ConvertStringSidToSidW(text.c_str(), &sid));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
        EXPECT_EQ(sid, nullptr);
    }
}

// Compares the count byte of a binary SID with the bytes really present, first through
// Sid::from_bytes, which knows the length, then through the API calls, which get a bare pointer.
TEST(Sid, BinaryFormsAreCheckedAgainstTheirCount) {
    const Sid admins = win32::administrators_sid();
    // Layout: revision 1, count 2, a six-byte big-endian authority of 5, then little-endian
    // sub-authorities 32 and 0x220 (544). The size is 8 + 2 * 4 = 16 bytes.
    EXPECT_EQ(admins.bytes(), (std::vector<BYTE>{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}));
    std::vector<BYTE> bytes = admins.bytes();
    EXPECT_FALSE(Sid::from_bytes(std::span(bytes).first(12)));  // count says 2, one present
    bytes.push_back(0);
    EXPECT_FALSE(Sid::from_bytes(bytes));                        // trailing byte
    // With false as second argument the same 17 bytes are accepted: the SID is taken by its own
    // count and what follows it is ignored.
    EXPECT_TRUE(Sid::from_bytes(bytes, false));
    // One above the maximum of fifteen. A count of 16 would claim 8 + 16 * 4 = 72 bytes where 17
    // exist, so the count has to be refused before the sub-authorities are read.
    bytes[1] = 16;
    EXPECT_FALSE(IsValidSid(bytes.data()));
    // The count is put back first, so that the revision is the one thing wrong in the next check.
    bytes[1] = 2;
    bytes[0] = 2;
    EXPECT_FALSE(IsValidSid(bytes.data()));

    PSID built = nullptr;
    // The count of 2 says how many of the eight values are used; the six zeros are padding for the
    // fixed parameter list and do not become sub-authorities, as the length of 16 confirms.
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &built));
    EXPECT_EQ(GetLengthSid(built), 16u);
    EXPECT_TRUE(EqualSid(built, admins.data()));
    BYTE copy[16];
    // One byte short of the 16 needed, which must fail with an error and not copy part of the SID.
    EXPECT_FALSE(CopySid(15, copy, built));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(CopySid(16, copy, built));
    // The two SIDs differ in the last sub-authority alone, 544 against 545, so a comparison that
    // stopped early would call them equal.
    EXPECT_FALSE(EqualSid(copy, win32::users_sid().data()));
    FreeSid(built);
}

// Maps uids and groups to a principal under a known configuration. A uid listed as LocalSystem
// becomes S-1-5-18; other uids become the machine's SID prefix with the uid as the last part, so
// 1001 ends in -1001.
TEST(Identity, UidsMapToSidsAndGroups) {
    TempMachine m("[identity]\nLocalSystemUids = 0, 990\nAdminGroup = 27\nGuestUids = 1500\n");
    struct Case {
        const char* name;
        Identity id;
        const char* user;
        bool admin, guest, authenticated;
    };
    // The admin row has 27 among its supplementary groups, not as primary gid, so membership must
    // be looked up there. The guest row shows that a guest uid gains Guests and loses
    // Authenticated Users.
    const Case cases[] = {
        {"root", {0, 0, {}}, "S-1-5-18", true, false, true},
        {"configured LocalSystem", {990, 990, {}}, "S-1-5-18", true, false, true},
        {"admin group member", {1000, 1000, {1000, 27}}, "S-1-5-21-1004336348-1177238915-682003330-1000", true, false, true},
        {"plain user", {1001, 1001, {1001}}, "S-1-5-21-1004336348-1177238915-682003330-1001", false, false, true},
        {"guest", {1500, 1500, {}}, "S-1-5-21-1004336348-1177238915-682003330-1500", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = win32::principal_of(c.id);
        EXPECT_EQ(text_of(p.user), c.user);
        EXPECT_EQ(p.holds(win32::administrators_sid()), c.admin);
        EXPECT_EQ(p.holds(win32::guests_sid()), c.guest);
        EXPECT_EQ(p.holds(win32::authenticated_sid()), c.authenticated);
        // Users follows Authenticated Users in every row, so both are checked against the same
        // column; Everyone is held by all of them, the guest included.
        EXPECT_EQ(p.holds(win32::users_sid()), c.authenticated);
        EXPECT_TRUE(p.holds(win32::everyone_sid()));
    }
}

TEST(Identity, TokensReportTheProcessAndMembership) {
    TempMachine m;
    // Replaces the identity the process reports for the length of this scope, so the expected SID
    // ends in -1000 whichever user runs the test.
    win32::ScopedProcessIdentity plain({1000, 1000, {1000}, 0});
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD needed = 0;
    // The usual two-step query: a call with no buffer fails but stores the size, and the second
    // call fills a block of that size.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> block(needed);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, block.data(), needed, &needed));
    const auto* user = reinterpret_cast<TOKEN_USER*>(block.data());
    // The TOKEN_USER holds a pointer to its SID, not the SID itself, so the length comes from
    // GetLengthSid and `block` must stay unchanged until the SID has been read.
    EXPECT_EQ(text_of(*Sid::from_bytes({static_cast<BYTE*>(user->User.Sid), GetLengthSid(user->User.Sid)})),
              "S-1-5-21-1004336348-1177238915-682003330-1000");

    ASSERT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &needed));
    // Reuses the block for the group list, after which `user` no longer points at a TOKEN_USER.
    block.assign(needed, 0);
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, block.data(), needed, &needed));
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(block.data());
    std::vector<std::string> names;
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        names.push_back(text_of(*Sid::from_bytes({static_cast<BYTE*>(groups->Groups[i].Sid),
                                                  GetLengthSid(groups->Groups[i].Sid)})));
    // The vectors are compared whole, so the order of the groups matters as well as their
    // presence: Everyone, Users, Authenticated Users.
    EXPECT_EQ(names, (std::vector<std::string>{"S-1-1-0", "S-1-5-32-545", "S-1-5-11"}));

    // Starts as TRUE so that the expected FALSE must have been written by the call.
    BOOL member = TRUE;
    // A null token asks about the caller's own identity; the second call passes the process token
    // explicitly.
    ASSERT_TRUE(CheckTokenMembership(nullptr, win32::administrators_sid().data(), &member));
    EXPECT_FALSE(member);
    ASSERT_TRUE(CheckTokenMembership(token, win32::users_sid().data(), &member));
    EXPECT_TRUE(member);
    HANDLE thread_token = nullptr;
    // The thread impersonates nobody, so it has no token of its own, and the call reports that
    // instead of handing out the process token.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread_token));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    CloseHandle(token);
}

// The process's ids and id are read once and kept; a forked child that
// became another user has its own.
TEST(Identity, AForkedChildThatBecameAnotherUserHasItsOwnIdsAndId) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
    // Read before the fork on purpose: the parent's values are then already kept, and the child
    // would repeat them if nothing noticed the fork.
    const win32::Identity parent = win32::process_identity();
    EXPECT_EQ(parent.uid, 0u);
    EXPECT_EQ(parent.pid, std::uint32_t(::getpid()));
    // The child reports its findings as text and the parent compares them, because an expectation
    // that failed in the child would not be counted in the parent.
    const std::string child = test_support::in_child_as(65534, 65534, [] {
        const win32::Identity me = win32::process_identity();
        const bool own_id = me.pid == std::uint32_t(::getpid()) && GetCurrentProcessId() == DWORD(::getpid());
        return std::to_string(me.uid) + " " + std::to_string(me.gid) + (own_id ? " own id" : " parent's id");
    });
    EXPECT_EQ(child, "65534 65534 own id");
    // The child's change of user must leave what the parent has kept untouched.
    EXPECT_EQ(win32::process_identity().uid, 0u);
    EXPECT_EQ(GetCurrentProcessId(), DWORD(::getpid()));
}

// A process that changes its effective user after it read its ids is the
// new user in its own checks from then on, and itself again once it changes
// back: the ids kept follow the effective ones.
TEST(Identity, fairness_TheProcessIdentityFollowsAChangeOfEffectiveUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
    // Runs in a child, still as root, so the changes of effective user cannot leak into later
    // tests.
    const std::string seen = test_support::in_child_as(0, 0, [] {
        // Samples the identity and the administrators check together, since both have to follow
        // the effective user.
        const auto now = [] {
            const win32::Identity me = win32::process_identity();
            std::vector<BYTE> administrators = win32::administrators_sid().bytes();
            BOOL admin = FALSE;
            CheckTokenMembership(nullptr, administrators.data(), &admin);
            return std::to_string(me.uid) + "/" + std::to_string(me.gid) + (admin ? " admin" : " plain");
        };
        std::string out = now();
        // The group changes first, because once the effective user is 65534 the process lacks the
        // privilege to take an arbitrary group. The way back restores the user first.
        if (::setegid(65534) != 0 || ::seteuid(65534) != 0) return out + " could not change";
        out += ", " + now();
        if (::seteuid(0) != 0 || ::setegid(0) != 0) return out + " could not change back";
        return out + ", " + now();
    });
    EXPECT_EQ(seen, "0/0 admin, 65534/65534 plain, 0/0 admin");
}

TEST(SecurityDescriptor, SystemTextsGrantAndRefuse) {
    TempMachine m("[identity]\nGuestUids = 1500\n");
    // Refusals for Guests, Anonymous and Network come before the grants. Under the pipe mapping,
    // Authenticated Users get read, write and execute, 0x00120089 | 0x00120116 | 0x001200A0 =
    // 0x001201BF, which is short of the full 0x001F01FF; hence a plain user who asks for
    // GENERIC_ALL is refused.
    const auto pipe_text =
        u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";
    const auto event_text = u"D:(A;OICI;0x001F0003;;;SY)(A;OICI;0x00100000;;;WD)";
    struct Case {
        const char* name;
        const char16_t* sddl;
        Identity who;
        ACCESS_MASK desired;
        bool granted;
    };
    // Used for the event rows too. Those texts and requests hold specific bits and no generic
    // ones, so the mapping has nothing to translate in them.
    const win32::GenericMapping& file = win32::pipe_mapping;
    // A null DACL grants even a guest everything, while an empty one refuses even LocalSystem. A
    // request for nothing succeeds when the caller would be granted at least some right, and fails
    // otherwise.
    const Case cases[] = {
        {"pipe: user reads and writes", pipe_text, {1000, 1000, {}}, GENERIC_READ | GENERIC_WRITE, true},
        {"pipe: guest refused", pipe_text, {1500, 1500, {}}, GENERIC_READ, false},
        {"pipe: admin all", pipe_text, {0, 0, {}}, GENERIC_ALL, true},
        {"pipe: user not all", pipe_text, {1000, 1000, {}}, GENERIC_ALL, false},
        {"event: everyone waits", event_text, {1000, 1000, {}}, SYNCHRONIZE, true},
        {"event: everyone cannot set", event_text, {1000, 1000, {}}, 0x0002, false},
        {"event: system sets", event_text, {0, 0, {}}, 0x001F0003, true},
        {"null DACL", u"D:NO_ACCESS_CONTROL", {1500, 1500, {}}, GENERIC_ALL, true},
        {"empty DACL", u"D:", {0, 0, {}}, SYNCHRONIZE, false},
        {"nothing asked, something granted", event_text, {1000, 1000, {}}, 0, true},
        {"nothing asked, nothing granted", pipe_text, {1500, 1500, {}}, 0, false},
        {"nothing asked of an empty DACL", u"D:", {0, 0, {}}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ULONG size = 0;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, &size));
        DWORD error = 0;
        const auto dacl = win32::dacl_of(sd, error);
        // Must hold for the null and the empty DACL as well; an absent result means a bad
        // descriptor, not a missing list.
        ASSERT_TRUE(dacl);
        ACCESS_MASK granted = 0;
        EXPECT_EQ(win32::check_access(*dacl, win32::principal_of(c.who), c.desired, file, granted), c.granted);
        LocalFree(sd);
    }
    // In order: an unknown trustee, a missing closing parenthesis, an unknown ACE type, an owner
    // part before the DACL, an unknown right, and an ACE with five fields instead of six.
    for (const char16_t* bad : {u"D:(A;;GA;;;XX)", u"D:(A;;GA;;;SY", u"D:(Q;;GA;;;SY)", u"O:SYD:(A;;GA;;;SY)",
                                u"D:(A;;GZ;;;SY)", u"D:(A;;GA;;SY)"}) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1, &sd, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(SecurityDescriptor, BuiltAclsAndNullDacl) {
    TempMachine m;
    // Aligned because the bytes are used through an ACL pointer, and sized so that two ACEs fit
    // and a third does not.
    alignas(8) BYTE buffer[64];
    auto* acl = reinterpret_cast<PACL>(buffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, win32::everyone_sid().data()));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, win32::local_system_sid().data()));
    // The header takes 8 bytes and each of the first two ACEs 20 (8 plus a 12-byte SID), 48 in
    // all. This one needs 8 + 16 = 24, which would make 72 of 64.
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, win32::administrators_sid().data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    DWORD error = 0;
    auto dacl = win32::dacl_of(&sd, error);
    ASSERT_TRUE(dacl);
    ACCESS_MASK granted = 0;
    const auto user = win32::principal_of({1000, 1000, {}, 0});
    EXPECT_TRUE(win32::check_access(*dacl, user, SYNCHRONIZE, win32::event_mapping, granted));
    EXPECT_FALSE(win32::check_access(*dacl, user, 0x0002, win32::event_mapping, granted));
    // MAXIMUM_ALLOWED asks what the caller could get. The LocalSystem entry does not apply to this
    // user, so the answer is exactly the SYNCHRONIZE given to Everyone.
    EXPECT_TRUE(win32::check_access(*dacl, user, MAXIMUM_ALLOWED, win32::event_mapping, granted));
    EXPECT_EQ(granted, SYNCHRONIZE);

    // Present but null: this is the DACL that grants everything, not one with no entries.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    dacl = win32::dacl_of(&sd, error);
    ASSERT_TRUE(dacl);
    EXPECT_TRUE(win32::check_access(*dacl, user, GENERIC_ALL, win32::event_mapping, granted));

    acl->AceCount = 3;  // claims an ACE that is not there
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    EXPECT_FALSE(win32::dacl_of(&sd, error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

}  // namespace
