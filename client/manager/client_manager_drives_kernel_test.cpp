// The service-side operations on the in-process machine with the real
// driver, disk manager and datastore: the drive list with a USB disk
// attached, the recovery partition and the factory image on real FAT
// volumes, the crypt table, the boot information record and the machine
// value in the machine object of the pending installation.

#include "manager/client_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "support/call_outcome.h"
#include "support/client_manager_machine_fixture.h"
#include "vaultrix/boot_info_record.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/machine_object.h"
#include "vxlx/pipe_records.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/ini.h"
#include "win32/system.h"

namespace {

// Checks the client manager's local operations against real disk and datastore code. Each test
// plants its state first, as a label in a sector, a file on a volume or an entry in the machine
// object, then asks a manager and compares the answer or the error. The fixture's helpers do the
// planting with a datastore or disk object of their own, which is gone again before the manager
// opens its own. The refusal tests also check what the failed call left behind.
constexpr ULONG kUsbDisk = 2;

// The five aliases below give the tests a suite name by subject; all of them run on this one
// fixture.
class ClientManagerDrivesKernel : public ClientManagerMachineFixture {
protected:
    // Lets `edit` change the machine object of the pending installation,
    // opened writable with the disk key.
    void edit_machine(const std::function<void(VXLX_machine_object&)>& edit) {
        // Declared before the machine object, which refers to it, so that it is destroyed last.
        VXLX_datastore store(host());
        store.open(store_folder().c_str(), false);
        VXLX_machine_object machine(store);
        machine.open_machine(true);
        machine.set_machine_key(&key());
        edit(machine);
        // An ASSERT that fails inside the callback returns from the callback alone, so the object
        // is still closed here.
        machine.close();
    }
    // "RECOVERY" at offset 496 of `sector` of `disk`, written through the driver.
    void label_recovery(ULONG disk, std::uint64_t sector) {
        // The sector is read first and just eight bytes of it are replaced, because the volume
        // needs the rest of its boot sector to stay recognised.
        std::array<std::uint8_t, 512> bytes = raw_sector(disk, sector);
        std::memcpy(bytes.data() + 496, "RECOVERY", 8);
        VXLX_disk(host(), disk, device()).write_sectors(sector, 1, bytes.data());
    }
    // Looks through all the lines the host returns, so a hit shows that the text was traced, not
    // which call traced it.
    bool traced(const std::string& text) {
        const auto lines = host().traces();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
};

using DriveListKernel = ClientManagerDrivesKernel;
using RecoveryPartitionKernel = ClientManagerDrivesKernel;
using CryptLettersKernel = ClientManagerDrivesKernel;
using BootLogonUserKernel = ClientManagerDrivesKernel;
using MachineAttributeKernel = ClientManagerDrivesKernel;

TEST_F(DriveListKernel, TheActiveSystemDriveAndAUsbPartition) {
    attach_disk(kUsbDisk, partition_first, {}, BusTypeUsb);
    // A fatal failure inside a helper returns from the helper only, so the test has to ask for it
    // and stop here itself.
    ASSERT_FALSE(HasFatalFailure());
    VXLX_client_manager manager(host(), host());
    VXLX_drive_list list{};
    manager.get_drive_list(list);
    struct Listed {
        char letter;
        DWORD disk;
        BYTE flags;
        bool operator==(const Listed&) const = default;
    };
    // Order counts in the comparison, since the list must keep the driver's. The partition number
    // is left out.
    std::vector<Listed> listed;
    for (DWORD i = 0; i < list.count; ++i) {
        const VXLX_drive_list_entry& e = list.entries[i];
        listed.push_back({char(e.drive_letter), DWORD(e.disk), e.flags});
    }
    // C: is the active partition of the boot disk, E: its logical drive, F:
    // the second disk's (active) partition and G: the USB disk's.
    const std::vector<Listed> expected = {
        {'C', 0, VXLX_DRIVE_BOOT},
        {'E', 0, 0},
        {'F', 1, VXLX_DRIVE_BOOT},
        {'G', kUsbDisk, VXLX_DRIVE_BOOT | VXLX_DRIVE_REMOVABLE},
    };
    // Must stop the test on a mismatch, as the loop below indexes both lists by the expected size.
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].letter);
        EXPECT_EQ(listed[i].letter, expected[i].letter);
        EXPECT_EQ(listed[i].disk, expected[i].disk);
        EXPECT_EQ(int(listed[i].flags), int(expected[i].flags));
    }
}

