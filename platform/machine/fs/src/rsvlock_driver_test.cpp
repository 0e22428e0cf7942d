// The machine's locker driver beside FAT on the in-process kernel: the disk manager's
// own switch (set_file_lock) turns it through both doors; while it is on,
// no change of a guarded host file reaches the volume, by any spelling, as
// a plain user or as root; reads go on; once it is off, each change goes
// through. And the switch each boot starts from: locked unless the stored
// value is a well-formed 0, and a lock whose store fails refused.

#include "machine/rsvlock_driver.h"

#include <gtest/gtest.h>

#include "disk/file_locker.h"
#include "locker_fat_fixture.h"
#include "machine/kernel_client.h"
#include "machine/kernel_session.h"
#include "support/host_file_tries.h"
#include "support/kernel_fixture.h"
#include "support/temp_machine.h"
#include "win32/filter_ports.h"
#include "win32/identity.h"
#include "win32/registry.h"
#include "win32/registry_route.h"
#include "win32/registry_store.h"

namespace {

using test_support::LaidHostFiles;

using RsvlockDriverBesideFat = LockerFatFixture;

TEST_F(RsvlockDriverBesideFat, locker_HostFilesRefuseEveryChangeWhileLockedAndTakeThemOnceUnlocked) {
    set_file_lock(1);
    ASSERT_TRUE(locker_->locked());
    machine::KernelSession user = plain_user();
    machine::KernelSession root(machine::KernelSession::caller_of(win32::process_identity()));
    EXPECT_EQ(unrefused_through(user), "");
    EXPECT_EQ(unrefused_through(root), "");
    // The Win32 calls the disk manager itself makes, as root; the Win32
    // layer drops a trailing dot or space.
    EXPECT_FALSE(SetFileAttributesW(u"C:\\Vaultrix.fs", FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(DeleteFileW(u"C:\\VAULTR~1.TMP"));
    EXPECT_FALSE(DeleteFileW(u"C:\\Vaultrix.rsv."));
    EXPECT_FALSE(MoveFileW(u"C:\\Vaultrix.fs.tmp", u"C:\\Vaultrix.fs.1"));
    EXPECT_FALSE(MoveFileW(u"C:\\decoy.bin", u"C:\\Vaultrix.csc. "));
    EXPECT_EQ(laid_.changes(), "");

    // Reads stay open by every spelling, and an ordinary file changes.
    for (std::size_t i = 0; i < std::size(test_support::host_file_names); ++i) {
        for (const std::u16string& path : test_support::host_file_spellings(
                 test_support::host_file_names[i], test_support::host_file_short_names[i])) {
            nt::OpenRequest read;
            read.path = path;
            read.access = FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            read.share = FILE_SHARE_READ;
            read.options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
            std::uint32_t handle = 0;
            std::uint64_t information = 0;
            EXPECT_EQ(user.open(read, handle, information), STATUS_SUCCESS)
                << win32::utf16_to_utf8(path);
            if (handle) user.close(handle);
        }
    }
    EXPECT_TRUE(SetFileAttributesW(u"C:\\decoy.bin", FILE_ATTRIBUTE_HIDDEN));

    set_file_lock(0);
    ASSERT_FALSE(locker_->locked());
    EXPECT_TRUE(SetFileAttributesW(u"C:\\Vaultrix.fs", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(LaidHostFiles::write(u"C:\\Vaultrix.fs", LaidHostFiles::pattern(10, 1)),
              ERROR_SUCCESS);
    EXPECT_EQ(LaidHostFiles::read(u"C:\\Vaultrix.fs"), LaidHostFiles::pattern(10, 1));
    EXPECT_TRUE(MoveFileW(u"C:\\Vaultrix.fs.tmp", u"C:\\Vaultrix.csc"));
    EXPECT_TRUE(DeleteFileW(u"C:\\VAULTRIX.RSV"));
    expect_clean('C');
}

// The switch is System's and Administrators': a plain user opens neither
// door, and what it sends through a handle changes nothing.
TEST_F(RsvlockDriverBesideFat, locker_APlainUserTurnsNothing) {
    set_file_lock(1);
    machine::KernelSession user = plain_user();
    for (const char16_t* door : {u"\\??\\RSVLOCK", u"\\Device\\RSVLOCK",
                                 u"\\SvaultrixFileLocker", u"\\??\\SvaultrixFileLocker"}) {
        for (const ACCESS_MASK access : {ACCESS_MASK(GENERIC_READ | GENERIC_WRITE),
                                         ACCESS_MASK(FILE_READ_ATTRIBUTES | SYNCHRONIZE)}) {
            nt::OpenRequest open;
            open.path = door;
            open.access = access;
            std::uint32_t handle = 0;
            std::uint64_t information = 0;
            const NTSTATUS status = user.open(open, handle, information);
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(status, STATUS_ACCESS_DENIED) << win32::utf16_to_utf8(door);
                continue;
            }
            const std::uint32_t unlock = 0, message = machine::FILE_LOCKER_UNLOCK;
            for (const auto& [code, input] : {std::pair{machine::IOCTL_RSVLOCK_SET, &unlock},
                                              std::pair{ULONG(FILTER_PORT_SEND_MESSAGE), &message}})
                EXPECT_EQ(user.control(handle, machine::ControlMajor::device, code,
                                       std::as_bytes(std::span(input, 1)), 0)
                              .status,
                          STATUS_ACCESS_DENIED);
            user.close(handle);
        }
    }
    EXPECT_TRUE(locker_->locked());
    EXPECT_FALSE(SetFileAttributesW(u"C:\\Vaultrix.fs", FILE_ATTRIBUTE_NORMAL));
}

// ---- the switch a boot starts from ----------------------------------------

constexpr char16_t service_key[] = u"MACHINE\\System\\CurrentControlSet\\Services\\RsvLock";

// Reads of the machine's store, or none at all; a store over it refuses
// every change, as a registry whose file can no longer be written does.
class ReadOnlyRegistry : public win32::RegistryRoute {
    static constexpr DWORD corrupt = 1015;  // ERROR_REGISTRY_CORRUPT

public:
    explicit ReadOnlyRegistry(bool readable) : readable_(readable) {}
    DWORD open_key(std::u16string_view path) override {
        return readable_ ? store()->open_key(path) : corrupt;
    }
    DWORD query_value(std::u16string_view path, std::u16string_view name,
                      win32::RegistryValue& value) override {
        return readable_ ? store()->query_value(path, name, value) : corrupt;
    }
    DWORD subkeys(std::u16string_view path, std::vector<std::u16string>& names) override {
        return readable_ ? store()->subkeys(path, names) : corrupt;
    }
    DWORD values(std::u16string_view path, std::vector<win32::RegistryValue>& values) override {
        return readable_ ? store()->values(path, values) : corrupt;
    }

private:
    static std::shared_ptr<win32::RegistryStore> store() {
        DWORD error = 0;
        return win32::machine_registry(error);
    }
    bool readable_;
};

class LockerBoots : public KernelFixture {
protected:
    void TearDown() override {
        machine::register_kernel(nullptr);
        KernelFixture::TearDown();
    }

    // The stored value as written: none when `type` is 0.
    static void store_value(DWORD type, const std::vector<BYTE>& bytes) {
        DWORD error = 0;
        const std::shared_ptr<win32::RegistryStore> store = win32::machine_registry(error);
        ASSERT_TRUE(store);
        bool created = false;
        ASSERT_EQ(store->create_key(service_key, created), DWORD(ERROR_SUCCESS));
        if (type == 0) {
            store->delete_value(service_key, u"Locked");
            return;
        }
        ASSERT_EQ(store->set_value(service_key, u"Locked", type, bytes), DWORD(ERROR_SUCCESS));
    }
    // A fresh boot with the locker loaded, over the machine's registry or
    // the one given; the Win32 file calls of this process reach it.
    machine::RsvlockDriver& boot(std::shared_ptr<win32::RegistryStore> registry = nullptr) {
        machine::register_kernel(nullptr);
        nt::BootRecord record = boot_record();
        record.registry = std::move(registry);
        reboot(std::move(record));
        lockers_.push_back(machine::RsvlockDriver::install(kernel()));
        EXPECT_TRUE(lockers_.back());
        machine::register_kernel(&kernel());
        return *lockers_.back();
    }

    TempMachine machine_;
    std::vector<std::shared_ptr<machine::RsvlockDriver>> lockers_;
};

std::vector<BYTE> le(std::uint64_t value, std::size_t size) {
    std::vector<BYTE> bytes(size);
    for (std::size_t i = 0; i < size && i < 8; ++i) bytes[i] = BYTE(value >> (8 * i));
    return bytes;
}

TEST_F(LockerBoots, locker_EachBootStartsLockedUnlessTheStoredValueIsAWellFormedZero) {
    struct Case {
        const char* name;
        DWORD type;  // 0: no value
        std::vector<BYTE> bytes;
        bool readable, locked;
    };
    const std::vector<BYTE> text_zero{'0', 0, 0, 0};
    const Case cases[] = {
        {"no value (a new machine, or one activated before the value was kept)", 0, {}, true, true},
        {"REG_DWORD 0", REG_DWORD, le(0, 4), true, false},
        {"REG_DWORD 1", REG_DWORD, le(1, 4), true, true},
        {"REG_SZ \"0\"", REG_SZ, text_zero, true, true},
        {"REG_QWORD 0", REG_QWORD, le(0, 8), true, true},
        {"REG_BINARY of four zero bytes", REG_BINARY, le(0, 4), true, true},
        {"REG_DWORD of five zero bytes", REG_DWORD, le(0, 5), true, true},
        {"REG_DWORD of two zero bytes", REG_DWORD, le(0, 2), true, true},
        {"REG_DWORD 0 in a registry that cannot be read", REG_DWORD, le(0, 4), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(store_value(c.type, c.bytes));
        machine::RsvlockDriver& locker =
            c.readable ? boot()
                       : boot(win32::RegistryStore::through(std::make_shared<ReadOnlyRegistry>(false)));
        EXPECT_EQ(locker.locked(), c.locked);
    }
}

// The disk manager is told a lock it asked for did not hold: the switch
// stays off rather than on in memory and off at the next boot.
TEST_F(LockerBoots, locker_ALockWhoseStoreFailsIsRefusedAndLeavesTheSwitchAsItWas) {
    ASSERT_NO_FATAL_FAILURE(store_value(REG_DWORD, le(0, 4)));
    machine::RsvlockDriver& locker =
        boot(win32::RegistryStore::through(std::make_shared<ReadOnlyRegistry>(true)));
    ASSERT_FALSE(locker.locked());
    EXPECT_EQ(set_file_lock(0), DWORD(ERROR_SUCCESS)) << "the doors are open to this caller";
    EXPECT_NE(set_file_lock(1), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(locker.locked());

    // With a store that takes it, the lock holds and the next boot keeps it.
    EXPECT_EQ(boot().locked(), false);
    EXPECT_EQ(set_file_lock(1), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(lockers_.back()->locked());
    EXPECT_TRUE(boot().locked());
}

}  // namespace
