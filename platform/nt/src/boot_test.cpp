// Boot facts: the low-memory window through \Device\PhysicalMemory and its
// bounds, the physical memory list, the version, Safe Mode and the boot
// screen record.

#include "nt/boot.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "nt/kernel.h"
#include "nt/ntddk.h"
#include "support/kernel_fixture.h"
#include "support/secret_residue.h"
#include "support/temp_machine.h"
#include "vxlx/secure.h"

namespace {

// Checks the boot routines through their public calls, on a kernel booted by the fixture from a
// record made here. The section tests open the physical memory object, map it through a shared
// helper and compare the bytes with what was put into low memory. Another test reboots with a
// second record to see the globals and version change. The last one needs no kernel, since it
// loads low memory straight from a file.
constexpr char record[] = "...$INT13SFVaultrix";

class Boot : public KernelFixture {
protected:
    // 64 KB of low memory with a record at 60 KB, as the hook leaves it.
    nt::BootRecord boot_record() const override {
        // Fields not set here keep their defaults, and the tests below rely on them: a window base
        // of 0x90000, version 5.1, and no Safe Mode.
        nt::BootRecord boot;
        boot.low_memory.resize(0x10000);
        // Offset 60 * 1024 is 0xF000, so the record sits at physical 0x9F000, in the window's last
        // page. sizeof includes the terminating zero.
        std::memcpy(boot.low_memory.data() + 60 * 1024, record, sizeof(record));
        boot.service_pack = u"Service Pack 2";
        boot.memory_ranges = {{0x1000, 0x9E000}, {0x100000, 0x7FF00000}};
        return boot;
    }

    // A failed open is reported but does not stop the test, and the caller closes the handle with
    // ZwClose.
    HANDLE open_physical_memory() {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE section = nullptr;
        EXPECT_EQ(ZwOpenSection(&section, SECTION_MAP_READ, &attributes), STATUS_SUCCESS);
        return section;
    }
};

// Translates the offset first, as the mapping expects a physical address. size is both input and
// output: a successful call replaces it with the size mapped, so callers set it again before each
// use.
NTSTATUS map(HANDLE section, std::uint64_t offset, SIZE_T& size, PVOID& base,
             ULONG protect = PAGE_READONLY) {
    PHYSICAL_ADDRESS bus{}, physical{};
    bus.QuadPart = static_cast<LONGLONG>(offset);
    ULONG space = 0;
    EXPECT_TRUE(HalTranslateBusAddress(Isa, 0, bus, &space, &physical));
    base = nullptr;
    return ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, size, &physical, &size,
                              ViewShare, 0, protect);
}

TEST_F(Boot, LowMemoryReadsBackThroughTheSectionAndNoViewPassesTheWindow) {
    HANDLE section = open_physical_memory();
    // 0x10000 is the whole window, the largest size that can be mapped.
    SIZE_T size = 0x10000;
    PVOID base = nullptr;
    ASSERT_EQ(map(section, 0x90000, size, base), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(static_cast<char*>(base) + 60 * 1024, record, sizeof(record)), 0);
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), base), STATUS_SUCCESS);
    // The first call removed the view from the table, so the same address is no longer known.
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), base), STATUS_NOT_MAPPED_VIEW);

    struct Case {
        const char* name;
        std::uint64_t offset;
        SIZE_T size;
        ULONG protect;
        NTSTATUS status;
    };
    // The window covers 0x90000 up to, but not including, 0xA0000. The last page just fits, as
    // 0x9F000 + 0x1000 = 0xA0000, while 0x10001 bytes exceed the window's size. The size of all
    // ones must be refused before it is added to anything, and the writable case is refused for
    // its protection although its range is valid.
    const Case cases[] = {
        {"one byte past the window", 0x90000, 0x10001, PAGE_READONLY, STATUS_CONFLICTING_ADDRESSES},
        {"below the window", 0x80000, 0x1000, PAGE_READONLY, STATUS_CONFLICTING_ADDRESSES},
        {"starting at its end", 0xA0000, 0x1000, PAGE_READONLY, STATUS_CONFLICTING_ADDRESSES},
        {"a size that wraps", 0x9F000, ~SIZE_T{0}, PAGE_READONLY, STATUS_CONFLICTING_ADDRESSES},
        {"writable", 0x90000, 0x1000, PAGE_READWRITE, STATUS_SECTION_PROTECTION},
        {"the last page", 0x9F000, 0x1000, PAGE_READONLY, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloaded for each case because a successful map writes to it.
        size = c.size;
        EXPECT_EQ(map(section, c.offset, size, base, c.protect), c.status);
        if (c.status == STATUS_SUCCESS) ZwUnmapViewOfSection(NtCurrentProcess(), base);
    }
    // Arms the fault for the next map that passes the checks; the request below is valid, so the
    // injected failure is its only reason to fail.
    kernel().faults().map_view.fail_nth(1);
    size = 0x1000;
    EXPECT_EQ(map(section, 0x90000, size, base), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZwClose(section), STATUS_SUCCESS);
}

