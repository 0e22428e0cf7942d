// The drive list, the recovery partition search and the service-only
// operations over scripted partitions and the recording seams: which
// partitions count and with which flags, the caps, and that a process
// without local access gets the service's answers unchanged.

#include "manager/client_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/call_outcome.h"
#include "support/client_manager_fakes.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vxlx/pipe_records.h"
#include "win32/identity_test_hooks.h"

namespace {

// Checks the drive list, the recovery search and the remote paths without a driver. Partitions and
// sector contents are scripted in the fakes, which also record the calls made through the seams,
// so a test can check both the answer and the way it was reached. The local tests build their
// manager after scripting the disks. The remote ones run under this user identity, which leaves
// the manager without local access, and expect a single pipe request per call or a refusal.
const win32::Identity kUser{1000, 1000, {}, 0};

// Disk 1 of the machine is removable, so R: is a removable drive.
const char kMachine[] =
    "[disk.0]\n[disk.1]\nRemovable = yes\n"
    "[letter.F]\nDisk = 0\n[letter.R]\nDisk = 1\n";

// The defaults describe a partition that passes the filter and gets no flags, so a case names only
// what it changes. Designated initialisers must follow the order of these fields.
struct Partition {
    BYTE letter = 'F';
    std::uint64_t first = 63, count = 1000;
    DWORD recognised = 1, boot = 0;
    BYTE bus = 3;
};

VXDRV_partition_entry entry(DWORD number, const Partition& p) {
    VXDRV_partition_entry e;
    e.number = number;
    e.drive_letter = p.letter;
    e.first = p.first;
    e.count = p.count;
    e.recognised = p.recognised;
    e.boot_indicator = p.boot;
    e.bus = p.bus;
    return e;
}

// The text is copied without its terminator and must fit between the offset and the end of the
// sector.
std::array<std::uint8_t, 512> sector_with(const char* text, std::size_t at) {
    std::array<std::uint8_t, 512> sector{};
    std::memcpy(sector.data() + at, text, std::strlen(text));
    return sector;
}

class ClientManagerDrives : public ::testing::Test {
protected:
    // Must stay ahead of the host, whose folder is taken from this machine.
    TempMachine machine_{kMachine};
    HostDouble host_{machine_.wide("inst")};
    ClientManagerFakes fakes_;
};

using DriveList = ClientManagerDrives;

TEST_F(DriveList, TheFilterAndTheFlags) {
    struct Case {
        const char* name;
        Partition partition;
        bool listed;
        BYTE flags;
    };
    // The first four cases zero one field each. The USB case keeps letter F on a fixed disk, so
    // only the bus can set the flag; the R: case has an ordinary bus, so only the drive type can.
    const Case cases[] = {
        {"no letter", {.letter = 0}, false, 0},
        {"start 0", {.first = 0}, false, 0},
        {"count 0", {.count = 0}, false, 0},
        {"unrecognised", {.recognised = 0}, false, 0},
        {"fixed drive on SCSI", {}, true, 0},
        {"boot indicator", {.boot = 0x80}, true, VXLX_DRIVE_BOOT},
        {"USB", {.bus = 4}, true, VXLX_DRIVE_REMOVABLE},
        {"IEEE 1394", {.bus = 5}, true, VXLX_DRIVE_REMOVABLE},
        {"PCMCIA", {.bus = 9}, true, VXLX_DRIVE_REMOVABLE},
        {"removable drive type", {.letter = 'R', .bus = 1}, true, VXLX_DRIVE_REMOVABLE},
        {"active on USB", {.boot = 1, .bus = 4}, true, VXLX_DRIVE_BOOT | VXLX_DRIVE_REMOVABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Disk 7 and partition 3 differ from their positions in the script, so a loop index or
        // swapped fields in the answer would show.
        fakes_.disks = {{7, {entry(3, c.partition)}, {}}};
        VXLX_client_manager manager(host_, host_, fakes_);
        ASSERT_TRUE(manager.has_local_access());
        VXLX_drive_list list;
        // Filler in place of zeros, so that the check at the end of the loop can tell whether the
        // manager cleared the record.
        std::memset(&list, 0xEE, sizeof list);
        manager.get_drive_list(list);
        ASSERT_EQ(list.count, c.listed ? 1u : 0u);
        const VXLX_drive_list_entry& first = list.entries[0];
        if (c.listed) {
            EXPECT_EQ(first.drive_letter, c.partition.letter);
            EXPECT_EQ(DWORD(first.disk), 7u);
            EXPECT_EQ(DWORD(first.partition), 3u);
            EXPECT_EQ(first.flags, c.flags);
        }
        // The record is cleared before it is filled.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&list.entries[list.count]);
        // What follows the listed entries: the whole array when nothing was listed, one entry less
        // otherwise.
        const std::size_t rest = sizeof list.entries - list.count * sizeof(VXLX_drive_list_entry);
        EXPECT_EQ(std::count(bytes, bytes + rest, 0), std::ptrdiff_t(rest));
    }
}

TEST_F(DriveList, DriverOrderThirtyPerDiskAndAtMost256) {
    // Disk 9 comes first from the driver and offers 35 partitions; only 30
    // are read. Then nine disks of 30 more: 300 lettered partitions in all.
    fakes_.disks.push_back({9, {}, {}});
    // Partition numbers start at 0, so the five that must be dropped are 30 to 34.
    for (DWORD p = 0; p < 35; ++p) fakes_.disks[0].partitions.push_back(entry(p, {}));
    for (DWORD d = 0; d < 9; ++d) {
        fakes_.disks.push_back({d, {}, {}});
        for (DWORD p = 0; p < 30; ++p) fakes_.disks.back().partitions.push_back(entry(p, {}));
    }
    VXLX_client_manager manager(host_, host_, fakes_);
    VXLX_drive_list list{};
    manager.get_drive_list(list);
    // 30 entries come from disk 9 and the other 226 from the disks after it; the remaining 44
    // partitions find no room.
    ASSERT_EQ(list.count, 256u);
    // Disk 9 before disk 0 shows that the list is not sorted by disk number.
    EXPECT_EQ(DWORD(list.entries[0].disk), 9u);
    EXPECT_EQ(DWORD(list.entries[29].partition), 29u);
    // Entry 30 already belongs to the next disk, which proves that partition 30 of disk 9 was left
    // out.
    EXPECT_EQ(DWORD(list.entries[30].disk), 0u);
    EXPECT_EQ(DWORD(list.entries[30].partition), 0u);
    // Entry 255 is the 226th of the nine disks: disk 7, partition 15.
    EXPECT_EQ(DWORD(list.entries[255].disk), 7u);
    EXPECT_EQ(DWORD(list.entries[255].partition), 15u);
    // The partitions come from another seam, yet a local listing must have the disk manager made
    // as well.
    EXPECT_TRUE(fakes_.called("make.disk_manager"));
}

using RecoveryPartition = ClientManagerDrives;

TEST_F(RecoveryPartition, TheLabelAtEitherPlaceOnASupportedBus) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t at;
        BYTE bus;
        BYTE found;
    };
    // Each place is tried on a bus that counts and on one that does not. The right text at offset
    // 43 and a text wrong in its last letter must both be passed over.
    const Case cases[] = {
        {"FAT16 place", "RECOVERY", 3, 1, 'G'},
        {"FAT32 place", "RECOVERY", 496, 1, 'G'},
        {"elsewhere", "RECOVERY", 43, 1, 0},
        {"another label", "RECOVERX", 3, 1, 0},
        {"USB", "RECOVERY", 3, 4, 0},
        {"IEEE 1394", "RECOVERY", 496, 5, 0},
        {"PCMCIA", "RECOVERY", 496, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // F: starts at sector 0 and so fails the filter, which leaves G: as the one candidate.
        fakes_.disks = {{2, {entry(0, {.letter = 'F', .first = 0}),
                             entry(1, {.letter = 'G', .first = 4096, .bus = c.bus})},
                         {{4096, sector_with(c.text, c.at)}}}};
        // The fakes outlive the cases, so reads noted in an earlier case would be counted again.
        fakes_.sectors_read.clear();
        VXLX_client_manager manager(host_, host_, fakes_);
        // The 7 must be gone afterwards in every case, found or not.
        DWORD factory = 7;
        EXPECT_EQ(manager.get_recovery_partition(&factory), c.found);
        EXPECT_EQ(factory, 0u);
        // Only the first sector of a candidate partition is read.
        const std::vector<std::pair<DWORD, std::uint64_t>> expected =
            c.bus == 1 ? std::vector<std::pair<DWORD, std::uint64_t>>{{2, 4096}}
                       : std::vector<std::pair<DWORD, std::uint64_t>>{};
        // On bus 1 the sector is read once, whether or not the label matches. On the other buses
        // the partition is dropped before any read.
        EXPECT_EQ(fakes_.sectors_read, expected);
    }
}

TEST_F(RecoveryPartition, TheFirstMatchWinsAndADriverErrorPassesThrough) {
    // Both disks carry the label, at different places, so the answer depends on the driver's order
    // alone.
    fakes_.disks = {{0, {entry(0, {.letter = 'C', .first = 63})}, {{63, sector_with("RECOVERY", 496)}}},
                    {1, {entry(0, {.letter = 'D', .first = 63})}, {{63, sector_with("RECOVERY", 3)}}}};
    VXLX_client_manager manager(host_, host_, fakes_);
    EXPECT_EQ(manager.get_recovery_partition(), 'C');
    // One read means that the search stopped at C: and never looked at D:.
    EXPECT_EQ(fakes_.count("partitions.read_sector"), 1u);
    const auto traces = host_.traces();
    EXPECT_NE(std::find_if(traces.begin(), traces.end(),
                           [](const std::string& line) {
                               return line.find("Recovery partition = C") != std::string::npos;
                           }),
              traces.end());

    fakes_.fail("partitions.read_sector", 0xE0020007);
    // The driver's code must arrive unchanged; an answer of 0 would pass for a machine without a
    // recovery partition.
    EXPECT_EQ(thrown([&] { manager.get_recovery_partition(); }), 0xE0020007u);
}

// ---- without local access

class ClientManagerRemote : public ClientManagerDrives {
protected:
    // Declared before the manager, so the identity is in force while the manager is constructed
    // and until it is destroyed.
    win32::ScopedProcessIdentity user_{kUser};
    VXLX_client_manager manager_{host_, host_, fakes_};

