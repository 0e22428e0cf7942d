#pragma once
// Base types of the kernel subset the driver is written against: IRQLs,
// processor modes, counted wide strings, doubly linked lists and the memory
// helpers. Records here stay inside one process and carry native pointers.

#include <cstddef>
#include <cstring>

#include "nt/status.h"
#include "win32/types.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using CCHAR = char;
using CSHORT = SHORT;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using ULONG64 = std::uint64_t;
using LONG64 = std::int64_t;
using PCHAR = char*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PLONG = LONG*;
using PBOOLEAN = BOOLEAN*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PHANDLE = HANDLE*;
using PLARGE_INTEGER = LARGE_INTEGER*;
using PSIZE_T = SIZE_T*;
using VOID = void;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

using KPROCESSOR_MODE = CCHAR;
enum MODE : CCHAR { KernelMode = 0, UserMode = 1 };

enum KWAIT_REASON { Executive = 0 };

// Byte lengths, not characters; Buffer need not be terminated.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// Objects other parts of the layer define; the records here only point at them.
struct FILE_OBJECT;
using PFILE_OBJECT = FILE_OBJECT*;
struct VPB;
using PVPB = VPB*;
struct OBJECT_ATTRIBUTES;
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;
struct EPROCESS;
using PEPROCESS = EPROCESS*;
struct ERESOURCE;
using PERESOURCE = ERESOURCE*;

// ---- doubly linked lists ------------------------------------------------------

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY previous = entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
    return next == previous;
}

inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

// ---- memory helpers -------------------------------------------------------------

inline void RtlZeroMemory(void* destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
    std::memset(destination, fill, length);
}
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
    std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
    std::memmove(destination, source, length);
}
// The number of leading bytes that are equal.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
    const auto* x = static_cast<const UCHAR*>(a);
    const auto* y = static_cast<const UCHAR*>(b);
    SIZE_T same = 0;
    while (same < length && x[same] == y[same]) ++same;
    return same;
}
