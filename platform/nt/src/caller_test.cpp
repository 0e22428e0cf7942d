// The caller context: who counts as LocalSystem and who holds the
// load-driver privilege, the authentication id of their tokens, the previous
// mode, and the kernel's own context on a thread with none set.

#include "nt/caller.h"

#include <gtest/gtest.h>

#include "nt/ntddk.h"
#include "support/kernel_fixture.h"
#include "support/temp_machine.h"

namespace {

// The check a driver makes of the caller of a privileged command.
struct Answer {
    bool privilege;
    // Only the low half of the LUID is kept; SeQueryAuthenticationIdToken sets the high half to
    // zero.
    ULONG authentication_id;
};

// Gathers what a driver would learn about the current caller. It reads the authentication id by
// two routes, the subject context and the primary token, and expects both to agree.
Answer ask() {
    Answer answer{};
    // UserMode is passed outright, so the answer comes from the caller context even on a thread
    // that has none set.
    answer.privilege = SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE),
                                              UserMode) != FALSE;
    SECURITY_SUBJECT_CONTEXT subject;
    SeCaptureSubjectContext(&subject);
    // An impersonating client would take precedence over the process; here the client token is
    // null and the primary one is used.
    PACCESS_TOKEN token = subject.ClientToken ? subject.ClientToken : subject.PrimaryToken;
    LUID id{};
    EXPECT_EQ(SeQueryAuthenticationIdToken(token, &id), STATUS_SUCCESS);
    // The id is already copied out, so the token can go before the second one is taken.
    SeReleaseSubjectContext(&subject);
    PACCESS_TOKEN primary = PsReferencePrimaryToken(PsGetCurrentProcess());
    LUID again{};
    EXPECT_EQ(SeQueryAuthenticationIdToken(primary, &again), STATUS_SUCCESS);
    EXPECT_EQ(again.LowPart, id.LowPart);
    PsDereferencePrimaryToken(primary);
    // The three output pointers are optional, and null must be accepted for each.
    EXPECT_EQ(PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr),
              nullptr);
    answer.authentication_id = id.LowPart;
    return answer;
}

class Callers : public KernelFixture {
protected:
    // The case table depends on these settings: uid 950 counts as the local system, group 27 makes
    // administrators and uid 65534 is the guest.
    TempMachine machine_{
        "[identity]\nLocalSystemUids = 950\nAdminGroup = 27\nGuestUids = 65534\n"};
};

TEST_F(Callers, IdentityDecidesSystemPrivilegeAndAuthenticationId) {
    struct Case {
        const char* name;
        win32::Identity identity;
        bool local_system;
        bool privilege;
    };
    // The inner braces list groups, so 27 makes uid 1000 an administrator while 100 gives uid 1001
    // nothing.
    const Case cases[] = {
        {"root", {0, 0, {}, 10}, true, true},
        {"a configured LocalSystem uid", {950, 950, {}, 11}, true, true},
        {"an Administrators member", {1000, 1000, {27}, 12}, false, true},
        {"a plain user", {1001, 1001, {100}, 13}, false, false},
        {"the guest", {65534, 65534, {}, 14}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nt::CallerContext caller = nt::user_caller(c.identity);
        EXPECT_EQ(caller.local_system, c.local_system);
        // The scope ends with the iteration, so no row inherits the caller of the row before it.
        nt::ScopedCaller scope(caller);
        EXPECT_EQ(ExGetPreviousMode(), UserMode);
        const Answer answer = ask();
        EXPECT_EQ(answer.privilege, c.privilege);
        // Comparing the two truths checks both directions: a system caller must have the system
        // id, and uid 1000, with 0x1003E8, must not.
        EXPECT_EQ(answer.authentication_id == SYSTEM_LUID_LOW, c.local_system);
        EXPECT_TRUE(SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE),
                                           KernelMode))
            << "a kernel-mode check always holds";
    }
}

TEST_F(Callers, AThreadWithoutACallerIsTheKernel) {
    EXPECT_EQ(ExGetPreviousMode(), KernelMode);
    const Answer answer = ask();
    EXPECT_TRUE(answer.privilege);
    EXPECT_EQ(answer.authentication_id, SYSTEM_LUID_LOW);
    {
        // The nested scopes use different pids, 5 and 6, to show which context is in force.
        nt::ScopedCaller outer(nt::user_caller({1001, 1001, {}, 5}));
        {
            nt::ScopedCaller inner(nt::user_caller({0, 0, {}, 6}));
            EXPECT_EQ(nt::current_caller().identity.pid, 6u);
        }
        // Leaving the inner scope must bring back the outer caller, not clear the context.
        EXPECT_EQ(nt::current_caller().identity.pid, 5u);
    }
    EXPECT_EQ(ExGetPreviousMode(), KernelMode);
    LUID id{};
    // A live address that is not a token must be refused by the object check rather than read as
    // one.
    EXPECT_EQ(SeQueryAuthenticationIdToken(&id, &id), STATUS_INVALID_PARAMETER);
}

}  // namespace
