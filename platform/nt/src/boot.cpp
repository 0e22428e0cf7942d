// Boot facts: the version, Safe Mode, the boot display record, physical
// memory ranges and the read-only views of the low-memory window.

#include "nt/boot.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "boot_state.h"
#include "kernel_state.h"
#include "namespace_state.h"
#include "nt/object.h"
#include "nt/pool.h"

namespace {
// Turns one BootRecord into the state that the version, boot display, physical memory and section
// routines answer from. start_boot_services has to run first: it creates the BootState on the live
// kernel, sets the exported globals and names the section object. After that the version and
// memory-range calls read the record, and the Inbv calls edit the screen under its mutex. Mapping
// goes from ZwOpenSection to ZwMapViewOfSection, which hands out a private copy of the low-memory
// window, and ZwUnmapViewOfSection destroys that copy.
ULONG safe_boot_value = 0;
OBJECT_TYPE section_type{"Section"};
POBJECT_TYPE section_type_pointer = &section_type;
// Callers dereference this once to get the type, so the extra pointer level needs a variable of
// its own to point at.
POBJECT_TYPE* MmSectionObjectType = &section_type_pointer;
}  // namespace

// The pointer stays fixed across boots; start_boot_services only rewrites the value behind it.
PULONG InitSafeBootMode = &safe_boot_value;
CCHAR KeNumberProcessors = 1;

namespace nt {
namespace {

constexpr std::uint64_t low_memory_end = 0xA0000;  // 640 KB
// The window is padded to at least 64 KB, so mapping works even when the record carries no low
// memory.
constexpr std::size_t min_window = 0x10000;
constexpr std::uint64_t page = 0x1000;
constexpr ULONG most_processors = 64;

// A stated count of 0 means the host's count, and hardware_concurrency may itself return 0, which
// the clamp lifts to 1. The upper limit of 64 also keeps the result within a CCHAR.
CCHAR processor_count(ULONG stated) {
    ULONG count = stated ? stated : std::thread::hardware_concurrency();
    count = std::clamp<ULONG>(count, 1, most_processors);
    return static_cast<CCHAR>(count);
}

BootState& boot() { return *this_kernel().boot; }

// Runs the change with screen_mutex held. The mutex is not recursive, so a change must not call
// another Inbv routine.
template <typename Change>
void change_screen(Change change) {
    BootState& state = boot();
    std::lock_guard lock(state.screen_mutex);
    change(state.screen);
}

}  // namespace

// A file that does not exist counts as success with empty low memory; false means that its
// existence could not be checked, or that it could not be opened or read.
bool load_low_memory(const std::filesystem::path& file, BootRecord& record) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        record.low_memory.clear();
        return !error;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    // The room ends at 640 KB: a base of 0x90000 leaves 0xA0000 - 0x90000 = 0x10000 bytes. A base
    // at or above the limit leaves none, where a plain subtraction would wrap.
    const std::size_t room =
        record.low_memory_base < low_memory_end ? low_memory_end - record.low_memory_base : 0;
    record.low_memory.assign(room, std::byte{0});
    in.read(reinterpret_cast<char*>(record.low_memory.data()),
            static_cast<std::streamsize>(room));
    // A shorter file sets eofbit and failbit but not badbit, so it still succeeds, trimmed to the
    // bytes actually read.
    record.low_memory.resize(static_cast<std::size_t>(in.gcount()));
    return !in.bad();
}

