// The store: the 82-byte marker file, the checks on opening it, the share
// modes that keep a writer exclusive, and removal of the whole tree.

#include "datastore/datastore_test_store.h"

#include "vxlx/datastore_errors.h"
#include "win32/file_syscalls_test_hooks.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace datastore_test;

// The signature takes 16 bytes with its NUL. The version 0x0100 follows, low byte first, and zeros
// fill the rest up to 82.
const Bytes golden_marker = [] {
    Bytes out{'V', 'a', 'u', 'l', 't', 'r', 'i', 'x', 'D', 'a', 't', 'a', 'S', 't', 'r', 0, 0x00, 0x01};
    out.resize(82, 0);
    return out;
}();

TEST(Datastore, CreateWritesTheGoldenMarkerAndOpensReadOnly) {
    TempMachine machine;
    HostDouble host;
    VXLX_datastore store(host);
    const std::u16string folder = machine.wide("new/store");
    // Only the parent is made here; create() has to add the last level itself.
    std::filesystem::create_directories(machine.path("new"));

    store.create(folder.c_str());

    EXPECT_EQ(file_bytes(machine.path("new/store/DATASTORE.DAT")), golden_marker);
    EXPECT_TRUE(store.is_open());
    EXPECT_FALSE(store.is_writable());
    EXPECT_EQ(std::u16string(store.get_path()), folder);
    // The second create closes the store, then finds the marker and refuses before writing, so the
    // bytes stay as they were.
    EXPECT_EQ(code_of([&] { store.create(folder.c_str()); }), VXDS_E_STORE_EXISTS);
    EXPECT_EQ(file_bytes(machine.path("new/store/DATASTORE.DAT")), golden_marker);
}

TEST(Datastore, AFailedMarkerWriteLeavesNoMarker) {
    TempMachine machine;
    HostDouble host;
    VXLX_datastore store(host);
    {
        // The first write after this point is the marker's, so the file has been created but not
        // filled when the failure strikes.
        win32::FailNthCall fail(win32::FileFault::write, 1, ENOSPC);
        EXPECT_EQ(code_of([&] { store.create(machine.wide("store").c_str()); }), VXDS_E_STORE_CREATE);
    }
    EXPECT_FALSE(store.is_open());
    EXPECT_FALSE(std::filesystem::exists(machine.path("store/DATASTORE.DAT")));
    // The parent folders do not exist, and create() makes one level only.
    EXPECT_EQ(code_of([&] { store.create(machine.wide("no/such/store").c_str()); }),
              VXDS_E_STORE_FOLDER);
}

TEST(Datastore, OpenChecksTheMarker) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
        std::size_t size;
        std::uint32_t code;
    };
    // Each case patches one byte of the golden marker, then cuts it to size. A code of 0 means
    // that open() must succeed.
    const Case cases[] = {
        {"golden", 0, 'V', 82, 0},
        {"version low byte is free", 16, 0x05, 82, 0},
        {"version high byte 2", 17, 0x02, 82, VXDS_E_STORE_VERSION},
        {"foreign signature", 3, 'X', 82, VXDS_E_STORE_SIGNATURE},
        {"signature without its NUL", 15, 'r', 82, VXDS_E_STORE_SIGNATURE},
        {"short file", 0, 'V', 81, VXDS_E_STORE_OPEN},
        {"empty file", 0, 'V', 0, VXDS_E_STORE_OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempMachine machine;
        HostDouble host;
        VXLX_datastore store(host);
        Bytes marker = golden_marker;
        // Patched before the resize, because in the empty case offset 0 would no longer exist
        // afterwards.
        marker[c.offset] = c.value;
        marker.resize(c.size);
        write_bytes(machine.path("store/DATASTORE.DAT"), marker);

        EXPECT_EQ(code_of([&] { store.open(machine.wide("store").c_str(), false); }), c.code);
        EXPECT_EQ(store.is_open(), c.code == 0);
        // Opening must not change the marker, whether it is accepted or refused.
        EXPECT_EQ(file_bytes(machine.path("store/DATASTORE.DAT")), marker);
    }
}