// The steps build on each other: a label on the USB disk alone, one on a fixed disk as well, then
// the two signs of a factory image.
TEST_F(RecoveryPartitionKernel, FoundAtTheFat32PlaceNeverOnUsbThenTheFactoryImage) {
    attach_disk(kUsbDisk, partition_first, {}, BusTypeUsb);
    ASSERT_FALSE(HasFatalFailure());
    VXLX_client_manager manager(host(), host());
    label_recovery(kUsbDisk, partition_first);
    // Starts at a value the call never stores, so the 0 below proves that it was written even
    // though no partition was found.
    DWORD factory = 9;
    EXPECT_EQ(manager.get_recovery_partition(&factory), 0);
    EXPECT_EQ(factory, 0u);

    // The USB disk keeps its label, so from here on the search has to choose F: with both present.
    label_recovery(disk, partition_first);
    EXPECT_EQ(manager.get_recovery_partition(&factory), 'F');
    EXPECT_EQ(factory, 0u);
    EXPECT_TRUE(traced("Recovery partition = F"));
    EXPECT_TRUE(traced("Not factory image"));

    struct Case {
        const char16_t* value;
        DWORD factory;
    };
    // Only 1 counts; "junk" is read as 0. Each case overwrites the one before, and the last must
    // not be 1, or the log would answer before the installer script is looked for.
    const Case cases[] = {{u"1", 1}, {u"2", 0}, {u"junk", 0}, {u"0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value)));
        ASSERT_TRUE(WritePrivateProfileStringW(u"Master", u"Factory", c.value, u"F:\\Master.log"));
        EXPECT_EQ(manager.get_recovery_partition(&factory), 'F');
        EXPECT_EQ(factory, c.factory);
    }
    EXPECT_TRUE(traced("Is factory image 1"));

    // Factory = 0 now; the maker's installer script in the Windows folder.
    WCHAR windows[MAX_PATH] = {};
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::u16string folder = std::u16string(windows, length) + u"\\RKINST";
    // The result is ignored because the Windows folder may already exist. If it could not be made,
    // the asserted call below fails.
    CreateDirectoryW(windows, nullptr);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    // The section and value do not matter, as the manager looks only for the file itself.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Setup", u"Step", u"1",
                                           (folder + u"\\SCRIPT.INI").c_str()));
    EXPECT_EQ(manager.get_recovery_partition(&factory), 'F');
    EXPECT_EQ(factory, 1u);
    EXPECT_TRUE(traced("Is factory image 2"));
}

