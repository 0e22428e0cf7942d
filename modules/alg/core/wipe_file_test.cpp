// The wipe: how much is written, in which patterns, and what happens when
// the file cannot be opened or a write fails.

#include "core/wipe_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/alg_test_hooks.h"
#include "core/temp_folder.h"
#include "win32/file_syscalls_test_hooks.h"

namespace vxalg {
namespace {

// The tests swap the pwrite entry of the shared syscall table for a recorder that notes each
// write's offset, size and outer bytes, then passes it on to the real call, so the file on disk is
// still overwritten. The list of writes is static: it outlives a recorder and is emptied when the
// next one is built. The checks then walk that list in the order the wipe wrote it.
struct Write {
    off_t offset;
    std::size_t size;
    std::uint8_t first, last;
};

// Records every positioned write the file layer makes while alive.
class WriteRecorder {
public:
    WriteRecorder() : saved_(win32::file_syscalls()) {
        writes().clear();
        // Saved before the entry is replaced, because record forwards through this pointer. The
        // table holds plain function pointers, so record cannot reach the object and finds both
        // the pointer and the list in statics.
        real_pwrite() = saved_.pwrite;
        win32::file_syscalls().pwrite = record;
    }
    ~WriteRecorder() { win32::file_syscalls() = saved_; }
    static std::vector<Write>& writes() {
        static std::vector<Write> all;
        return all;
    }

private:
    using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
    static PwriteFn& real_pwrite() {
        static PwriteFn fn = nullptr;
        return fn;
    }
    static ssize_t record(int fd, const void* buffer, size_t size, off_t offset) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        // A write of zero bytes has no first or last byte to read, so both are noted as 0.
        writes().push_back({offset, size, size ? bytes[0] : std::uint8_t(0),
                            size ? bytes[size - 1] : std::uint8_t(0)});
        return real_pwrite()(fd, buffer, size, offset);
    }
    win32::FileSyscalls saved_;
};

TEST(WipeFile, WritesEverySectorOfTheFilePlusOneFiveTimes) {
    struct Case {
        const char* name;
        std::size_t file_bytes;
        DWORD sector;
        std::vector<std::pair<off_t, std::size_t>> chunks;  // offset, bytes
    };
    // The sector count is bytes / sector, rounded down, plus one. 512 bytes give 1 + 1 sectors, or
    // 1024 bytes; 19384 bytes give 37 + 1, or 19456, split into 16384 and 3072.
    const Case cases[] = {
        {"100 bytes", 100, 512, {{0, 512}}},
        {"512 bytes", 512, 512, {{0, 1024}}},
        {"empty", 0, 512, {{0, 512}}},
        {"past one 32-sector chunk", 16384 + 3000, 512, {{0, 16384}, {16384, 3072}}},
        {"4 KiB sectors", 100, 4096, {{0, 4096}}},
    };
    const std::uint8_t fixed[] = {0xFF, 0x55, 0xAA};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        folder.write("key.bin", std::vector<std::uint8_t>(c.file_bytes, 0x42));
        test::ScopedSectorSize sector(c.sector);
        WriteRecorder recorder;
        ASSERT_TRUE(wipe_file(folder.windows("key.bin")));
        EXPECT_FALSE(folder.exists("key.bin"));
        const std::vector<Write>& writes = WriteRecorder::writes();
        ASSERT_EQ(writes.size(), 5 * c.chunks.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            // All five passes run over one chunk before the next chunk starts. Write 7 is
            // therefore pass 2 (0xAA) of the second chunk.
            const int pass = int(i % 5);
            EXPECT_EQ(writes[i].offset, c.chunks[i / 5].first) << "write " << i;
            EXPECT_EQ(writes[i].size, c.chunks[i / 5].second) << "write " << i;
            // Pass 3 is noise, so only its place and size can be checked.
            if (pass < 3) {
                EXPECT_EQ(writes[i].first, fixed[pass]) << "write " << i;
            }
            if (pass == 4) {
                EXPECT_EQ(writes[i].last, 0x00) << "write " << i;
            }
        }
    }
}

TEST(WipeFile, FileThatDoesNotOpenIsLeftAlone) {
    test::TempFolder folder;
    EXPECT_FALSE(wipe_file(folder.windows("missing.bin")));
    std::filesystem::create_directory(folder.path() / "folder.bin");
    EXPECT_FALSE(wipe_file(folder.windows("folder.bin")));
    EXPECT_TRUE(folder.exists("folder.bin"));
}

TEST(WipeFile, FailedWriteStopsTheWipeAndStillDeletes) {
    test::TempFolder folder;
    folder.write("key.bin", std::vector<std::uint8_t>(100, 1));
    {
        // The braces end the injected fault before the file's absence is checked.
        win32::FailNthCall full(win32::FileFault::write, 2, ENOSPC);
        EXPECT_FALSE(wipe_file(folder.windows("key.bin")));
    }
    EXPECT_FALSE(folder.exists("key.bin"));
}

}  // namespace
}  // namespace vxalg
