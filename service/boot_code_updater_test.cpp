// The start-up update over the recording disk manager: when the boot code is
// applied and its CRC stored, what a failure leaves, and the mirror of the
// pre-boot folders into the VXFS.

#include "boot_code_updater.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "manager/client_manager.h"
#include "support/client_manager_fakes.h"
#include "support/file_bytes.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "util/crc.h"
#include "win32/errors.h"
#include "win32/file_syscalls_test_hooks.h"
#include "win32/registry.h"

namespace {

// Runs the updater on files in a TempMachine, with fakes that record disk manager calls by name
// and can make a chosen call fail. Each test arranges the installation, calls into the updater,
// and judges it by the registry value, the recorded calls, the traces or the files under vxfs. The
// runs within one test build on each other, because the stored CRC and the mirrored files carry
// over.
constexpr DWORD no_value = 0xFFFFFFFF;  // not a CRC any test file has

class BootCodeUpdate : public ::testing::Test {
protected:
    BootCodeUpdate() {
        fakes_.disk.installed = true;
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
        std::filesystem::create_directories(machine_.path("vxfs"));
        write_file(machine_.path("install/Boot/Banner.txt"), "banner");
    }

    void write_boot_code(const std::string& bytes) {
        write_file(machine_.path("install/BOOTCODE.BIN"), bytes);
    }
    static DWORD crc_of(const std::string& bytes) {
        return crc32_bytes(bytes.data(), bytes.size());
    }
    // Reads the registry directly, because get_stored_boot_code_crc falls back to the file's CRC
    // and would hide a missing value. The key is opened, not created, so looking does not change
    // what is tested.
    DWORD stored() {
        HKEY key = nullptr;
        DWORD value = no_value, size = sizeof value, type = 0;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return no_value;
        if (RegQueryValueExW(key, VXLX_BOOT_CODE_CRC_VALUE, nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
            value = no_value;
        RegCloseKey(key);
        return value;
    }
    void store(DWORD crc) { updater_.store_boot_code_crc(crc); }
    bool applied() const { return fakes_.called("disk.update_boot_code"); }

    // Declaration order matters: host_ takes its folder from machine_, and updater_ is given host_
    // and fakes_, so each must be constructed before its user and destroyed after it.
    TempMachine machine_;
    HostDouble host_{machine_.wide("install")};
    ClientManagerFakes fakes_;
    VXLX_boot_code_updater updater_{host_, host_, fakes_};
};

}  // namespace

TEST_F(BootCodeUpdate, WhenTheBootCodeIsAppliedAndItsCrcStored) {
    // 40000 bytes need three reads in file_crc32, so comparing with the single-call crc_of also
    // checks that the pieces are chained correctly.
    const std::string v1(40000, 'a'), v2(40000, 'b');
    write_boot_code(v1);
    updater_.check_for_updates();  // first start: nothing stored
    EXPECT_FALSE(applied());
    EXPECT_EQ(stored(), crc_of(v1));

    updater_.check_for_updates();  // unchanged: the mirror only
    EXPECT_FALSE(applied());
    EXPECT_TRUE(std::filesystem::exists(machine_.path("vxfs/Boot/Banner.txt")));

    write_boot_code(v2);  // an update brought a new file
    // The stored value is still the CRC of v1, so the comparison fails and the new file is applied
    // before its own CRC replaces the old one.
    updater_.check_for_updates();
    EXPECT_TRUE(applied());
    EXPECT_EQ(stored(), crc_of(v2));
    const auto traces = host_.traces();
    EXPECT_NE(std::find(traces.begin(), traces.end(), "Applying new boot code\n"), traces.end());
}

TEST_F(BootCodeUpdate, AFailureLeavesTheStoredCrcForTheNextStart) {
    write_boot_code(std::string(20000, 'x'));
    // A stored value that does not match the file makes each run below try to apply the boot code.
    store(0x1234);
    fakes_.fail("disk.update_boot_code", 0xE0050011);  // a drive converts
    updater_.check_for_updates();
    EXPECT_EQ(stored(), 0x1234u);
    const auto traces = host_.traces();
    EXPECT_NE(std::find(traces.begin(), traces.end(),
                        "Error e0050011 checking for file updates\n"),
              traces.end());

    // A piece that cannot be read would give another file's CRC.
    fakes_.fail("disk.update_boot_code", 0);
    {
        // Reads fail from the first one on, so file_crc32 throws instead of returning a partial
        // CRC and the store is skipped. The fault is confined to this block, so the run after it
        // can read again.
        win32::FailNthCall bad_sector(win32::FileFault::read, 1, EIO,
                                      win32::FaultPersistence::from_then_on);
        updater_.check_for_updates();
    }
    EXPECT_EQ(stored(), 0x1234u);
    // Both faults are gone and 0x1234 still differs, so this run applies the boot code and stores
    // the real CRC.
    updater_.check_for_updates();
    EXPECT_EQ(stored(), crc_of(std::string(20000, 'x')));
}

TEST_F(BootCodeUpdate, NotInstalledTouchesNothing) {
    fakes_.disk.installed = false;
    write_boot_code("boot");
    updater_.check_for_updates();
    EXPECT_EQ(stored(), no_value);
    // The exact list shows that the run ended at the first question: the disk manager was not even
    // opened.
    EXPECT_EQ(fakes_.seam_calls(), std::vector<std::string>{"disk.is_installed"});
}

TEST_F(BootCodeUpdate, AMissingOrEmptyFileHasCrcZero) {
    EXPECT_EQ(VXLX_boot_code_updater::file_crc32(machine_.wide("install/BOOTCODE.BIN").c_str()), 0u);
    write_boot_code("");
    // An empty file reaches 0 by another path than a missing one: it opens, but its size of 0
    // skips the read loop and leaves the starting CRC.
    EXPECT_EQ(VXLX_boot_code_updater::file_crc32(machine_.wide("install/BOOTCODE.BIN").c_str()), 0u);
    // A stored value of another type counts as none.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Eight bytes do not fit the four-byte buffer of get_stored_boot_code_crc, so the value is
    // refused and the current file's CRC is returned.
    const BYTE eight[8] = {1};
    RegSetValueExW(key, VXLX_BOOT_CODE_CRC_VALUE, 0, REG_BINARY, eight, sizeof eight);
    RegCloseKey(key);
    write_boot_code("boot");
    EXPECT_EQ(updater_.get_stored_boot_code_crc(), crc_of("boot"));
}

TEST_F(BootCodeUpdate, TheMirrorFollowsTheInstallationButKeepsBootCodeIni) {
    write_boot_code("boot");
    write_file(machine_.path("install/Locale/Locale.ini"), "[Settings]\r\n");
    write_file(machine_.path("install/Locale/us.kbd"), "map");
    updater_.check_for_updates();
    ASSERT_TRUE(std::filesystem::exists(machine_.path("vxfs/Locale/us.kbd")));
    // This file exists only in the volume, like us.kbd after its removal below, yet the second run
    // must delete one and keep the other.
    write_file(machine_.path("vxfs/Boot/BOOTCODE.INI"), "[Users]\r\n");

    std::filesystem::remove(machine_.path("install/Locale/us.kbd"));
    updater_.check_for_updates();
    EXPECT_FALSE(std::filesystem::exists(machine_.path("vxfs/Locale/us.kbd")));
    // Locale.ini is still in the installation, so its survival shows that the stale file went
    // without taking its folder's other files along.
    EXPECT_TRUE(std::filesystem::exists(machine_.path("vxfs/Locale/Locale.ini")));
    EXPECT_TRUE(std::filesystem::exists(machine_.path("vxfs/Boot/BOOTCODE.INI")));
}
