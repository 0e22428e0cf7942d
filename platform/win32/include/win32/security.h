#pragma once
// Security identifiers, access tokens and security descriptors as the system
// uses them: SIDs in binary and text form, the token of the process or of an
// impersonated pipe client, and descriptors (null DACL, built ACLs, the
// system's SDDL texts) that named objects and pipes check callers against.
// Binary SIDs and ACLs have the platform's byte layout; descriptors in
// absolute form hold native pointers (larger on the 64-bit build).

#include "win32/files.h"
#include "win32/types.h"

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
static_assert(sizeof(SID_IDENTIFIER_AUTHORITY) == 6);

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY{{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY{{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_WORLD_RID = 0;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
inline constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;

BOOL IsValidSid(PSID sid);
// Bytes of a valid SID (8 + 4 per sub-authority); 0 for an invalid one.
DWORD GetLengthSid(PSID sid);
// FALSE with ERROR_INSUFFICIENT_BUFFER when `length` is too small, 1337 for
// an invalid source.
BOOL CopySid(DWORD length, PSID destination, PSID source);
// FALSE (last error 0) when they differ or either is invalid.
BOOL EqualSid(PSID a, PSID b);
// Up to 8 sub-authorities, the first `count` used; the SID is freed with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                              DWORD s7, PSID* sid);
PVOID FreeSid(PSID sid);
// Text forms "S-1-5-21-...". Results are freed with LocalFree; a malformed
// text or SID fails with ERROR_INVALID_SID.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

// ---- tokens

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2, TokenPrivileges = 3 };

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};
struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};

// Pseudo-handles; closing them is harmless.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();

// The process token (its identity as of the call). Only the current process.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// The token the thread impersonates; none: FALSE with ERROR_NO_TOKEN.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, HANDLE* token);
// TokenUser and TokenGroups: the record followed by the SIDs it points to,
// in one block of `length` bytes; too small: ERROR_INSUFFICIENT_BUFFER with
// `returned` the size needed. TokenPrivileges reports none.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS which, LPVOID information,
                         DWORD length, LPDWORD returned);
// Null token: the thread's impersonation token, else the process token.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member);
// "SYSTEM" for LocalSystem, else the account name (or "uid<n>" without
// one). `size` in characters including the terminator, in and out.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
};

// On the local computer only (`system` null, empty or its name; another:
// 1722). Resolves what GetUserNameW gives back to that user's token SID:
// "SYSTEM" (or "NT AUTHORITY\SYSTEM"), an account name or "uid<n>" (with
// or without "<computer>\"); also "Administrators" (or
// "BUILTIN\Administrators"). `sid_size` in bytes, `domain_size` in
// characters with the terminator; either buffer too small: 122 with both
// sizes set to what is needed. On success `domain_size` is the domain's
// length without the terminator. An unknown name: 1332.
BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR account, PSID sid, LPDWORD sid_size,
                        LPWSTR domain, LPDWORD domain_size, SID_NAME_USE* use);

// Privileges are not modelled: the calls succeed and change nothing.
BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, LUID* luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* state, DWORD length,
                           TOKEN_PRIVILEGES* previous, LPDWORD returned);

// Ends the thread's impersonation (ImpersonateNamedPipeClient); always TRUE.
BOOL RevertToSelf();

// ---- security descriptors and ACLs

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD SDDL_REVISION_1 = 1;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x1;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x2;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
// The security log's part of a descriptor: the security privilege grants it, no DACL.
inline constexpr DWORD ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

using ACCESS_MASK = DWORD;

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
static_assert(sizeof(ACL) == 8);
using PACL = ACL*;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
// An allowed or denied ACE: header, mask, then the SID from SidStart on.
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12);

// Absolute form (native pointers).
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};
// Self-relative form: offsets from the start instead of pointers.
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);
using PSECURITY_DESCRIPTOR = void*;
inline constexpr std::size_t SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
// `present` with a null `dacl` is the null DACL: everyone has all access.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted);
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
// Appends; FALSE with ERROR_INSUFFICIENT_BUFFER (122) when the ACL is full.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
// The DACL part of SDDL: "D:" (or "D:P", protected) then "(A|D;flags;rights;;;trustee)" aces with
// rights GA GR GW GX or a 0x number, trustees SY BA BG BU AN NU AU WD or
// "S-1-..." SIDs; also "D:NO_ACCESS_CONTROL"/"D:" (null/empty DACL). The
// result is self-relative, freed with LocalFree. Anything else: FALSE with
// ERROR_INVALID_PARAMETER.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size);