TEST_F(CryptLettersKernel, TheStoredTableCutToTheRoomAndTheRecordVersion) {
    edit_machine([](VXLX_machine_object& machine) {
        // The record is read before it is changed, so the fields other than the crypt table go
        // back as they were.
        VXLX_machine_record record{};
        machine.read_machine_record(record);
        for (DWORD i = 0; i < VXLX_CRYPT_LETTER_COUNT; ++i) {
            // Modes run 0, 1, 2, 0 and so on, so neighbouring entries differ in both fields and a
            // shifted copy would show.
            record.crypt_table[i] = {BYTE('A' + i), i % 3};
        }
        machine.write_machine_record(record);
    });
    VXLX_client_manager manager(host(), host());
    struct Case {
        const char* name;
        DWORD room;
    };
    const Case cases[] = {{"room 30", 30}, {"room 26", 26}, {"room 3", 3}, {"room 0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<VXLX_crypt_letter, 32> table;
        // The filler marks what the call did not touch. The table has 32 entries, so even room 30
        // leaves two to check.
        std::memset(table.data(), 0xEE, sizeof table);
        manager.get_crypt_letters(table.data(), c.room);
        for (DWORD i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(i);
            // With room 3, entries 0 to 2 must hold A, B and C with modes 0, 1 and 2, and entry 3
            // must still be filler. With room 0 the whole table is filler.
            const bool copied = i < std::min<DWORD>(c.room, VXLX_CRYPT_LETTER_COUNT);
            const bool cleared = !copied && i < c.room;
            const BYTE letter = copied ? BYTE('A' + i) : cleared ? 0 : 0xEE;
            const DWORD mode = copied ? i % 3 : cleared ? 0 : 0xEEEEEEEE;
            EXPECT_EQ(table[i].drive_letter, letter);
            EXPECT_EQ(DWORD(table[i].crypt_mode), mode);
        }
    }

    edit_machine([](VXLX_machine_object& machine) {
        VXLX_machine_record record{};
        machine.read_machine_record(record);
        // A record version the manager refuses.
        record.version = 3;
        machine.write_machine_record(record);
    });
    std::array<VXLX_crypt_letter, 26> table;
    std::memset(table.data(), 0xEE, sizeof table);
    EXPECT_EQ(thrown([&] { manager.get_crypt_letters(table.data(), DWORD(table.size())); }),
              VXLX_ERROR_RECORD_VERSION);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(table.data());
    // The manager clears the table before it opens the record, so the refused call leaves zeros,
    // with neither filler nor stored letters.
    EXPECT_EQ(std::count(bytes, bytes + sizeof table, 0), std::ptrdiff_t(sizeof table));
}

// Builds a record the manager accepts. The bytes it does not check hold a non-zero filler, and the
// user id goes in little-endian, so 0x00012345 is stored as 45 23 01 00.
std::vector<std::uint8_t> boot_info(DWORD user_id) {
    std::vector<std::uint8_t> record(VXBI_RECORD_SIZE, 0x3C);
    record[VXBI_VERSION_AT] = VXBI_VERSION;
    std::copy(VXBI_SIGNATURE.begin(), VXBI_SIGNATURE.end(), record.begin() + VXBI_SIGNATURE_AT);
    std::memcpy(record.data() + VXBI_USER_ID_AT, &user_id, sizeof user_id);
    return record;
}

TEST_F(BootLogonUserKernel, AnsweredOnceThenMissing) {
    const std::vector<std::uint8_t> record = boot_info(0x00012345);
    edit_machine([&](VXLX_machine_object& machine) {
        machine.write_attribute(VXDS_ATTR_BOOT_INFO, record.data(), DWORD(record.size()));
    });
    VXLX_client_manager manager(host(), host());
    EXPECT_EQ(manager.get_boot_logon_user(), 0x00012345u);
    // The first answer deleted the attribute, so the second call finds none. This is a different
    // error from that of a damaged record.
    EXPECT_EQ(thrown([&] { manager.get_boot_logon_user(); }), VXLX_ERROR_NO_BOOT_INFO);
}

// The manager checks size, version and signature before it deletes, so a refused record must still
// be there, byte for byte.
TEST_F(BootLogonUserKernel, ABadRecordIsRefusedAndKept) {
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
        std::size_t length;
        std::uint32_t error;
    };
    // The first three cases spoil one byte each. The last two are about length, and fail on the
    // size when the attribute is read, before the contents are looked at.
    const Case cases[] = {
        {"version 2", VXBI_VERSION_AT, 2, VXBI_RECORD_SIZE, VXLX_ERROR_BAD_BOOT_INFO},
        {"signature", VXBI_SIGNATURE_AT, 'v', VXBI_RECORD_SIZE, VXLX_ERROR_BAD_BOOT_INFO},
        {"signature without its NUL", VXBI_SIGNATURE_AT + 15, 'o', VXBI_RECORD_SIZE,
         VXLX_ERROR_BAD_BOOT_INFO},
        {"one byte short", 0, 0, VXBI_RECORD_SIZE - 1, VXDS_E_ATTR_SIZE},
        {"one byte long", 0, 0, VXBI_RECORD_SIZE + 1, VXDS_E_ATTR_SIZE},
    };
    VXLX_client_manager manager(host(), host());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> record = boot_info(7);
        // Done at full length, before the resize, so that the offset lies within the record in
        // each case.
        record[c.at] = c.value;
        record.resize(c.length, 0);
        edit_machine([&](VXLX_machine_object& machine) {
            machine.write_attribute(VXDS_ATTR_BOOT_INFO, record.data(), DWORD(record.size()));
        });
        EXPECT_EQ(thrown([&] { manager.get_boot_logon_user(); }), c.error);
        edit_machine([&](VXLX_machine_object& machine) {
            // Sized to what was stored, not to the regular record, because the exact read would
            // refuse the two odd lengths otherwise.
            std::vector<std::uint8_t> kept(c.length);
            ASSERT_EQ(machine.read_attribute(VXDS_ATTR_BOOT_INFO, kept.data(),
                                             DWORD(kept.size()), true),
                      c.length);
            EXPECT_EQ(kept, record);
        });
    }
}

TEST_F(MachineAttributeKernel, ThePlainValueAndTheDatastoresErrorWhenMissing) {
    VXLX_client_manager manager(host(), host());
    // Asked before anything is stored: the datastore's own error comes through, not a default
    // value.
    EXPECT_EQ(thrown([&] { manager.get_machine_attribute(); }), VXDS_E_NO_ATTRIBUTE);
    edit_machine([](VXLX_machine_object& machine) {
        // Stored plain because the manager also turns encryption off before it reads this value.
        machine.set_encryption(false);
        machine.set_attribute_u32(VXDS_ATTR_KEY_BACKUP_VALUE, 0x0000A11E);
    });
    EXPECT_EQ(manager.get_machine_attribute(), 0x0000A11Eu);
}

}  // namespace
