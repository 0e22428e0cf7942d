// ATTRIBS.DAT byte for byte: allocation, splitting, merging and truncation
// against images built record by record, the header checks, damage that
// must leave the file untouched, and the flush that keeps it whole.

#include "datastore/attribute_file.h"
#include "datastore/datastore_test_store.h"
#include "support/secret_residue.h"

#include "vxlx/datastore_errors.h"
#include "win32/file_syscalls_test_hooks.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace datastore_test;

// Drives a real VXLX_attribute_file over an ATTRIBS.DAT in a directory of the test's own and
// judges it by the bytes left on disk, the code thrown or the number of system calls made.
// Expected images are built from record lists, so a wrong header, spare byte or file length shows
// up as a difference. Tests that count system calls swap an entry of the table from
// win32::file_syscalls() and put the old one back, because that table outlives the fixture.
class AttributeFileTest : public ::testing::Test {
protected:
    std::filesystem::path path() const { return machine_.path("ATTRIBS.DAT"); }
    std::u16string wide() const { return machine_.wide("ATTRIBS.DAT"); }

    TempMachine machine_;
};

// Each case starts from a fresh image, makes one change through a writable open and compares the
// whole file. Every allocate first merges free runs and cuts a free tail, so a case's expected
// image shows the effect of both steps.
TEST_F(AttributeFileTest, RecordPlacementIsByteExact) {
    struct Case {
        const char* name;
        std::vector<Rec> before;
        std::function<void(VXLX_attribute_file&)> change;
        std::vector<Rec> after;
    };
    const Bytes a4 = pattern(4, 0x40), a6 = pattern(6, 0x60), a10 = pattern(10, 0xA0);
    // A run of two free records merged: the second header stays in the data.
    Bytes merged(40, 0);
    // The merge rewrites just the first header, giving capacity 8 + 12 + 20 = 40. The second
    // record's old header therefore lies at data bytes 8 to 19: id at 8, capacity at 12, length at
    // 16. Index 12 is the low byte of that little-endian capacity.
    merged[12 - 12 + 8 + 4] = 20;  // {0, 20, 0} at data offset 8
    // The split limit is tested from both sides. Taking 10 bytes from 40 leaves 30, more than 15,
    // so 12 of them become a header and 18 its capacity; taking 10 from 25 leaves exactly 15,
    // which stay as spare capacity. Lengths below 5 need an exact fit, which is why 4 bytes pass
    // over free records of 8 and 40 and go to the end.
    const Case cases[] = {
        {"small length skips a larger free record and appends",
         {free_rec(8), used(9, a4)},
         [&](VXLX_attribute_file& f) { f.allocate(7, a4.data(), 4); },
         {free_rec(8), used(9, a4), used(7, a4)}},
        {"small length takes an exact fit",
         {free_rec(3), used(9, a4), free_rec(4), used(8, a4)},
         [&](VXLX_attribute_file& f) { f.allocate(7, a4.data(), 4); },
         {free_rec(3), used(9, a4), used(7, a4), used(8, a4)}},
        {"6 bytes take capacity 8 and keep the 2 spare bytes",
         {free_rec(8), used(9, a4)},
         [&](VXLX_attribute_file& f) { f.allocate(7, a6.data(), 6); },
         {used(7, a6, 8), used(9, a4)}},
        {"10 bytes split a free 40 into 10 and 18",
         {free_rec(40), used(9, a4)},
         [&](VXLX_attribute_file& f) { f.allocate(7, a10.data(), 10); },
         {used(7, a10), free_rec(18), used(9, a4)}},
        {"15 spare bytes stay with the record",
         {free_rec(25), used(9, a4)},
         [&](VXLX_attribute_file& f) { f.allocate(7, a10.data(), 10); },
         {used(7, a10, 25), used(9, a4)}},
        {"two free records before a used one merge into sum + 12",
         {free_rec(8), free_rec(20), used(9, a4)},
         [&](VXLX_attribute_file& f) { f.allocate(7, a4.data(), 4); },
         {{0, 40, 0, merged}, used(9, a4), used(7, a4)}},
        {"a free tail is cut before appending",
         {used(9, a4), free_rec(8), free_rec(4)},
         [&](VXLX_attribute_file& f) { f.allocate(7, a4.data(), 4); },
         {used(9, a4), used(7, a4)}},
        {"null data allocates zeros",
         {used(9, a4)},
         [&](VXLX_attribute_file& f) { f.allocate(7, nullptr, 6); },
         {used(9, a4), used(7, Bytes(6, 0))}},
        {"a shorter update zeroes the rest of the capacity",
         {used(7, a10), used(9, a4)},
         [&](VXLX_attribute_file& f) {
             // update works on the current record and throws when there is none, so the find has
             // to come first. A failed ASSERT here leaves just the lambda; the image comparison
             // still runs.
             ASSERT_TRUE(f.find_first(7, 0));
             f.update(a4.data(), 4);
         },
         {used(7, a4, 10), used(9, a4)}},
        {"an update past the capacity moves the record",
         {used(7, a4), used(9, a4)},
         [&](VXLX_attribute_file& f) {
             ASSERT_TRUE(f.find_first(7, 0));
             // Ten bytes exceed the capacity of 4, so the record is freed and zeroed before a new
             // one is allocated. The freed 4 bytes are too small for the new data and are not at
             // the tail, so they remain as a free record and the new one is appended.
             f.update(a10.data(), 10);
         },
         {free_rec(4), used(9, a4), used(7, a10)}},
        {"freeing zeroes the data",
         {used(7, a10), used(9, a4)},
         [&](VXLX_attribute_file& f) {
             ASSERT_TRUE(f.find_first(7, 0));
             // Freeing does not merge or truncate by itself; that waits for the next allocation.
             // The header keeps capacity 10 while id and length become 0.
             f.free_record();
         },
         {free_rec(10), used(9, a4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(path(), attribs_image(c.before));
        {
            // The inner scope closes the file, with its flush, before the bytes are compared.
            VXLX_attribute_file file;
            file.open(wide().c_str(), false);
            c.change(file);
        }
        EXPECT_EQ(file_bytes(path()), attribs_image(c.after));
    }
}

TEST_F(AttributeFileTest, FindMatchesByIdRangeOrAll) {
    write_bytes(path(), attribs_image({used(5, pattern(4)), free_rec(8), used(0x30, pattern(2)),
                                       used(0x20, pattern(3))}));
    VXLX_attribute_file file;
    file.open(wide().c_str(), true);

    std::vector<DWORD> all;
    // The wildcard also returns the free record, as id 0, and the order is that of the file, not
    // of the ids.
    for (bool found = file.find_first(VXDS_ANY_RECORD, 0); found;
         found = file.find_next(VXDS_ANY_RECORD, 0)) {
        all.push_back(file.get_id());
    }
    EXPECT_EQ(all, (std::vector<DWORD>{5, 0, 0x30, 0x20}));

    // With a nonzero upper bound both ends are inclusive: 5, 0 and 0x30 fall outside 0x10..0x2F,
    // so the walk goes on to the last record.
    ASSERT_TRUE(file.find_first(0x10, 0x2F));
    EXPECT_EQ(file.get_id(), 0x20u);
    // An upper bound of 0 asks for equality, so id 0 here means the free record and not a range.
    ASSERT_TRUE(file.find_first(0, 0));
    EXPECT_EQ(file.get_capacity(), 8u);
    EXPECT_FALSE(file.find_first(6, 0));
    ASSERT_TRUE(file.find_first(0x30, 0));
    Bytes two(8, 0xEE);
    // The count is min(8, 2) = 2, and the buffer past it must stay untouched, which the 0xEE
    // filler shows.
    EXPECT_EQ(file.read(two.data(), 8), 2u);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + 2), pattern(2));
    EXPECT_EQ(two[2], 0xEE);
}

TEST_F(AttributeFileTest, HeaderChecks) {
    struct Case {
        const char* name;
        Bytes image;
        std::uint32_t code;
    };
    Bytes foreign = header_bytes();
    // Copied before the signature is altered, so this image fails for its length alone: 10 bytes
    // end just before the version field at offset 10.
    const Bytes short_header(foreign.begin(), foreign.begin() + 10);
    foreign[2] = 'X';
    const Case cases[] = {
        {"header size 11", header_bytes(11), VXDS_E_ATTR_FILE_HEADER},
        {"header size 16 opens", header_bytes(16), 0},
        {"version 0x01FF opens", header_bytes(12, 0x01FF), 0},
        {"version 0x0200", header_bytes(12, 0x0200), VXDS_E_ATTR_FILE_VERSION},
        {"foreign signature", foreign, VXDS_E_ATTR_FILE_HEADER},
        {"short header", short_header, VXDS_E_ATTR_FILE_HEADER},
    };
    for (const Case& c : cases) {
        // Both modes are tried because a read-only open takes the file into memory while a
        // writable one works on the disk; the header rules must be the same for both.
        for (const bool read_only : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (read_only ? ", read-only" : ", writable"));
            write_bytes(path(), c.image);
            VXLX_attribute_file file;
            EXPECT_EQ(code_of([&] { file.open(wide().c_str(), read_only); }), c.code);
            EXPECT_EQ(file.is_open(), c.code == 0);
            // Opening must not write, whether the header is accepted or refused, even in writable
            // mode.
            EXPECT_EQ(file_bytes(path()), c.image);
        }
    }
    VXLX_attribute_file closed;
    EXPECT_EQ(code_of([&] { closed.find_first(1, 0); }), VXDS_E_ATTR_FILE_CLOSED);
    EXPECT_EQ(code_of([&] { closed.open(machine_.wide("missing.dat").c_str(), true); }),
              VXDS_E_ATTR_FILE_OPEN);
}