    // Confirms the premise of these tests, then forgets the calls made so far, so that each test
    // sees just its own.
    void SetUp() override {
        ASSERT_FALSE(manager_.has_local_access());
        fakes_.calls.clear();
    }
};

using DriveListRemote = ClientManagerRemote;
using CryptLettersRemote = ClientManagerRemote;
using MachineAttributeRemote = ClientManagerRemote;
using RecoveryPartitionRemote = ClientManagerRemote;
using BootLogonUserRemote = ClientManagerRemote;

TEST_F(DriveListRemote, TheServiceAnswersUnchanged) {
    fakes_.pipe.drive_list = {{'C', 0, 1, VXLX_DRIVE_BOOT}, {'K', 4, 2, 0x7F}};
    VXLX_drive_list list{};
    manager_.get_drive_list(list);
    // The pipe request is the only call, so neither a disk manager nor a partition source was made
    // on this side.
    EXPECT_EQ(fakes_.seam_calls(), std::vector<std::string>{"pipe.get_drive_list"});
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.entries[1].drive_letter, 'K');
    EXPECT_EQ(DWORD(list.entries[1].disk), 4u);
    EXPECT_EQ(DWORD(list.entries[1].partition), 2u);
    // The flags are the service's own; nothing here works them out again from a bus or a drive
    // type.
    EXPECT_EQ(list.entries[1].flags, 0x7F);
}

