// The per-thread caller context and the security calls that answer from it:
// privilege checks, subject contexts and tokens.

#include "nt/caller.h"

#include "kernel_state.h"
#include "nt/object.h"
#include "nt/thread.h"

namespace {
// Keeps an optional caller context for each thread and answers privilege, previous-mode and token
// queries from it. ScopedCaller sets the context for a scope; a thread without one gets the
// default CallerContext, which stands for the kernel. A token is a kernel object with its own copy
// of the context, so a later change of the thread's caller does not alter it. Tokens handed out
// carry a reference that the matching release or dereference call must drop.
OBJECT_TYPE token_type{"Token"};
POBJECT_TYPE token_type_pointer = &token_type;
POBJECT_TYPE* SeTokenObjectType = &token_type_pointer;

// Logon session ids of users other than the local system; far above the
// well-known ones.
constexpr DWORD user_session_base = 0x100000;
}  // namespace

namespace nt {
namespace {

// Empty means that no caller was set on this thread. It does not pass to other threads, so work
// moved to one needs its own ScopedCaller.
thread_local std::optional<CallerContext> caller;

// A token is a kernel object holding the context it was taken from.
struct Token {
    CallerContext caller;
};

PACCESS_TOKEN make_token() {
    auto token = std::make_shared<Token>();
    token->caller = current_caller();
    // The raw pointer must be read before the move below empties the shared_ptr.
    Token* body = token.get();
    insert_owned_object(std::move(token), *SeTokenObjectType);
    return body;
}

}  // namespace

CallerContext user_caller(const win32::Identity& identity) {
    const win32::Principal principal = win32::principal_of(identity);
    CallerContext context;
    context.identity = identity;
    // Root is the local system whatever else the machine lists.
    context.local_system = principal.local_system || identity.uid == 0;
    // This flag covers administrators only; the local system gets the same privilege through the
    // second test in SeSinglePrivilegeCheck.
    context.load_driver_privilege = principal.administrator;
    context.previous_mode = UserMode;
    return context;
}

CallerContext current_caller() { return caller.value_or(CallerContext{}); }

// The old value is saved before it is overwritten, so scopes nest. They must end on the same
// thread, in reverse order.
ScopedCaller::ScopedCaller(const CallerContext& context) : previous_(caller) { caller = context; }
ScopedCaller::~ScopedCaller() { caller = previous_; }

}  // namespace nt

BOOLEAN SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode) {
    if (PreviousMode == KernelMode) return TRUE;
    const nt::CallerContext context = nt::current_caller();
    // Both halves of the LUID must match. This is the one privilege an administrator can hold
    // here; any other needs the local system.
    if (PrivilegeValue.LowPart == SE_LOAD_DRIVER_PRIVILEGE && PrivilegeValue.HighPart == 0) {
        return context.load_driver_privilege || context.local_system;
    }
    return context.local_system;
}

void SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    // No client token means no impersonation, so users of the context fall back to the primary
    // token.
    SubjectContext->ClientToken = nullptr;
    SubjectContext->ImpersonationLevel = SecurityAnonymous;
    SubjectContext->PrimaryToken = nt::make_token();
    SubjectContext->ProcessAuditId = nullptr;
}

void SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    if (SubjectContext->PrimaryToken) ObDereferenceObject(SubjectContext->PrimaryToken);
    if (SubjectContext->ClientToken) ObDereferenceObject(SubjectContext->ClientToken);
    // Clearing the pointers lets a second release find nothing to drop, rather than taking away a
    // reference twice.
    SubjectContext->PrimaryToken = nullptr;
    SubjectContext->ClientToken = nullptr;
}

PEPROCESS PsGetCurrentProcess() {
    // One process object stands for every caller; the token says who it is.
    static char process;
    // Only the address matters: it is the same on every call and is not used to reach process data
    // here.
    return reinterpret_cast<PEPROCESS>(&process);
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

// The process argument is ignored, and the token describes the calling thread's caller. Each call
// makes a new one.
PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS) { return nt::make_token(); }

PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD, PBOOLEAN CopyOnOpen, PBOOLEAN EffectiveOnly,
                                            PSECURITY_IMPERSONATION_LEVEL ImpersonationLevel) {
    if (CopyOnOpen) *CopyOnOpen = FALSE;
    if (EffectiveOnly) *EffectiveOnly = FALSE;
    if (ImpersonationLevel) *ImpersonationLevel = SecurityAnonymous;
    // Null says that the thread is not impersonating, so there is no reference to give back.
    return nullptr;
}

void PsDereferencePrimaryToken(PACCESS_TOKEN PrimaryToken) {
    if (PrimaryToken) ObDereferenceObject(PrimaryToken);
}

void PsDereferenceImpersonationToken(PACCESS_TOKEN ImpersonationToken) {
    if (ImpersonationToken) ObDereferenceObject(ImpersonationToken);
}

NTSTATUS SeQueryAuthenticationIdToken(PACCESS_TOKEN Token, PLUID AuthenticationId) {
    // The liveness and type check must precede the cast below, since the caller may pass a pointer
    // that is no token.
    if (!AuthenticationId || !nt::object_live(Token, *SeTokenObjectType)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A user's id is the base plus the uid: uid 1001 gives 0x100000 + 0x3E9 = 0x1003E9, while the
    // local system gets SYSTEM_LUID_LOW.
    const nt::CallerContext& context = static_cast<nt::Token*>(Token)->caller;
    *AuthenticationId = context.local_system
                            ? LUID{SYSTEM_LUID_LOW, 0}
                            : LUID{user_session_base + context.identity.uid, 0};
    return STATUS_SUCCESS;
}

KPROCESSOR_MODE ExGetPreviousMode() { return nt::current_caller().previous_mode; }
