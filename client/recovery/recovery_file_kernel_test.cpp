// The recovery file writer on a FAT volume of the in-process kernel, as it
// meets a removable medium: the bytes and the read-only attribute as the
// file system stores them, earlier files kept, and a clean volume after.

#include "vxlx/recovery_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat_disk_fixture.h"
#include "vxlx/error.h"
#include "win32/file_names.h"
#include "win32/files.h"

namespace {

// These tests run the recovery file writer against drive D of an emulated volume and read back
// what it stored. The fixture fills a machine key and a recovery key, and write() turns a thrown
// error into its code, with 0 for success. Each later write in the first test depends on the files
// the earlier ones left, so the order of its steps matters. This reader gives an empty vector when
// the file cannot be opened, which the size checks then show.
std::vector<unsigned char> platform_bytes(const std::u16string& path) {
    std::vector<unsigned char> bytes;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    unsigned char buffer[1024];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    CloseHandle(file);
    return bytes;
}

// CREATE_NEW fails if the name exists, so a true result proves the name was free and no earlier
// copy was overwritten. A short write also counts as failure.
bool write_platform_file(const std::u16string& path, const std::string& text) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const bool ok = WriteFile(file, text.data(), DWORD(text.size()), &done, nullptr) && done == text.size();
    CloseHandle(file);
    return ok;
}

class RecoveryFileKernel : public FatDiskFixture {
protected:
    RecoveryFileKernel() {
        machine_key_.set_data("machine key bytes", 17);
        recovery_key_.set_data("recovery", 8);
    }
    std::uint32_t write(char16_t letter) {
        try {
            vxlx::write_recovery_data(letter, machine_key_, recovery_key_);
        } catch (const VXLX_error& e) {
            return e.code();
        }
        return 0;
    }
    VXLX_auth_data machine_key_, recovery_key_;
};

const std::u16string file = u"D:\\LxDriveEncryptionBackup.dat";

TEST_F(RecoveryFileKernel, WrittenReadOnlyAndEarlierFilesKept) {
    ASSERT_EQ(write(u'D'), 0u);
    auto bytes = platform_bytes(file);
    ASSERT_EQ(bytes.size(), 636u);
    // The explicit length 16 keeps the closing zero, which is part of the stored field; a plain
    // literal would stop at 15 characters.
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 20), std::string("LxKrdRecovery_1\0", 16));
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 20, bytes.begin() + 200),
              std::vector<unsigned char>(reinterpret_cast<unsigned char*>(machine_key_.get_record()),
                                         reinterpret_cast<unsigned char*>(machine_key_.get_record()) + 180));
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 380, bytes.end()), std::vector<unsigned char>(256, 0));
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);

    // The read-only file of the first write is kept as .001, still read-only.
    recovery_key_.set_data("second", 6);
    ASSERT_EQ(write(u'D'), 0u);
    EXPECT_EQ(platform_bytes(file + u".001"), bytes);
    EXPECT_EQ(GetFileAttributesW((file + u".001").c_str()) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
    // The recovery record starts at 200 and its key data 32 bytes into it, so 's' of "second"
    // shows that the new file holds the new key, not the 'r' of "recovery".
    EXPECT_EQ(platform_bytes(file)[200 + 32], 's');

    // With .001 to .009 taken the next copy is .010.
    for (int n = 2; n <= 9; ++n)
        ASSERT_TRUE(write_platform_file(file + u".00" + char16_t(u'0' + n), "older"));
    // This third write moves the file holding "second" aside, so the .010 copy has the full 636
    // bytes while the planted .009 keeps its five.
    ASSERT_EQ(write(u'D'), 0u);
    EXPECT_EQ(platform_bytes(file + u".010").size(), 636u);
    EXPECT_EQ(platform_bytes(file + u".009"), std::vector<unsigned char>({'o', 'l', 'd', 'e', 'r'}));
    expect_clean('D');
}

TEST_F(RecoveryFileKernel, NoVolumeAtTheLetter) {
    EXPECT_EQ(write(u'M'), VXLX_ERROR_RECOVERY_FILE);
}

}  // namespace