// A damaged capacity must neither wrap the walk nor let a merge or a
// truncation rewrite a file that holds keys.
TEST_F(AttributeFileTest, DamagedRecordsChangeNothing) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
    };
    Rec wrapping = free_rec(0);
    // In 32 bits 12 + 0xFFFFFFF4 is 0, so next() would give the record's own offset and the walk
    // would stand still. The 64-bit sum lies far past the end of the file and is caught as damage.
    wrapping.capacity = 0xFFFFFFF4;  // offset + 12 + capacity wraps in 32 bits
    Rec past_end = used(3, pattern(4));
    past_end.capacity = 100;
    Rec too_long = used(3, pattern(4));
    too_long.length = 5;
    // The damage is always in the last record, behind free records that a merge would join or cut.
    // Code that wrote while it walked would already have changed the file by the time it met the
    // bad record.
    const Case cases[] = {
        {"capacity 0xFFFFFFF4", {used(9, pattern(4)), free_rec(8), wrapping}},
        {"record past the end", {free_rec(8), free_rec(8), used(9, pattern(4)), past_end}},
        {"length above capacity", {free_rec(8), free_rec(8), used(9, pattern(4)), too_long}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = attribs_image(c.records);
        write_bytes(path(), image);
        VXLX_attribute_file file;
        file.open(wide().c_str(), false);
        EXPECT_EQ(code_of([&] { file.allocate(7, pattern(4).data(), 4); }), VXDS_E_ATTR_FILE_READ);
        // No record has id 7, so the search cannot stop early and has to reach the damaged one.
        EXPECT_EQ(code_of([&] { file.find_first(7, 0); }), VXDS_E_ATTR_FILE_READ);
        file.close();
        EXPECT_EQ(file_bytes(path()), image);
    }
    // A partial record header at the end is damage too.
    Bytes cut = attribs_image({used(9, pattern(4))});
    // Five bytes are fewer than the 12 of a record header. The open still succeeds, since records
    // are checked by the walk and not at the open.
    cut.resize(cut.size() + 5, 0);
    write_bytes(path(), cut);
    VXLX_attribute_file file;
    file.open(wide().c_str(), true);
    EXPECT_EQ(code_of([&] { file.find_first(7, 0); }), VXDS_E_ATTR_FILE_READ);
}

