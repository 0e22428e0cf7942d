#pragma once
// What a boot knows about the machine it runs on, handed to the Kernel when
// it boots: the OS version reported to drivers, the Safe Mode flag, the
// physical memory ranges, the low-memory window behind
// `\Device\PhysicalMemory`, and the registry store behind `\Registry`. Also
// the boot display: the Inbv calls are recorded into a BootScreen a test or
// the kernel host reads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nt/types.h"

namespace win32 {
class RegistryStore;
}

namespace nt {

struct PhysicalMemoryRange {
    std::uint64_t base = 0;
    std::uint64_t bytes = 0;
};

struct BootRecord {
    ULONG major_version = 5;
    ULONG minor_version = 1;
    ULONG build_number = 2600;
    std::u16string service_pack;  // the CSD version text, e.g. u"Service Pack 2"
    ULONG safe_boot_mode = 0;     // InitSafeBootMode: 0 normal, 1 minimal, 2 network
    std::vector<PhysicalMemoryRange> memory_ranges{{0x1000, 0x9E000}, {0x100000, 0x1FF00000}};
    // Physical memory from low_memory_base; the window is at least 64 KB,
    // zero beyond what the bytes give.
    std::uint64_t low_memory_base = 0x90000;
    std::vector<std::byte> low_memory;
    // None: the current machine's registry (win32::machine_registry).
    std::shared_ptr<win32::RegistryStore> registry;
    // KeNumberProcessors; 0: the host's processor count (at most 64).
    ULONG processors = 0;
};

// Reads the machine's low-memory file into the record (at most 640 KB less
// the base). False when the file cannot be read; a missing file is all zero.
bool load_low_memory(const std::filesystem::path& file, BootRecord& record);

// What the boot display showed, in call order where order matters.
struct BootScreen {
    struct Fill {
        ULONG left, top, right, bottom, color;
    };
    bool boot_driver_enabled = false;
    bool display_owned = false;
    int resets = 0;
    bool display_string_enabled = false;
    std::vector<Fill> fills;
    ULONG text_color = 0;
    std::string text;  // every string shown while display strings were enabled
};

}  // namespace nt

// ---- what drivers call ----------------------------------------------------------

struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;

struct RTL_OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
};

// STATUS_INVALID_PARAMETER unless dwOSVersionInfoSize is the size of one of
// the two records; the extended one gets its service pack numbers too.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);
// Any pointer may be null; CSDVersion is filled as far as its buffer holds.
// Returns FALSE: this is never a checked build.
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion);

// The boot's Safe Mode value (0 in a normal boot).
extern PULONG InitSafeBootMode;
// The boot's processor count (BootRecord::processors), at least 1.
extern CCHAR KeNumberProcessors;

void InbvEnableBootDriver(BOOLEAN Enable);
void InbvAcquireDisplayOwnership();
BOOLEAN InbvResetDisplay();
BOOLEAN InbvEnableDisplayString(BOOLEAN Enable);
void InbvSolidColorFill(ULONG Left, ULONG Top, ULONG Right, ULONG Bottom, ULONG Color);
ULONG InbvSetTextColor(ULONG Color);
// Null is ignored.
BOOLEAN InbvDisplayString(PUCHAR String);

// ---- physical memory --------------------------------------------------------------

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

struct PHYSICAL_MEMORY_RANGE {
    PHYSICAL_ADDRESS BaseAddress;
    LARGE_INTEGER NumberOfBytes;
};
using PPHYSICAL_MEMORY_RANGE = PHYSICAL_MEMORY_RANGE*;

// The boot's ranges followed by an all-zero entry, in pool the caller frees
// with ExFreePool; none when the pool refuses.
PPHYSICAL_MEMORY_RANGE MmGetPhysicalMemoryRanges();

enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, Isa = 1 };

// Bus addresses are physical addresses here; *AddressSpace stays as given.
BOOLEAN HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber,
                               PHYSICAL_ADDRESS BusAddress, PULONG AddressSpace,
                               PPHYSICAL_ADDRESS TranslatedAddress);

enum SECTION_INHERIT { ViewShare = 1, ViewUnmap = 2 };

inline constexpr ACCESS_MASK SECTION_QUERY = 0x0001;
inline constexpr ACCESS_MASK SECTION_MAP_WRITE = 0x0002;
inline constexpr ACCESS_MASK SECTION_MAP_READ = 0x0004;
inline constexpr ACCESS_MASK SECTION_ALL_ACCESS = 0x000F001F;
inline constexpr ULONG PAGE_NOACCESS = 0x01;
inline constexpr ULONG PAGE_READONLY = 0x02;
inline constexpr ULONG PAGE_READWRITE = 0x04;

inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
#define ZwCurrentProcess() NtCurrentProcess()

// Opens a section object by name; `\Device\PhysicalMemory` is the only one.
NTSTATUS ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess,
                       POBJECT_ATTRIBUTES ObjectAttributes);
// A read-only view of physical memory. The offset is rounded down to a page
// and *ViewSize (0: to the end of the window) grows to match. A view that
// does not lie wholly inside the low-memory window fails with
// STATUS_CONFLICTING_ADDRESSES; a writable protection with
// STATUS_SECTION_PROTECTION; an injected fault (Kernel::faults().map_view)
// with STATUS_INSUFFICIENT_RESOURCES. The view is a copy of the window as it
// was when mapped.
NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress,
                            ULONG_PTR ZeroBits, SIZE_T CommitSize, PLARGE_INTEGER SectionOffset,
                            PSIZE_T ViewSize, SECTION_INHERIT InheritDisposition,
                            ULONG AllocationType, ULONG Win32Protect);
// STATUS_NOT_MAPPED_VIEW for an address that is not a view's base.
NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress);