void start_boot_services(BootRecord record) {
    Kernel::State& kernel = this_kernel();
    kernel.boot = std::make_unique<BootState>();
    BootState& state = *kernel.boot;
    // Everything taken from the record, from here to global_directory, must be read before the
    // record is moved into the state below.
    state.window.assign(record.low_memory.begin(), record.low_memory.end());
    if (state.window.size() < min_window) state.window.resize(min_window, std::byte{0});
    safe_boot_value = record.safe_boot_mode;
    KeNumberProcessors = processor_count(record.processors);
    // True from version 5.1 on: 5.0 gives false, 5.1 and 6.0 give true.
    const bool global_directory =
        record.major_version > 5 || (record.major_version == 5 && record.minor_version >= 1);
    state.record = std::move(record);
    make_standard_names(global_directory);

    Namespace& space = *kernel.names;
    NamedObject* section = nullptr;
    {
        std::lock_guard lock(space.mutex);
        NamedObject* parent = nullptr;
        std::u16string key;
        space.parent_of(u"\\Device\\PhysicalMemory", true, parent, key);
        section = space.add(parent, key, u"\\Device\\PhysicalMemory", NamedObject::Kind::other);
        // The section's body is the address of a one-byte member of BootState. It serves as an
        // identity only; the mapped bytes come from the window.
        section->body = &state.physical_memory;
        section->permanent = true;
    }
    // Runs after the namespace lock is released. The callback is empty because the body is a
    // member of BootState and needs no freeing of its own.
    object_insert(&state.physical_memory, *MmSectionObjectType, [] {});
}

}  // namespace nt

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    if (!lpVersionInformation) return STATUS_INVALID_PARAMETER;
    // The caller's size field selects the layout, and any size other than the two structures' is
    // refused before anything is written.
    const ULONG size = lpVersionInformation->dwOSVersionInfoSize;
    const bool extended = size == sizeof(RTL_OSVERSIONINFOEXW);
    if (size != sizeof(RTL_OSVERSIONINFOW) && !extended) return STATUS_INVALID_PARAMETER;
    const nt::BootRecord& record = nt::boot().record;
    lpVersionInformation->dwMajorVersion = record.major_version;
    lpVersionInformation->dwMinorVersion = record.minor_version;
    lpVersionInformation->dwBuildNumber = record.build_number;
    lpVersionInformation->dwPlatformId = 2;
    auto& csd = lpVersionInformation->szCSDVersion;
    // Stopping at 127 units leaves the last element of the 128-unit array zero, so the text is
    // terminated even when cut.
    const std::size_t units = std::min<std::size_t>(record.service_pack.size(), 127);
    std::fill(std::begin(csd), std::end(csd), WCHAR{0});
    std::copy_n(record.service_pack.data(), units, csd);
    if (extended) {
        auto* ex = reinterpret_cast<RTL_OSVERSIONINFOEXW*>(lpVersionInformation);
        // "Service Pack N" names its major number last.
        const std::size_t digit = record.service_pack.find_last_of(u"0123456789");
        // "Service Pack 2" has its last digit at index 13, giving 2; text without a digit gives 0.
        ex->wServicePackMajor =
            digit == std::u16string::npos ? 0 : static_cast<USHORT>(record.service_pack[digit] - u'0');
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = 1;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

// Each output is optional. The service pack text is cut to the caller's buffer and gets no
// terminator; Length counts bytes, so 14 characters give 28.
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion) {
    const nt::BootRecord& record = nt::boot().record;
    if (MajorVersion) *MajorVersion = record.major_version;
    if (MinorVersion) *MinorVersion = record.minor_version;
    if (BuildNumber) *BuildNumber = record.build_number;
    if (CSDVersion && CSDVersion->Buffer) {
        const std::size_t units =
            std::min<std::size_t>(record.service_pack.size(), CSDVersion->MaximumLength / 2);
        std::copy_n(record.service_pack.data(), units, CSDVersion->Buffer);
        CSDVersion->Length = static_cast<USHORT>(units * 2);
    }
    return FALSE;
}

void InbvEnableBootDriver(BOOLEAN Enable) {
    nt::change_screen([&](nt::BootScreen& s) { s.boot_driver_enabled = Enable != 0; });
}

void InbvAcquireDisplayOwnership() {
    nt::change_screen([](nt::BootScreen& s) { s.display_owned = true; });
}

// Clears the text but keeps the recorded fills, colour and flags.
BOOLEAN InbvResetDisplay() {
    nt::change_screen([](nt::BootScreen& s) {
        ++s.resets;
        s.text.clear();
    });
    return TRUE;
}

BOOLEAN InbvEnableDisplayString(BOOLEAN Enable) {
    BOOLEAN old = FALSE;
    nt::change_screen([&](nt::BootScreen& s) {
        old = s.display_string_enabled;
        s.display_string_enabled = Enable != 0;
    });
    return old;
}

void InbvSolidColorFill(ULONG Left, ULONG Top, ULONG Right, ULONG Bottom, ULONG Color) {
    nt::change_screen([&](nt::BootScreen& s) { s.fills.push_back({Left, Top, Right, Bottom, Color}); });
}

ULONG InbvSetTextColor(ULONG Color) {
    ULONG old = 0;
    nt::change_screen([&](nt::BootScreen& s) { old = std::exchange(s.text_color, Color); });
    return old;
}

// Text is recorded only while display strings are enabled; otherwise it is dropped and FALSE
// returned. The string is copied before the lock is taken.
BOOLEAN InbvDisplayString(PUCHAR String) {
    if (!String) return FALSE;
    const std::string text(reinterpret_cast<const char*>(String));
    BOOLEAN shown = FALSE;
    nt::change_screen([&](nt::BootScreen& s) {
        if (!s.display_string_enabled) return;
        s.text += text;
        shown = TRUE;
    });
    return shown;
}

// Returns a pool block that the caller frees with ExFreePool. One entry more than the ranges is
// allocated and zeroed, so two ranges give three entries, the last marking the end.
PPHYSICAL_MEMORY_RANGE MmGetPhysicalMemoryRanges() {
    const auto& ranges = nt::boot().record.memory_ranges;
    const std::size_t bytes = (ranges.size() + 1) * sizeof(PHYSICAL_MEMORY_RANGE);
    auto* list = static_cast<PPHYSICAL_MEMORY_RANGE>(
        ExAllocatePoolWithTag(NonPagedPool, bytes, nt::pool_tag("MmPh")));
    if (!list) return nullptr;
    std::memset(list, 0, bytes);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        list[i].BaseAddress.QuadPart = static_cast<LONGLONG>(ranges[i].base);
        list[i].NumberOfBytes.QuadPart = static_cast<LONGLONG>(ranges[i].bytes);
    }
    return list;
}