TEST_F(CryptLettersRemote, TheServiceAnswersUnchanged) {
    // Three entries are scripted but the table below has room for two, so the third must not be
    // delivered.
    fakes_.pipe.crypt_letters = {{'C', 2}, {'E', 1}, {'F', 77}};
    std::array<VXLX_crypt_letter, 2> table{};
    manager_.get_crypt_letters(table.data(), DWORD(table.size()));
    EXPECT_EQ(fakes_.seam_calls(), std::vector<std::string>{"pipe.get_crypt_letters"});
    EXPECT_EQ(table[0].drive_letter, 'C');
    EXPECT_EQ(DWORD(table[0].crypt_mode), 2u);
    EXPECT_EQ(table[1].drive_letter, 'E');
    EXPECT_EQ(DWORD(table[1].crypt_mode), 1u);
}

TEST_F(MachineAttributeRemote, TheServiceAnswersUnchanged) {
    fakes_.pipe.machine_attribute = 0xA5A55A5A;
    EXPECT_EQ(manager_.get_machine_attribute(), 0xA5A55A5Au);
    // One request and nothing else: the machine object is not opened on this side.
    EXPECT_EQ(fakes_.seam_calls(), std::vector<std::string>{"pipe.get_machine_attribute"});
}

TEST_F(RecoveryPartitionRemote, TheServiceAnswersUnchanged) {
    fakes_.pipe.recovery_letter = 'Q';
    fakes_.pipe.recovery_factory_image = 1;
    // Starts at 0, so the 1 expected below can only have come from the service.
    DWORD factory = 0;
    EXPECT_EQ(manager_.get_recovery_partition(&factory), 'Q');
    EXPECT_EQ(factory, 1u);
    // The pointer may be left out remotely too. The second request in the list below shows that
    // the first answer is not kept.
    EXPECT_EQ(manager_.get_recovery_partition(), 'Q');
    EXPECT_EQ(fakes_.seam_calls(),
              (std::vector<std::string>{"pipe.get_recovery_partition",
                                        "pipe.get_recovery_partition"}));
}

TEST_F(BootLogonUserRemote, RefusedWithNothingSent) {
    EXPECT_EQ(thrown([&] { manager_.get_boot_logon_user(); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    // The access check comes first in the call, so it throws before a pipe client is made.
    EXPECT_TRUE(fakes_.calls.empty());
}

}  // namespace
