// The recovery file writer on a real directory standing in for the medium.

#include "vxlx/recovery_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/recording_sink.h"
#include "support/temp_machine.h"
#include "vxlx/error.h"
#include "win32/file_names.h"
#include "win32/file_syscalls_test_hooks.h"

namespace {

namespace fs = std::filesystem;

// These tests run the recovery file writer on a temporary directory mapped to drive R and compare
// its results with the bytes and modes on disk. The fixture prepares both keys, write() returns
// the error code or 0, and file() and backup() name the results to look at. Success cases check
// the record layout and the numbering of kept copies. Failure cases make a chosen file call fail,
// then check that the earlier file is still there or that no partial one is. Tests that loop over
// cases empty the directory first, so that no copy from one case takes a number in the next.
std::vector<unsigned char> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns a VXLX_error into its code so that success and failure compare in one line. Exceptions of
// other types pass through and fail the test.
std::uint32_t code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const VXLX_error& e) {
        return e.code();
    }
    return 0;
}

class RecoveryFile : public ::testing::Test {
protected:
    RecoveryFile() : machine_("[folders]\nR:\\ = medium\n") {
        fs::create_directories(medium());
        machine_key_.set_data("machine key bytes", 17);
        machine_key_.set_tag("VaultrixMachine");
        recovery_key_.set_data("recovery", 8);
    }
    fs::path medium() const { return machine_.path("medium"); }
    fs::path file() const { return medium() / "LxDriveEncryptionBackup.dat"; }
    fs::path backup(const char* ending) const {
        return medium() / (std::string("LxDriveEncryptionBackup.dat") + ending);
    }
    std::uint32_t write() {
        return code_of([&] { vxlx::write_recovery_data(u'R', machine_key_, recovery_key_); });
    }
    // Mode 0400 has no write bit, which the Windows-style calls report as the read-only attribute.
    // It puts an earlier file in the state that a successful write leaves.
    void make_read_only(const fs::path& path) { ::chmod(path.c_str(), 0400); }

    TempMachine machine_;
    VXLX_auth_data machine_key_, recovery_key_;
};

TEST_F(RecoveryFile, RecordBytesOwnerOnlyAndReadOnly) {
    ASSERT_EQ(write(), 0u);
    const auto bytes = read_bytes(file());
    ASSERT_EQ(bytes.size(), 636u);
    // The length field is little-endian and counts the whole file, itself included: 0x027C is 636,
    // which is 4 + 16 + 180 + 180 + 256.
    const unsigned char length[] = {0x7C, 0x02, 0, 0};
    EXPECT_EQ(std::memcmp(bytes.data(), length, 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 4, "LxKrdRecovery_1\0", 16), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 20, machine_key_.get_record(), 180), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 200, recovery_key_.get_record(), 180), 0);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 380, bytes.end()),
              std::vector<unsigned char>(256, 0));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask takes in the special bits as well, so the mode must be exactly owner read, with
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(GetFileAttributesW(u"R:\\LxDriveEncryptionBackup.dat"), FILE_ATTRIBUTE_READONLY);
    // Only the file: the probe of the name left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(medium()), fs::directory_iterator()), 1);
}

// The bytes 1 to 128 and 0x80 to 0xFF share only the value 0x80, so swapped records or a shift by
// one byte would show up in the comparisons.
TEST_F(RecoveryFile, PatternedKeysLandAtTheirFileOffsets) {
    std::vector<unsigned char> machine(128), recovery(128);
    for (int i = 0; i < 128; ++i) {
        machine[i] = static_cast<unsigned char>(i + 1);
        recovery[i] = static_cast<unsigned char>(0x80 + i);
    }
    machine_key_.set_data(machine.data(), 128);
    machine_key_.set_tag("MachineTag012345", 16);
    // Only 100 of the 128 bytes are set, to show that the length field holds the real length and
    // that the rest of the key area is zero.
    recovery_key_.set_data(recovery.data(), 100);
    recovery_key_.set_tag("RecoveryTag67890", 16);
    ASSERT_EQ(write(), 0u);
    const auto bytes = read_bytes(file());
    ASSERT_EQ(bytes.size(), 636u);
    // Both ends are inclusive, so at(180, 183) gives four bytes.
    auto at = [&](std::size_t from, std::size_t to) {
        return std::vector<unsigned char>(bytes.begin() + from, bytes.begin() + to + 1);
    };
    auto text = [](const char* t) { return std::vector<unsigned char>(t, t + 16); };
    // Each record holds 128 key bytes at offset 32, the length at 160 and the tag at 164. The
    // machine record starts at 20, which gives 52, 180 and 184; the recovery record starts at 200,
    // which gives 232, 360 and 364.
    EXPECT_EQ(at(52, 179), machine);
    EXPECT_EQ(at(180, 183), (std::vector<unsigned char>{128, 0, 0, 0}));
    EXPECT_EQ(at(184, 199), text("MachineTag012345"));
    // Cutting to 100 and growing again with zeros builds the expected key area: the first 100
    // pattern bytes, then 28 zeros.
    recovery.resize(100);
    recovery.resize(128, 0);
    EXPECT_EQ(at(232, 359), recovery);
    EXPECT_EQ(at(360, 363), (std::vector<unsigned char>{100, 0, 0, 0}));
    EXPECT_EQ(at(364, 379), text("RecoveryTag67890"));
}