int pread_calls = 0;
// The table holds plain function pointers, which cannot carry state, so the counter and the saved
// real call are globals.
ssize_t (*real_pread)(int, void*, size_t, off_t) = nullptr;
ssize_t counting_pread(int fd, void* buffer, size_t size, off_t offset) {
    ++pread_calls;
    return real_pread(fd, buffer, size, offset);
}

// A reader takes the whole file in one read and walks it in memory: every
// record walk of a status request was a read of the disk each.
TEST_F(AttributeFileTest, load_AReadOnlyOpenReadsTheFileOnce) {
    write_bytes(path(), attribs_image({used(5, pattern(4)), free_rec(8), used(0x30, pattern(2)),
                                       used(0x20, pattern(300))}));
    win32::FileSyscalls& calls = win32::file_syscalls();
    real_pread = calls.pread;
    calls.pread = counting_pread;
    pread_calls = 0;
    Bytes data(300, 0);
    {
        VXLX_attribute_file file;
        file.open(wide().c_str(), true);
        // Id 7 is absent and forces a walk to the end, and 0x20 is asked for twice, so repeated
        // and failed searches must also cost no further read.
        for (const DWORD id : {0x20u, 5u, 0x30u, 7u, 0x20u}) {
            if (file.find_first(id, 0)) file.read(data.data(), DWORD(data.size()));
        }
    }
    const int reader = pread_calls;
    pread_calls = 0;
    {
        VXLX_attribute_file file;
        file.open(wide().c_str(), false);
        ASSERT_TRUE(file.find_first(0x20, 0));
        file.read(data.data(), DWORD(data.size()));
    }
    const int writer = pread_calls;
    calls.pread = real_pread;
    EXPECT_EQ(reader, 1);
    EXPECT_GT(writer, 1) << "a writer reads the disk as it walks";
    EXPECT_EQ(data, pattern(300));

    // A failed read at the open: the file is not open, and not changed.
    const Bytes image = file_bytes(path());
    // The first read of a read-only open is the one that loads the whole file. Its failure is
    // reported as a read error, not an open error, and the handle must not stay open.
    win32::FailNthCall fail(win32::FileFault::read, 1, EIO);
    VXLX_attribute_file file;
    EXPECT_EQ(code_of([&] { file.open(wide().c_str(), true); }), VXDS_E_ATTR_FILE_READ);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file_bytes(path()), image);
}