// Low memory carries the pre-boot hand-over, the boot key in it: a view of
// it (a copy here) is cleansed when it is unmapped.
TEST_F(Boot, residue_a_view_of_low_memory_is_wiped_when_unmapped) {
    // Without the sanitizer's hook there is nothing to observe freed memory with, so the test is
    // skipped rather than passed.
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    std::array<std::uint8_t, 32> key{};
    // Gives 32 different bytes, beginning 0x39, 0x12, so a match is unlikely to come from
    // unrelated memory.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0x3C ^ (i * 41 + 5));
    SecretResidue residue;
    residue.plant("the key", key);
    // 61 KB is offset 0xF400, past the record at 0xF000, so the two do not overlap.
    const std::span<std::byte> at = kernel().low_memory().subspan(61 * 1024, key.size());
    // Has to be written before the map call, because a view is a copy taken at that moment.
    std::memcpy(at.data(), key.data(), key.size());
    HANDLE section = open_physical_memory();
    SIZE_T size = 0x10000;
    PVOID base = nullptr;
    ASSERT_EQ(map(section, 0x90000, size, base), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(static_cast<char*>(base) + 61 * 1024, key.data(), key.size()), 0);
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), base), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(section), STATUS_SUCCESS);
    // Unmapping wipes only the view; the window still holds the key until it is cleared here.
    vxlx::secure_zero(at);
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}

TEST_F(Boot, MemoryRangesVersionAndSafeMode) {
    PPHYSICAL_MEMORY_RANGE ranges = MmGetPhysicalMemoryRanges();
    ASSERT_NE(ranges, nullptr);
    // Index 1 is the second range of the fixture's record, and index 2 is the extra zeroed entry.
    EXPECT_EQ(ranges[1].BaseAddress.QuadPart, 0x100000);
    EXPECT_EQ(ranges[1].NumberOfBytes.QuadPart, 0x7FF00000);
    EXPECT_EQ(ranges[2].NumberOfBytes.QuadPart, 0) << "the list ends with a zero entry";
    ExFreePool(ranges);

    RTL_OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&version)), STATUS_SUCCESS);
    EXPECT_EQ(version.dwMajorVersion, 5u);
    EXPECT_EQ(version.dwMinorVersion, 1u);
    EXPECT_EQ(version.wServicePackMajor, 2);
    EXPECT_EQ(std::u16string(version.szCSDVersion), u"Service Pack 2");
    // 12 matches neither version structure, so the call must refuse it.
    version.dwOSVersionInfoSize = 12;
    EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&version)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(*InitSafeBootMode, 0u);
    EXPECT_GE(KeNumberProcessors, 1) << "the host's count";

    // Each value differs from what the first boot reported or from the defaults, so a global left
    // over from that boot would show.
    nt::BootRecord vista_safe;
    vista_safe.major_version = 6;
    vista_safe.minor_version = 0;
    vista_safe.safe_boot_mode = 1;
    vista_safe.processors = 3;
    reboot(vista_safe);
    // A stated count between 1 and 64 is used as it is, whatever the host has.
    EXPECT_EQ(KeNumberProcessors, 3);
    ULONG major = 0, minor = 0;
    // The null arguments check that unwanted outputs can be left out.
    EXPECT_FALSE(PsGetVersion(&major, &minor, nullptr, nullptr));
    EXPECT_EQ(major, 6u);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(*InitSafeBootMode, 1u);
}

TEST_F(Boot, TheBootScreenRecordsWhatWasShown) {
    InbvDisplayString(reinterpret_cast<PUCHAR>(const_cast<char*>("before enabling\n")));
    InbvEnableBootDriver(TRUE);
    InbvAcquireDisplayOwnership();
    // Resetting counts once and empties the text, so the text compared at the end holds only what
    // is displayed after this point.
    InbvResetDisplay();
    // Has to come before the display call below, which records nothing while strings are disabled.
    InbvEnableDisplayString(TRUE);
    InbvSolidColorFill(0, 0, 639, 479, 1);
    InbvSetTextColor(15);
    InbvDisplayString(reinterpret_cast<PUCHAR>(const_cast<char*>("line one\r\nline two")));
    // A null string is refused before the screen is touched, leaving the text unchanged.
    InbvDisplayString(nullptr);
    const nt::BootScreen screen = kernel().boot_screen();
    EXPECT_TRUE(screen.boot_driver_enabled);
    EXPECT_TRUE(screen.display_owned);
    EXPECT_EQ(screen.resets, 1);
    ASSERT_EQ(screen.fills.size(), 1u);
    EXPECT_EQ(screen.fills[0].right, 639u);
    EXPECT_EQ(screen.fills[0].bottom, 479u);
    EXPECT_EQ(screen.fills[0].color, 1u);
    EXPECT_EQ(screen.text_color, 15u);
    EXPECT_EQ(screen.text, "line one\r\nline two");
}

TEST(LowMemoryFile, LoadsTheFileAndToleratesItsAbsence) {
    TempMachine machine;
    nt::BootRecord boot;
    // The path was never created, which must count as success and leave low memory empty.
    EXPECT_TRUE(nt::load_low_memory(machine.path("eventlog/low-memory.bin"), boot));
    EXPECT_TRUE(boot.low_memory.empty());
    {
        std::ofstream out(machine.path("low.bin"), std::ios::binary);
        // Writes 128 KB, twice the 0x10000 bytes between the default base and 640 KB. The
        // enclosing block closes the stream, so the data is flushed before the file is loaded.
        out << std::string(0x20000, 'x');
    }
    EXPECT_TRUE(nt::load_low_memory(machine.path("low.bin"), boot));
    EXPECT_EQ(boot.low_memory.size(), 0x10000u) << "only up to 640 KB";
}

}  // namespace
