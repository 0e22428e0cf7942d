#pragma once
// Who a request comes from. The caller context is per thread: the kernel
// host's transport (or a test) sets it for the requests it delivers; a thread
// without one is the kernel itself (LocalSystem, every privilege, previous
// mode KernelMode). The security calls drivers make answer from it: the
// load-driver privilege is the Administrators mapping of the identity,
// LocalSystem is uid 0 or a uid the machine lists as LocalSystem.

#include <cstdint>
#include <optional>

#include "nt/thread.h"
#include "nt/types.h"
#include "win32/identity.h"
#include "win32/security.h"

namespace nt {

struct CallerContext {
    win32::Identity identity;  // uid, gid, groups, pid
    bool local_system = true;
    bool load_driver_privilege = true;
    KPROCESSOR_MODE previous_mode = KernelMode;
};

// The context of a user-mode caller with that identity, mapped through the
// current machine's identity settings.
CallerContext user_caller(const win32::Identity& identity);

// The calling thread's context (the kernel's when none is set).
CallerContext current_caller();

// Sets the calling thread's context for the object's scope; nesting restores
// the previous one.
class ScopedCaller {
public:
    explicit ScopedCaller(const CallerContext& caller);
    ~ScopedCaller();
    ScopedCaller(const ScopedCaller&) = delete;
    ScopedCaller& operator=(const ScopedCaller&) = delete;

private:
    std::optional<CallerContext> previous_;
};

}  // namespace nt

using PACCESS_TOKEN = PVOID;
using PLUID = LUID*;

enum SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3,
};
using PSECURITY_IMPERSONATION_LEVEL = SECURITY_IMPERSONATION_LEVEL*;

struct SECURITY_SUBJECT_CONTEXT {
    PACCESS_TOKEN ClientToken;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    PACCESS_TOKEN PrimaryToken;
    PVOID ProcessAuditId;
};
using PSECURITY_SUBJECT_CONTEXT = SECURITY_SUBJECT_CONTEXT*;

inline constexpr ULONG SE_SECURITY_PRIVILEGE = 8;
inline constexpr ULONG SE_LOAD_DRIVER_PRIVILEGE = 10;
// The authentication id of the local system's logon session.
inline constexpr ULONG SYSTEM_LUID_LOW = 0x3E7;

inline LUID RtlConvertLongToLuid(LONG value) { return LUID{static_cast<DWORD>(value), 0}; }

// A KernelMode check always holds. In UserMode: the load-driver privilege
// {10, 0} is the caller's load_driver_privilege; any other only LocalSystem's.
BOOLEAN SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode);

// The caller's primary token (and none for ClientToken: callers here never
// impersonate); release with SeReleaseSubjectContext.
void SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext);
void SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext);

// The calling process and thread (opaque to drivers).
PEPROCESS PsGetCurrentProcess();
PETHREAD PsGetCurrentThread();

// The caller's primary token, referenced; drop with PsDereferencePrimaryToken.
PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS Process);
// None: the thread does not impersonate.
PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD Thread, PBOOLEAN CopyOnOpen,
                                            PBOOLEAN EffectiveOnly,
                                            PSECURITY_IMPERSONATION_LEVEL ImpersonationLevel);
void PsDereferencePrimaryToken(PACCESS_TOKEN PrimaryToken);
void PsDereferenceImpersonationToken(PACCESS_TOKEN ImpersonationToken);

// {0x3E7, 0} for LocalSystem, another logon session's id for anyone else.
// STATUS_INVALID_PARAMETER for something that is not a token.
NTSTATUS SeQueryAuthenticationIdToken(PACCESS_TOKEN Token, PLUID AuthenticationId);

KPROCESSOR_MODE ExGetPreviousMode();
