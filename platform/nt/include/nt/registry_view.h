#pragma once
// The kernel's view of the registry: `\Registry\Machine\...` is the store's
// HKLM tree (native view) and `\Registry\User\...` its HKU tree, in the same
// store the Win32 registry calls use (the boot record's, else the current
// machine's), so either side sees the other's writes at once. Names are
// matched without case. Store failures map to NTSTATUS: missing key or value
// STATUS_OBJECT_NAME_NOT_FOUND, bad names STATUS_OBJECT_NAME_INVALID, a
// damaged file STATUS_REGISTRY_CORRUPT, a busy one STATUS_IO_TIMEOUT.

#include "nt/object_namespace.h"
#include "nt/types.h"
#include "win32/registry.h"

enum KEY_VALUE_INFORMATION_CLASS { KeyValuePartialInformation = 2 };

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

extern POBJECT_TYPE* CmKeyObjectType;

// Opens an existing key; the name is absolute or relative to the key handle
// in RootDirectory.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes);
// Opens or creates the key (its parent must exist); *Disposition, when
// given, is REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                     PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
// KeyValuePartialInformation only. *ResultLength is always the size the whole
// answer needs. Less room than the header: STATUS_BUFFER_TOO_SMALL, nothing
// written. The header but not all the data: STATUS_BUFFER_OVERFLOW with the
// header (the full DataLength) and as much data as fits. A null or empty
// ValueName is the key's default value.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
// Stores the bytes as given, whatever the type says.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                       ULONG Type, PVOID Data, ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