TEST_F(RecoveryFile, EarlierFilesAreKeptUnderTheFirstFreeNumber) {
    struct Case {
        const char* name;
        std::vector<std::string> present;  // endings there before, as files
        bool folder_001;                   // ".001" is a folder
        const char* expected;
    };
    // Numbers are searched upwards from 1 and the first free one is taken. With .001 and .003
    // present the copy goes to .002, not to .004 after the highest.
    const Case cases[] = {
        {"none before", {}, false, ".001"},
        {"001 to 009", {".001", ".002", ".003", ".004", ".005", ".006", ".007", ".008", ".009"},
         false, ".010"},
        {"a gap", {".001", ".003"}, false, ".002"},
        {"a name that is no file counts as taken", {}, true, ".002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(medium());
        fs::create_directories(medium());
        for (const auto& ending : c.present) write_file(backup(ending.c_str()), "older " + ending);
        if (c.folder_001) fs::create_directories(backup(".001"));
        write_file(file(), "earlier key copy");
        // The earlier file must be read-only here, since the writer has to replace a file with
        // that attribute and carry the attribute over to the copy.
        make_read_only(file());

        ASSERT_EQ(write(), 0u);
        EXPECT_EQ(read_bytes(file()).size(), 636u);
        const auto kept = read_bytes(backup(c.expected));
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier key copy");
        struct stat st {};
        ASSERT_EQ(::stat(backup(c.expected).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0222, 0u) << "the copy keeps the read-only attribute";
        // The copies that were there before must keep their own text, which shows that none was
        // overwritten or renumbered.
        for (const auto& ending : c.present) {
            const auto older = read_bytes(backup(ending.c_str()));
            EXPECT_EQ(std::string(older.begin(), older.end()), "older " + ending);
        }
    }
}

TEST_F(RecoveryFile, AllNumbersTakenChangesNothing) {
    // The numbers have at least three digits, so the names run from .001 to .999 and then .1000.
    // The longest ending takes six bytes with its terminator and fits the array.
    for (int n = 1; n <= 1000; ++n) {
        char ending[8];
        std::snprintf(ending, sizeof ending, ".%03d", n);
        std::ofstream(backup(ending)) << n;
    }
    write_file(file(), "earlier key copy");
    // The search looks at the copies of the given name only: another name in the same full folder
    // still gets 1.
    EXPECT_EQ(vxlx::next_backup_number(u"R:\\Other.dat"), 1u);
    EXPECT_EQ(code_of([] { vxlx::next_backup_number(u"R:\\LxDriveEncryptionBackup.dat"); }),
              VXLX_ERROR_RECOVERY_FILE);
    // With no number free the write must stop before it touches the existing file, because
    // replacing it would lose the only copy of that key.
    EXPECT_EQ(write(), VXLX_ERROR_RECOVERY_FILE);
    const auto bytes = read_bytes(file());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "earlier key copy");
    EXPECT_FALSE(fs::exists(backup(".1001")));
}

TEST_F(RecoveryFile, FailuresLeaveNoKeyMaterialAndKeepTheEarlierFile) {
    struct Case {
        const char* name;
        win32::FileFault fault;
        unsigned nth;
        bool earlier;       // an earlier file is there
    };
    // Each fault hits the first call of its kind. The write case starts with no earlier file, so a
    // file found afterwards could only be a partial new one.
    const Case cases[] = {
        {"the write fails", win32::FileFault::write, 1, false},
        {"the copy of the earlier file fails", win32::FileFault::copy, 1, true},
        {"the earlier file cannot be deleted", win32::FileFault::remove, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(medium());
        fs::create_directories(medium());
        if (c.earlier) {
            write_file(file(), "earlier key copy");
            make_read_only(file());
        }
        {
            // The inner scope ends the fault before the checks, so that they read the directory
            // through working calls.
            win32::FailNthCall fault(c.fault, c.nth, ENOSPC);
            EXPECT_EQ(write(), VXLX_ERROR_RECOVERY_FILE);
        }
        if (c.earlier) {
            const auto bytes = read_bytes(file());
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "earlier key copy");
            // Deleting a read-only file may first need its attribute cleared; if the delete then
            // fails, the attribute must be back as it was.
            EXPECT_EQ(GetFileAttributesW(u"R:\\LxDriveEncryptionBackup.dat"), FILE_ATTRIBUTE_READONLY)
                << "the earlier file keeps its attribute";
        } else {
            EXPECT_FALSE(fs::exists(file())) << "no partial file stays";
        }
    }
}

// The medium takes part of the record, then reports itself full.
class PartialWrite {
public:
    // The whole call table is saved, so the destructor can put every entry back whichever one was
    // replaced.
    PartialWrite() : saved_(win32::file_syscalls()) {
        original_ = saved_.pwrite;
        calls_ = 0;
        // The replacement is a plain function pointer, so the lambda cannot capture; it reaches
        // the original call and the counter through static members. The constructor sets the
        // counter to 0 for each new object.
        win32::file_syscalls().pwrite = [](int fd, const void* buffer, size_t size,
                                           off_t offset) -> ssize_t {
            // The first call stores at most 300 of the 636 bytes and reports that count. Any
            // further call fails with a full disk, so a writer that retries the rest meets an
            // error after key bytes are already stored.
            if (calls_++ == 0) return original_(fd, buffer, size < 300 ? size : 300, offset);
            errno = ENOSPC;
            return -1;
        };
    }
    ~PartialWrite() { win32::file_syscalls() = saved_; }
    // A copy would restore the table a second time when destroyed, perhaps while another
    // replacement is in place.
    PartialWrite(const PartialWrite&) = delete;
    PartialWrite& operator=(const PartialWrite&) = delete;

private:
    win32::FileSyscalls saved_;
    static inline ssize_t (*original_)(int, const void*, size_t, off_t) = nullptr;
    static inline int calls_ = 0;
};

TEST_F(RecoveryFile, BadLettersFoldersAndPartialWritesLeaveNoFile) {
    // '@' and '[' are the characters just before 'A' and just after 'Z', so they catch a range
    // check that is off by one at either end.
    for (const WCHAR letter : {u'1', u'[', u'@', u'\0'}) {
        EXPECT_EQ(code_of([&] { vxlx::write_recovery_data(letter, machine_key_, recovery_key_); }),
                  VXLX_ERROR_RECOVERY_FILE);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(medium()), fs::directory_iterator()), 0);
    // The path keeps the letter's case as given; a lowercase letter is valid and is not raised.
    EXPECT_EQ(vxlx::recovery_file_path(u'r'), u"r:\\LxDriveEncryptionBackup.dat");

    {
        PartialWrite partial;
        EXPECT_EQ(write(), VXLX_ERROR_RECOVERY_FILE);
    }
    EXPECT_FALSE(fs::exists(file())) << "the partial file is deleted";

    // A folder where the file goes is neither kept as a copy nor replaced.
    fs::create_directories(file() / "inside");
    // The folder has content, so it could not be removed as an empty one either. The write must
    // fail without making a .001 copy.
    EXPECT_EQ(write(), VXLX_ERROR_RECOVERY_FILE);
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    EXPECT_FALSE(fs::exists(backup(".001")));
}

TEST_F(RecoveryFile, NoVolumeBehindTheLetter) {
    // The sink has to exist before the call so that it receives the lines traced during the
    // failing write.
    RecordingSink sink;
    EXPECT_EQ(code_of([&] { vxlx::write_recovery_data(u'Q', machine_key_, recovery_key_); }),
              VXLX_ERROR_RECOVERY_FILE);
    // Error 3 is the system's "path not found". The trace must carry it with the full path, since
    // the thrown code alone is the same for the other failures tested here.
    bool traced = false;
    for (const auto& line : sink.lines())
        traced |= line.find("CreateFile failed, GetLastError 3.  Path Q:\\LxDriveEncryptionBackup.dat") !=
                  std::string::npos;
    EXPECT_TRUE(traced);
}

}  // namespace