TEST(Datastore, AWriterExcludesEveryOtherOpener) {
    StoreFixture fixture;  // open writable
    VXLX_datastore other(fixture.host());
    // Even a reader is refused, since the writer's handle shares nothing.
    EXPECT_EQ(code_of([&] { other.open(fixture.folder().c_str(), false); }), VXDS_E_STORE_OPEN);

    // Opening the same store again first releases its write hold, so one object can change from
    // writing to reading.
    fixture.store().open(fixture.folder().c_str(), false);
    VXLX_datastore reader(fixture.host());
    EXPECT_EQ(code_of([&] { reader.open(fixture.folder().c_str(), false); }), 0u);
    // A writer asks for sole use and is refused while readers hold the marker.
    EXPECT_EQ(code_of([&] { other.open(fixture.folder().c_str(), true); }), VXDS_E_STORE_OPEN);
}

TEST(Datastore, RemoveNeedsAWritableStoreAndTakesTheWholeTree) {
    StoreFixture fixture;
    // Written straight to disk, without an object, so remove() has to take whatever lies in the
    // tree.
    write_bytes(fixture.path("00000002/00000001/ATTRIBS.DAT"), pattern(3000));
    write_bytes(fixture.path("00000002/00000001/NAME.DAT"), pattern(10));

    VXLX_datastore closed(fixture.host());
    // A store that was never opened reports not open, as that test comes before the one for write
    // access.
    EXPECT_EQ(code_of([&] { closed.remove(); }), VXDS_E_STORE_NOT_OPEN);
    EXPECT_EQ(code_of([&] { closed.get_path(); }), VXDS_E_STORE_NOT_OPEN);
    // A read-only open refuses removal, and the check after it shows that nothing was deleted.
    fixture.store().open(fixture.folder().c_str(), false);
    EXPECT_EQ(code_of([&] { fixture.store().remove(); }), VXDS_E_STORE_READ_ONLY);
    EXPECT_TRUE(std::filesystem::exists(fixture.path("00000002/00000001/NAME.DAT")));

    fixture.store().open(fixture.folder().c_str(), true);
    fixture.store().remove();
    EXPECT_FALSE(fixture.store().is_open());
    // The empty relative path is the store folder itself, so the folder must be gone too and not
    // only its contents.
    EXPECT_FALSE(std::filesystem::exists(fixture.path("")));
}

TEST(Datastore, WipeFileZeroesTheBytesBeforeDeleting) {
    StoreFixture fixture;
    write_bytes(fixture.path("secret.bin"), pattern(2500, 9));
    // Keep the inode reachable to see what the wipe left in it.
    std::filesystem::create_hard_link(fixture.path("secret.bin"), fixture.path("../witness.bin"));

    EXPECT_TRUE(fixture.store().wipe_file(fixture.wide("secret.bin").c_str()));

    EXPECT_FALSE(std::filesystem::exists(fixture.path("secret.bin")));
    // The length is still 2500 and every byte is zero: the content was overwritten in place before
    // the name was removed.
    EXPECT_EQ(file_bytes(fixture.path("../witness.bin")), Bytes(2500, 0));
    // The file is gone by now, and wiping an absent file returns false.
    EXPECT_FALSE(fixture.store().wipe_file(fixture.wide("secret.bin").c_str()));
}

// Checks that the file and folder tests each reject the other kind, and that exists() takes a
// store folder and looks for the marker inside it.
TEST(Datastore, FolderAndFileTests) {
    StoreFixture fixture;
    VXLX_datastore& store = fixture.store();
    EXPECT_TRUE(store.exists(fixture.folder().c_str()));
    EXPECT_TRUE(store.file_exists(fixture.wide("DATASTORE.DAT").c_str()));
    EXPECT_FALSE(store.folder_exists(fixture.wide("DATASTORE.DAT").c_str()));
    EXPECT_TRUE(store.folder_exists(fixture.folder().c_str()));
    EXPECT_FALSE(store.file_exists(fixture.folder().c_str()));
    EXPECT_FALSE(store.exists(fixture.wide("nowhere").c_str()));
}

}  // namespace
