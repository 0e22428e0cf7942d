#pragma once
// Reference-counted kernel objects and handles. An object is known to the
// kernel from its creation until its last reference drops; a reference to an
// address that is not a live object (null, deleted, never made) is the bug
// check REFERENCE_BY_POINTER, never a wild access.

#include <functional>

#include "nt/types.h"

struct OBJECT_TYPE {
    const char* Name;
};
using POBJECT_TYPE = OBJECT_TYPE*;

extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoDriverObjectType;

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

void ObReferenceObject(PVOID Object);
void ObDereferenceObject(PVOID Object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Adds a reference for the caller. STATUS_INVALID_HANDLE for an unknown
// handle, STATUS_OBJECT_TYPE_MISMATCH when ObjectType is given and differs;
// in UserMode STATUS_ACCESS_DENIED when the handle was not granted all of
// DesiredAccess. HandleInformation, when given, receives what it was granted.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation);
// Closes a handle and drops its reference; STATUS_INVALID_HANDLE if unknown.
// The last handle of a file object first sends IRP_MJ_CLEANUP.
NTSTATUS ZwClose(HANDLE Handle);

namespace nt {

// For the layer's own object kinds (devices, drivers, threads, file objects):
// makes `body` an object of `type` with one reference; `on_last_reference`
// runs (outside the kernel's locks) when the count drops to zero, after which
// the address is no longer an object.
void object_insert(PVOID body, POBJECT_TYPE type, std::function<void()> on_last_reference);
// True while `body` is a live object (of `type`, when given).
bool object_live(PVOID body, POBJECT_TYPE type = nullptr);
// Adds a reference unless `body` is not (or no longer) a live object.
bool object_try_reference(PVOID body);
// A new handle that holds one new reference to `body`, granted `granted`
// (all rights unless said otherwise: the layer's own handles are the kernel's).
HANDLE handle_insert(PVOID body, ACCESS_MASK granted = 0xFFFFFFFF);

}  // namespace nt
