// The dump pointers a disk answers and the dump port stand-in writing past
// the device stack.

#include "machine/dump_port.h"

#include <gtest/gtest.h>

#include <cstring>

#include "disk_fixture.h"
#include "nt/image.h"

namespace machine_test {
namespace {

// Asks a disk for its dump pointers through the device stack, then loads the dump port and writes
// through its routines, expecting the disk's fault log to stay empty. The list is global because
// the image notify callback gets no context of its own.
std::vector<std::u16string> loaded;

void note_image(PUNICODE_STRING name, HANDLE, PIMAGE_INFO) {
    // Length counts bytes and the buffer need not end in a null, so the size is halved to get
    // UTF-16 units.
    loaded.emplace_back(name->Buffer, name->Length / 2);
}

TEST_F(DiskFixture, DumpPointersNameTheDiskAndThePortWritesPastTheStack) {
    test_support::DiskImageBuilder builder(4096);
    builder.primary(0x07, 64, 4000);
    machine::DiskSpec spec;
    spec.backing = image("dump.img", builder);
    ASSERT_EQ(bus().attach_disk(spec), STATUS_SUCCESS);
    machine::SimDisk& disk = *bus().disk(0);

    Result pointers = control(top_of(0), IOCTL_SCSI_GET_DUMP_POINTERS, {}, sizeof(DUMP_POINTERS));
    ASSERT_EQ(pointers.status, STATUS_SUCCESS);
    DUMP_POINTERS answer{};
    std::memcpy(&answer, pointers.data.data(), sizeof answer);
    EXPECT_EQ(answer.DeviceObject, disk.device());
    EXPECT_EQ(control(top_of(0), IOCTL_SCSI_GET_DUMP_POINTERS, {}, 16).status, STATUS_BUFFER_TOO_SMALL);

    // Drops earlier names, so that the comparison below sees the port's image alone.
    loaded.clear();
    ASSERT_EQ(PsSetLoadImageNotifyRoutine(note_image), STATUS_SUCCESS);
    DUMP_INITIALIZATION_CONTEXT context{};
    ASSERT_EQ(machine::load_dump_port(kernel(), disk, context), STATUS_SUCCESS);
    EXPECT_EQ(loaded, (std::vector<std::u16string>{u"\\SystemRoot\\System32\\Drivers\\simdisk.sys"}));
    ASSERT_NE(context.OpenRoutine, nullptr);
    ASSERT_NE(context.WritePendingRoutine, nullptr);
    LARGE_INTEGER partition;
    partition.QuadPart = 64 * 512;
    ASSERT_TRUE(context.OpenRoutine(partition));

    std::vector<std::byte> data = pattern(1024, 11);
    PMDL mdl = IoAllocateMdl(data.data(), 1024, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // Requests made before this point may have left entries, which must not count against the dump
    // path.
    disk.faults().clear_log();
    LARGE_INTEGER at;
    // 64 * 512 + 512 is byte 33280, sector 65, where the read at the end looks for the data.
    at.QuadPart = 512;
    EXPECT_EQ(context.WriteRoutine(&at, mdl), STATUS_SUCCESS);
    // 32768 + 100 is not a multiple of 512, so the write must be refused.
    at.QuadPart = 100;
    EXPECT_EQ(context.WriteRoutine(&at, mdl), STATUS_INVALID_PARAMETER);
    IoFreeMdl(mdl);
    context.FinishRoutine();
    EXPECT_TRUE(disk.faults().log().empty()) << "the dump path must not use the device stack";
    EXPECT_EQ(read(top_of(0), 65 * 512, 1024).data, data);
}

}  // namespace
}  // namespace machine_test