// A reader's whole-file copy holds whatever the records hold (a wrapped
// key, say): it is wiped before it goes back to the heap.
TEST_F(AttributeFileTest, residue_a_readers_copy_of_the_file_leaves_no_copy_behind) {
    if (!SecretResidue::available()) GTEST_SKIP() << "no residue hook in this build";
    const Bytes secret = pattern(32, 0x5A);
    write_bytes(path(), attribs_image({used(5, pattern(4)), used(9, secret)}));
    SecretResidue residue;
    residue.plant("record data", secret);
    {
        VXLX_attribute_file file;
        file.open(wide().c_str(), true);
        // Only record 5 is looked up, so the secret in record 9 gets into the reader's memory just
        // through the whole-file copy made at the open. The hits are counted after the scope ends,
        // when that copy has been released.
        ASSERT_TRUE(file.find_first(5, 0));
    }
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}

int fsync_calls = 0;
// Unlike counting_pread this does not forward to the real call: it reports success, since only the
// number of flushes matters here.
int counting_fsync(int) {
    ++fsync_calls;
    return 0;
}

// Records are rewritten in place; the file is flushed when it is made and
// when a writer lets it go, so a crash cannot leave it torn for long.
TEST_F(AttributeFileTest, CreateAndWritableCloseFlush) {
    win32::FileSyscalls& calls = win32::file_syscalls();
    const auto saved = calls.fsync;
    calls.fsync = counting_fsync;
    fsync_calls = 0;
    {
        VXLX_attribute_file file;
        file.create(wide().c_str());
        EXPECT_EQ(fsync_calls, 1);
        file.allocate(7, pattern(4).data(), 4);
    }
    // Creation accounts for the first flush; the allocation and the close together add just one
    // more, so records are not flushed one by one.
    EXPECT_EQ(fsync_calls, 2);
    {
        VXLX_attribute_file reader;
        reader.open(wide().c_str(), true);
    }
    // A read-only file has nothing to flush, so the count stays at 2.
    EXPECT_EQ(fsync_calls, 2);
    calls.fsync = saved;
    EXPECT_EQ(file_bytes(path()), attribs_image({used(7, pattern(4))}));
}

// The first write of create is the file header. When it fails the new file has to be removed,
// because a leftover without a full header would make later opens fail with
// VXDS_E_ATTR_FILE_HEADER.
TEST_F(AttributeFileTest, AFailedHeaderWriteLeavesNoFile) {
    win32::FailNthCall fail(win32::FileFault::write, 1, ENOSPC);
    VXLX_attribute_file file;
    EXPECT_EQ(code_of([&] { file.create(wide().c_str()); }), VXDS_E_ATTR_FILE_WRITE);
    EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