// Bus and physical addresses are the same here, so the address is passed through and the other
// arguments are ignored.
BOOLEAN HalTranslateBusAddress(INTERFACE_TYPE, ULONG, PHYSICAL_ADDRESS BusAddress, PULONG,
                               PPHYSICAL_ADDRESS TranslatedAddress) {
    if (!TranslatedAddress) return FALSE;
    *TranslatedAddress = BusAddress;
    return TRUE;
}

NTSTATUS ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
    if (!SectionHandle) return STATUS_INVALID_PARAMETER;
    std::u16string path;
    NTSTATUS status = nt::attributes_path(ObjectAttributes, path);
    if (!NT_SUCCESS(status)) return status;
    nt::NameTarget target;
    status = nt::resolve_name(path, nt::LastLink::follow, target);
    if (!NT_SUCCESS(status)) return status;
    // The name must lead to an object that is still live and of the section type; any other target
    // is a type mismatch.
    if (target.kind != nt::NameTarget::Kind::other ||
        !nt::object_live(target.object, *MmSectionObjectType)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *SectionHandle = nt::handle_insert(target.object);
    return STATUS_SUCCESS;
}

NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE, PVOID* BaseAddress, ULONG_PTR, SIZE_T,
                            PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize, SECTION_INHERIT, ULONG,
                            ULONG Win32Protect) {
    PVOID section = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(SectionHandle, 0, *MmSectionObjectType, KernelMode,
                                                &section, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // The reference only proves that the handle names a section. It can go at once because the
    // view is copied from the window and does not depend on the section object.
    ObDereferenceObject(section);
    if (!BaseAddress || !ViewSize) return STATUS_INVALID_PARAMETER;
    if (Win32Protect != PAGE_READONLY && Win32Protect != PAGE_NOACCESS) {
        return STATUS_SECTION_PROTECTION;
    }
    nt::BootState& state = nt::boot();
    const std::uint64_t requested = SectionOffset ? static_cast<std::uint64_t>(SectionOffset->QuadPart) : 0;
    // The start is rounded down to a page and the size grows by the same amount: offset 0x90010
    // with size 0x20 becomes 0x90000 with size 0x30.
    const std::uint64_t first = requested & ~(nt::page - 1);
    const std::uint64_t base = state.record.low_memory_base;
    const std::uint64_t end = base + state.window.size();
    if (SectionOffset && SectionOffset->QuadPart < 0) return STATUS_CONFLICTING_ADDRESSES;
    // Must precede the addition below: with the size held to the window's, adding up to 0xFFF
    // cannot wrap.
    if (*ViewSize > state.window.size()) return STATUS_CONFLICTING_ADDRESSES;
    // A size of 0 asks for everything from the first page to the window's end; a start beyond the
    // end yields 0, which is refused next.
    const std::uint64_t size = *ViewSize ? *ViewSize + (requested - first) : end - std::min(end, first);
    // The tests run in this order so that end - first is evaluated only once first is known to lie
    // below end.
    if (first < base || first >= end || size == 0 || size > end - first) {
        return STATUS_CONFLICTING_ADDRESSES;
    }
    // Consulted after the checks, so a refused request never reaches the fault counter.
    if (nt::this_kernel().faults.map_view.hit()) return STATUS_INSUFFICIENT_RESOURCES;
    nt::WipedMemory view(state.window.begin() + std::ptrdiff_t(first - base),
                     state.window.begin() + std::ptrdiff_t(first - base + size));
    PVOID address = view.data();
    {
        std::lock_guard lock(state.views_mutex);
        // Moving a vector keeps its buffer, so the address taken above stays valid as both the key
        // and the caller's base.
        state.views.emplace(address, std::move(view));
    }
    *BaseAddress = address;
    *ViewSize = static_cast<SIZE_T>(size);
    // Reports the rounded start, which can lie below the offset asked for.
    if (SectionOffset) SectionOffset->QuadPart = static_cast<LONGLONG>(first);
    return STATUS_SUCCESS;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE, PVOID BaseAddress) {
    nt::BootState& state = nt::boot();
    // Declared before the lock so that it is destroyed after it: the bytes are cleansed once the
    // mutex is free. Only the exact base address of a view matches, and a second unmap finds
    // nothing.
    nt::WipedMemory gone;
    std::lock_guard lock(state.views_mutex);
    auto it = state.views.find(BaseAddress);
    if (it == state.views.end()) return STATUS_NOT_MAPPED_VIEW;
    gone = std::move(it->second);
    state.views.erase(it);
    return STATUS_SUCCESS;
}
