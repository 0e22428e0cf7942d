// The FAT file system through the Win32 file front on an in-process kernel:
// where no-buffering I/O lands on the disk, what the volumes report, the
// file semantics the system relies on, and retrieval pointers.

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <tuple>
#include <fstream>
#include <vector>

#include "fat_disk_fixture.h"
#include "fat_test_hooks.h"
#include "machine/disk_records.h"
#include "machine/file_ops.h"
#include "machine/file_requests.h"
#include "nt/object.h"
#include "nt/file_information.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/find.h"
#include "win32/module.h"
#include "win32/volumes.h"

namespace {

class FatFiles : public FatDiskFixture {
protected:
    HANDLE open(const std::u16string& path, DWORD access, DWORD disposition, DWORD flags = 0,
                DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
        return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    }

    // An open through the kernel's own names ("\\??\\D:" is the volume
    // itself), shared for reading and writing; null when it failed.
    HANDLE open_nt(const std::u16string& path, ACCESS_MASK access, ULONG options = 0) {
        nt::OpenRequest request;
        request.path = path;
        request.access = access;
        request.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        request.options = options;
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK io{};
        return nt::open_file(request, handle, io) == STATUS_SUCCESS ? handle : nullptr;
    }

    // Writes `bytes` to `path` on another thread, held at its first disk
    // write while `while_held` runs; then lets it go and waits for it.
    void while_a_write_is_held(const std::u16string& path, const std::vector<std::uint8_t>& bytes,
                               const std::function<void()>& while_held) {
        std::atomic<bool> at_disk{false}, release{false};
        filter().set_hold([&](const test_support::LoggedTransfer& t) {
            if (!t.write || at_disk.exchange(true)) return;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        std::thread writer([&] { write_file(path, bytes); });
        while (!at_disk) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while_held();
        release = true;
        writer.join();
        filter().set_hold({});
    }

    // Writes `bytes` in pieces of `piece` through a fresh handle.
    void write_file(const std::u16string& path, const std::vector<std::uint8_t>& bytes,
                    DWORD flags = 0, std::size_t piece = 65536) {
        HANDLE h = open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, flags);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            DWORD done = 0;
            const auto n = static_cast<DWORD>(std::min(piece, bytes.size() - at));
            ASSERT_TRUE(WriteFile(h, bytes.data() + at, n, &done, nullptr)) << GetLastError();
            ASSERT_EQ(done, n);
        }
        CloseHandle(h);
    }

    std::vector<std::uint8_t> read_file(const std::u16string& path) {
        HANDLE h = open(path, GENERIC_READ, OPEN_EXISTING);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        std::vector<std::uint8_t> out;
        std::uint8_t buffer[4096];
        DWORD done = 0;
        while (ReadFile(h, buffer, sizeof buffer, &done, nullptr) && done)
            out.insert(out.end(), buffer, buffer + done);
        CloseHandle(h);
        return out;
    }

    // Every extent of the file, asking with room for `room` extents at a time.
    std::vector<std::pair<LONGLONG, LONGLONG>> extents(HANDLE h, std::size_t room,
                                                       int* answers = nullptr) {
        std::vector<std::pair<LONGLONG, LONGLONG>> out;  // (next vcn, lcn)
        STARTING_VCN_INPUT_BUFFER in{};
        std::vector<std::uint8_t> buffer(16 + 16 * room);
        for (int n = 1;; ++n) {
            DWORD returned = 0;
            const BOOL ok = DeviceIoControl(h, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in,
                                            buffer.data(), static_cast<DWORD>(buffer.size()),
                                            &returned, nullptr);
            const DWORD error = ok ? 0 : GetLastError();
            EXPECT_TRUE(ok || error == ERROR_MORE_DATA) << error;
            const auto* r = reinterpret_cast<const RETRIEVAL_POINTERS_BUFFER*>(buffer.data());
            EXPECT_EQ(r->StartingVcn.QuadPart, in.StartingVcn.QuadPart);
            for (ULONG i = 0; i < r->ExtentCount; ++i)
                out.emplace_back(r->Extents[i].NextVcn.QuadPart, r->Extents[i].Lcn.QuadPart);
            if (answers) *answers = n;
            if (ok || r->ExtentCount == 0) return out;
            in.StartingVcn = r->Extents[r->ExtentCount - 1].NextVcn;
        }
    }

    static std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 512);
        return bytes;
    }
};

TEST_F(FatFiles, NoBufferingWritesLandWhereTheRetrievalPointersSay) {
    const std::vector<std::uint8_t> data = pattern(200 * 1024, 3);
    HANDLE h = open(u"C:\\Vaultrix.fs.tmp", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                    FILE_FLAG_NO_BUFFERING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    filter().clear();
    for (std::size_t at = 0; at < data.size(); at += 65536) {
        DWORD done = 0;
        const auto n = static_cast<DWORD>(std::min<std::size_t>(65536, data.size() - at));
        ASSERT_TRUE(WriteFile(h, data.data() + at, n, &done, nullptr)) << GetLastError();
    }
    const auto written = filter().log();
    const auto runs = extents(h, 64);
    ASSERT_FALSE(runs.empty());
    DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(u"C:\\", &spc, &bps, &free_clusters, &total));
    ASSERT_EQ(spc, 2u);

    // Every data sector of the file was written through the filter, at
    // partition start + LCN x sectors per cluster, and holds the data now.
    std::ifstream disk(image(), std::ios::binary);
    LONGLONG vcn = 0;
    for (const auto& [next, lcn] : runs) {
        for (LONGLONG c = vcn; c < next; ++c) {
            for (DWORD s = 0; s < spc; ++s) {
                const std::uint64_t sector = c_drive.first + (lcn + c - vcn) * spc + s;
                const std::uint64_t file_offset = (std::uint64_t(c) * spc + s) * 512;
                if (file_offset >= data.size()) continue;
                const bool logged = std::any_of(written.begin(), written.end(), [&](const auto& t) {
                    return t.write && sector >= t.sector && sector < t.sector + t.count;
                });
                EXPECT_TRUE(logged) << "sector " << sector;
                char bytes[512];
                disk.seekg(static_cast<std::streamoff>(sector * 512));
                disk.read(bytes, 512);
                ASSERT_EQ(std::memcmp(bytes, data.data() + file_offset, 512), 0) << "sector " << sector;
            }
        }
        vcn = next;
    }
    // A reread goes to the disk again: nothing is cached.
    filter().clear();
    std::vector<std::uint8_t> back(65536);
    OVERLAPPED at{};
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(h, back.data(), 65536, &done, &at));
    EXPECT_EQ(std::memcmp(back.data(), data.data(), 65536), 0);
    const auto reread = filter().log();
    const std::uint64_t first = c_drive.first + runs[0].second * spc;
    EXPECT_TRUE(std::any_of(reread.begin(), reread.end(), [&](const auto& t) {
        return !t.write && t.sector == first;
    }));
    CloseHandle(h);

    bool ok = false;
    const std::string typed = mtype('C', "::/Vaultrix.fs.tmp", ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(typed.size() == data.size() && std::memcmp(typed.data(), data.data(), data.size()) == 0);
    expect_clean('C');
}

// On a disk with a volatile write cache, a file's flush and a write-through
// handle's writes empty the cache; a plain write leaves its sectors there.
TEST_F(FatFiles, write_cache_file_flush_and_write_through_reach_the_disk) {
    machine::DiskFaults& faults = bus().disk(0)->faults();
    faults.set_write_cache(true);
    const std::vector<std::uint8_t> bytes(4096, 0x5C);
    DWORD done = 0;
    HANDLE h = open(u"C:\\cached.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr));
    EXPECT_GT(faults.cached_sectors(), 0u);
    EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
    EXPECT_EQ(faults.cached_sectors(), 0u);
    CloseHandle(h);

    h = open(u"D:\\through.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
             FILE_FLAG_WRITE_THROUGH);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr));
    EXPECT_EQ(faults.cached_sectors(), 0u);
    CloseHandle(h);
    faults.set_write_cache(false);
    EXPECT_EQ(read_file(u"C:\\cached.bin"), bytes);
    EXPECT_EQ(read_file(u"D:\\through.bin"), bytes);
}

TEST_F(FatFiles, VolumesReportTheirFileSystemOrTheLettersOverride) {
    struct Case {
        const char16_t* root;
        const char16_t* file_system;
        const char16_t* label;
        DWORD serial;
        DWORD sectors_per_cluster;
    } const cases[] = {
        {u"C:\\", u"FAT32", u"SYSTEM", 0x11112222, 2},
        {u"D:\\", u"FAT", u"DATA", 0x33334444, 4},
        {u"E:\\", u"NTFS", u"OTHER", 0x55556666, 4},
    };
    for (const Case& c : cases) {
        WCHAR name[32] = {}, label[32] = {};
        DWORD serial = 0, max_length = 0, flags = 0;
        ASSERT_TRUE(GetVolumeInformationW(c.root, label, 32, &serial, &max_length, &flags, name, 32))
            << GetLastError();
        EXPECT_EQ(std::u16string(name), c.file_system);
        EXPECT_EQ(std::u16string(label), c.label);
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(max_length, 255u);
        DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
        ASSERT_TRUE(GetDiskFreeSpaceW(c.root, &spc, &bps, &free_clusters, &total));
        EXPECT_EQ(spc, c.sectors_per_cluster);
        EXPECT_EQ(bps, 512u);
        EXPECT_GT(free_clusters, 0u);
        EXPECT_LE(free_clusters, total);
    }
}

// A folder's delete is decided at its last close: one that holds anything
// then (a file written or moved in after its delete-on-close open or its
// delete set) is kept with what it holds, its delete dropped, so no cluster
// is lost; an empty one goes. A folder whose delete is set takes no new name.
TEST_F(FatFiles, fat_AFolderFilledAfterItsDeleteWasAskedIsKeptAtItsClose) {
    enum class Fill { nothing, written, moved };
    struct Case {
        const char* name;
        ULONG options;
        bool set;
        Fill fill;
    };
    const Case cases[] = {
        {"delete on close, a file written in", FILE_DELETE_ON_CLOSE, false, Fill::written},
        {"delete on close, a file moved in", FILE_DELETE_ON_CLOSE, false, Fill::moved},
        {"delete set, a file moved in", 0, true, Fill::moved},
        {"delete on close, nothing put in", FILE_DELETE_ON_CLOSE, false, Fill::nothing},
    };
    const auto free_clusters = [] {
        DWORD spc = 0, bps = 0, free = 0, total = 0;
        EXPECT_TRUE(GetDiskFreeSpaceW(u"C:\\", &spc, &bps, &free, &total));
        return free;
    };
    const auto create_in = [](const char16_t* path) {
        nt::OpenRequest request;
        request.path = path;
        request.access = GENERIC_WRITE | SYNCHRONIZE;
        request.disposition = FILE_CREATE;
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = nt::open_file(request, handle, io);
        if (NT_SUCCESS(status)) ZwClose(handle);
        return status;
    };
    const std::vector<std::uint8_t> bytes = pattern(256 * 1024, 9);
    const DWORD before = free_clusters();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CreateDirectoryW(u"C:\\doomed", nullptr)) << GetLastError();
        if (c.fill == Fill::moved) write_file(u"C:\\waiting.bin", bytes);
        HANDLE folder =
            open_nt(u"\\??\\C:\\doomed", DELETE | SYNCHRONIZE, FILE_DIRECTORY_FILE | c.options);
        ASSERT_NE(folder, nullptr);
        if (c.set) {
            const FILE_DISPOSITION_INFORMATION doomed{TRUE};
            const auto record = std::as_bytes(std::span(&doomed, 1));
            EXPECT_EQ(machine::execute_file_op(folder, std::uint16_t(machine::FileOp::set_information),
                                               FileDispositionInformation,
                                               machine::set_payload(false, record), 0)
                          .status,
                      STATUS_SUCCESS);
            EXPECT_EQ(create_in(u"\\??\\C:\\doomed\\new.bin"), STATUS_DELETE_PENDING);
        }
        if (c.fill == Fill::moved) {
            ASSERT_TRUE(MoveFileW(u"C:\\waiting.bin", u"C:\\doomed\\kept.bin")) << GetLastError();
        }
        if (c.fill == Fill::written) write_file(u"C:\\doomed\\kept.bin", bytes);
        ZwClose(folder);
        if (c.fill == Fill::nothing) {
            EXPECT_EQ(GetFileAttributesW(u"C:\\doomed"), INVALID_FILE_ATTRIBUTES);
        } else {
            EXPECT_EQ(read_file(u"C:\\doomed\\kept.bin"), bytes);
            // Its delete dropped, the folder goes once emptied.
            EXPECT_TRUE(DeleteFileW(u"C:\\doomed\\kept.bin")) << GetLastError();
            EXPECT_TRUE(RemoveDirectoryW(u"C:\\doomed")) << GetLastError();
        }
        EXPECT_EQ(free_clusters(), before);
    }
    expect_clean('C');
}

TEST_F(FatFiles, FileSemanticsOnFat16) {
    write_file(u"D:\\Existing.dat", pattern(5000, 1));
    write_file(u"D:\\Other.dat", pattern(3000, 2));
    // Names in any case reach the same long name.
    write_file(u"D:\\A Rather Long File Name.txt", pattern(100, 3));
    EXPECT_EQ(read_file(u"D:\\A RATHER LONG FILE NAME.TXT"), pattern(100, 3));
    EXPECT_EQ(read_file(u"d:\\a rather long file name.txt"), pattern(100, 3));

    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } const cases[] = {
        {"create new on an existing name",
         [&] { HANDLE h = open(u"D:\\Existing.dat", GENERIC_WRITE, CREATE_NEW);
               return h == INVALID_HANDLE_VALUE ? FALSE : CloseHandle(h); }, ERROR_FILE_EXISTS},
        {"open of a missing file",
         [&] { HANDLE h = open(u"D:\\Missing.dat", GENERIC_READ, OPEN_EXISTING);
               return h == INVALID_HANDLE_VALUE ? FALSE : CloseHandle(h); }, ERROR_FILE_NOT_FOUND},
        {"open below a missing folder",
         [&] { HANDLE h = open(u"D:\\Nowhere\\x.dat", GENERIC_READ, OPEN_EXISTING);
               return h == INVALID_HANDLE_VALUE ? FALSE : CloseHandle(h); }, ERROR_PATH_NOT_FOUND},
        {"move onto an existing file", [&] { return MoveFileW(u"D:\\Other.dat", u"D:\\Existing.dat"); },
         ERROR_ALREADY_EXISTS},
        {"misaligned no-buffering write",
         [&] { HANDLE h = open(u"D:\\Raw.dat", GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING);
               DWORD done = 0;
               const std::vector<std::uint8_t> b(1000);
               const BOOL ok = WriteFile(h, b.data(), 1000, &done, nullptr);
               const DWORD e = GetLastError();
               CloseHandle(h);
               SetLastError(e);
               return ok; }, ERROR_INVALID_PARAMETER},
        {"bad name", [&] { HANDLE h = open(u"D:\\bad<name>.txt", GENERIC_WRITE, CREATE_ALWAYS);
                           return h == INVALID_HANDLE_VALUE ? FALSE : CloseHandle(h); },
         ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // Share modes hold: a second writer is refused while the first is open.
    HANDLE first = open(u"D:\\Existing.dat", GENERIC_WRITE, OPEN_EXISTING, 0, FILE_SHARE_READ);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open(u"D:\\Existing.dat", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(first);

    // A read-only file refuses deletion (5) until the attribute goes.
    ASSERT_TRUE(SetFileAttributesW(u"D:\\Existing.dat", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFileW(u"D:\\Existing.dat"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetFileAttributesW(u"D:\\Existing.dat"), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(SetFileAttributesW(u"D:\\Existing.dat", FILE_ATTRIBUTE_NORMAL));

    // A rename keeps the file's clusters where they are.
    HANDLE h = open(u"D:\\Other.dat", GENERIC_READ, OPEN_EXISTING);
    const auto before = extents(h, 16);
    CloseHandle(h);
    ASSERT_TRUE(MoveFileW(u"D:\\Other.dat", u"D:\\Renamed to a long name.dat"));
    h = open(u"D:\\Renamed to a long name.dat", GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(extents(h, 16), before);
    CloseHandle(h);
    EXPECT_EQ(read_file(u"D:\\Renamed to a long name.dat"), pattern(3000, 2));
    ASSERT_TRUE(MoveFileExW(u"D:\\Renamed to a long name.dat", u"D:\\Existing.dat",
                            MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(read_file(u"D:\\Existing.dat"), pattern(3000, 2));

    // Temporary names are unique, and each file exists when named.
    WCHAR one[MAX_PATH], two[MAX_PATH];
    ASSERT_NE(GetTempFileNameW(u"D:\\", u"vx", 0, one), 0u);
    ASSERT_NE(GetTempFileNameW(u"D:\\", u"vx", 0, two), 0u);
    EXPECT_NE(std::u16string(one), std::u16string(two));
    EXPECT_NE(GetFileAttributesW(one), INVALID_FILE_ATTRIBUTES);

    // Folders: made, listed, refused while not empty.
    ASSERT_TRUE(CreateDirectoryW(u"D:\\DataStore", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"D:\\datastore", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    write_file(u"D:\\DataStore\\Inner file.bin", pattern(10, 4));
    EXPECT_FALSE(RemoveDirectoryW(u"D:\\DataStore"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(u"D:\\DataStore\\*", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> names{found.cFileName};
    while (FindNextFileW(search, &found)) names.emplace_back(found.cFileName);
    FindClose(search);
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"Inner file.bin"}));
    // A plain name finds its one entry, as stored, among others; or none.
    write_file(u"D:\\DataStore\\Inner file.bin2", pattern(10, 5));
    search = FindFirstFileW(u"D:\\datastore\\INNER FILE.BIN", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(found.cFileName), u"Inner file.bin");
    EXPECT_EQ(found.nFileSizeLow, 10u);
    EXPECT_FALSE(FindNextFileW(search, &found));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(search);
    EXPECT_EQ(FindFirstFileW(u"D:\\DataStore\\Inner", &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(DeleteFileW(u"D:\\DataStore\\Inner file.bin2"));
    ASSERT_TRUE(DeleteFileW(u"D:\\DataStore\\Inner file.bin"));
    EXPECT_TRUE(RemoveDirectoryW(u"D:\\DataStore"));
    expect_clean('D');
}

TEST_F(FatFiles, AFileInThreeRunsAnswersInPiecesUnderACap) {
    // Fillers take alternate runs; freeing every other one leaves gaps that
    // a larger file then spans.
    const std::size_t cluster = 4 * 512;
    for (int i = 0; i < 4; ++i)
        write_file(u"D:\\Filler" + std::u16string(1, char16_t(u'0' + i)), pattern(2 * cluster, 9));
    ASSERT_TRUE(DeleteFileW(u"D:\\Filler0"));
    ASSERT_TRUE(DeleteFileW(u"D:\\Filler2"));
    // Two clusters in each gap, the rest after the last filler.
    const std::vector<std::uint8_t> data = pattern(6 * cluster, 5);
    write_file(u"D:\\Spread.bin", data, 0, data.size());
    HANDLE h = open(u"D:\\Spread.bin", GENERIC_READ, OPEN_EXISTING);
    int answers = 0;
    const auto all = extents(h, 64, &answers);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(answers, 1);
    fs().set_extent_cap(2);
    EXPECT_EQ(extents(h, 64, &answers), all);
    EXPECT_EQ(answers, 2);
    // Past the end there is nothing to map.
    STARTING_VCN_INPUT_BUFFER in{};
    in.StartingVcn.QuadPart = 6;
    RETRIEVAL_POINTERS_BUFFER out{};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in, &out, sizeof out,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    // ntdll's NtFsControlFile on the routed file: the file system's status as it stands.
    using FsControl = NTSTATUS (*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, ULONG, PVOID,
                                   ULONG, PVOID, ULONG);
    const auto fs_control = reinterpret_cast<FsControl>(
        GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtFsControlFile"));
    ASSERT_NE(fs_control, nullptr);
    std::vector<std::uint8_t> answer(256);
    const auto* first = reinterpret_cast<const RETRIEVAL_POINTERS_BUFFER*>(answer.data());
    for (const auto& [vcn, status, count] :
         {std::tuple{0LL, STATUS_BUFFER_OVERFLOW, 2u}, std::tuple{6LL, STATUS_END_OF_FILE, 0u}}) {
        IO_STATUS_BLOCK iosb{};
        in.StartingVcn.QuadPart = vcn;
        std::fill(answer.begin(), answer.end(), 0);
        EXPECT_EQ(fs_control(h, nullptr, nullptr, nullptr, &iosb, FSCTL_GET_RETRIEVAL_POINTERS, &in,
                             sizeof in, answer.data(), static_cast<ULONG>(answer.size())),
                  status);
        EXPECT_EQ(iosb.Status, status);
        EXPECT_EQ(first->ExtentCount, count);
        if (count) {
            EXPECT_EQ(first->Extents[1].NextVcn.QuadPart, all[1].first);
        }
    }
    CloseHandle(h);
    EXPECT_EQ(read_file(u"D:\\Spread.bin"), data);
    expect_clean('D');
}

TEST_F(FatFiles, AFullVolumeRefusesTheWriteAndKeepsTheFile) {
    write_file(u"E:\\Keep.bin", pattern(4096, 6));
    HANDLE h = open(u"E:\\Keep.bin", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::vector<std::uint8_t> big(20 << 20, 1);  // more than the 16 MiB volume
    DWORD done = 0;
    OVERLAPPED at{};
    at.u.s.Offset = 4096;
    EXPECT_FALSE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &done, &at));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(done, 0u);
    CloseHandle(h);
    EXPECT_EQ(read_file(u"E:\\Keep.bin"), pattern(4096, 6));
    expect_clean('E');
}

TEST_F(FatFiles, CopiesCrossBackendsAndVolumeOpensReachTheDisk) {
    const auto local = machine().path("local.bin");
    {
        std::ofstream out(local, std::ios::binary);
        const auto bytes = pattern(10000, 8);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::u16string local_path = machine().wide("local.bin");
    ASSERT_TRUE(CopyFileW(local_path.c_str(), u"C:\\Copied in.bin", FALSE)) << GetLastError();
    EXPECT_EQ(read_file(u"C:\\Copied in.bin"), pattern(10000, 8));
    const std::u16string back = machine().wide("back.bin");
    ASSERT_TRUE(CopyFileW(u"C:\\Copied in.bin", back.c_str(), FALSE)) << GetLastError();
    EXPECT_EQ(read_file(back), pattern(10000, 8));

    // A volume open of D: (what "\\.\D:" opens): its control requests
    // reach the partition and its sectors are the partition's.
    const HANDLE volume = open_nt(u"\\??\\D:", FILE_READ_DATA | SYNCHRONIZE);
    ASSERT_NE(volume, nullptr);
    LONGLONG length = 0;
    ULONG_PTR returned = 0;
    ASSERT_EQ(machine::device_control(volume, 0x0007405C, nullptr, 0, &length, sizeof length, returned),
              STATUS_SUCCESS);
    EXPECT_EQ(length, LONGLONG(d_drive.count * 512));
    std::vector<std::uint8_t> boot(512);
    ASSERT_EQ(machine::read_file(volume, 0, boot.data(), 512, returned), STATUS_SUCCESS);
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[54]), 5), "FAT16");
    EXPECT_EQ(machine::read_file(volume, 100, boot.data(), 512, returned), STATUS_INVALID_PARAMETER);
    ZwClose(volume);
    expect_clean('C');
}

TEST_F(FatFiles, ACopyKeepsAWriteTimeNoOlderThanItsSource) {
    // FAT holds even seconds only: 1700000001.5 must read back as ...002,
    // never as ...000, or every later comparison calls the copy stale.
    const auto local = machine().path("odd.bin");
    std::ofstream(local, std::ios::binary) << "odd second";
    const timespec times[2] = {{1700000001, 500000000}, {1700000001, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
    ASSERT_TRUE(CopyFileW(machine().wide("odd.bin").c_str(), u"C:\\ODD.BIN", FALSE))
        << GetLastError();
    auto write_time = [](const std::u16string& path) {
        WIN32_FIND_DATAW data{};
        const HANDLE search = FindFirstFileW(path.c_str(), &data);
        EXPECT_NE(search, INVALID_HANDLE_VALUE);
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
        return (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
               data.ftLastWriteTime.dwLowDateTime;
    };
    const std::uint64_t source = write_time(machine().wide("odd.bin"));
    const std::uint64_t copy = write_time(u"C:\\ODD.BIN");
    EXPECT_EQ(copy - source, 5000000u);  // half a second up, to 1700000002
}

TEST_F(FatFiles, AVolumeWithoutFatIsRaw) {
    {
        std::fstream disk(image(), std::ios::binary | std::ios::in | std::ios::out);
        disk.seekp(static_cast<std::streamoff>(e_drive.first * 512 + 510));
        disk.write("\0\0", 2);
    }
    HANDLE h = open(u"E:\\anything.txt", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME);
    EXPECT_EQ(fs().mounts(), 0u);
}

TEST_F(FatFiles, TwoWritersAtOnceOnOneVolume) {
    // Each writer grows its own file in 64 KiB pieces while the other does:
    // the volume serialises them and both files come out whole.
    const std::vector<std::uint8_t> first = pattern(2 << 20, 11), second = pattern(2 << 20, 12);
    std::thread a([&] { write_file(u"C:\\Writer one.bin", first); });
    std::thread b([&] { write_file(u"C:\\Writer two.bin", second); });
    a.join();
    b.join();
    EXPECT_EQ(read_file(u"C:\\Writer one.bin"), first);
    EXPECT_EQ(read_file(u"C:\\Writer two.bin"), second);
    expect_clean('C');
}

// Readers of one volume share it: a reader whose disk read is held does not
// hold the others off (every status request of the service opens, reads and
// lists files on C:). A writer still has the volume alone.
TEST_F(FatFiles, load_ReadersOfOneVolumeRunSideBySideAndAWriterAlone) {
    write_file(u"C:\\Shared one.bin", pattern(4096, 21));
    write_file(u"C:\\Shared two.bin", pattern(4096, 22));
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0, most = 0;
    bool holding = true;
    filter().set_hold([&](const test_support::LoggedTransfer& t) {
        std::unique_lock lock(mutex);
        if (t.write || !holding) return;
        most = std::max(most, ++held);
        changed.notify_all();
        // Two readers held at once let both go; a lone one goes after 2 s.
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return held >= 2 || !holding; });
        holding = false;
        changed.notify_all();
        --held;
    });
    std::vector<std::uint8_t> one, two;
    std::thread a([&] { one = read_file(u"C:\\Shared one.bin"); });
    std::thread b([&] { two = read_file(u"C:\\Shared two.bin"); });
    a.join();
    b.join();
    filter().set_hold({});
    EXPECT_EQ(most, 2) << "the second reader waited for the first one's disk read";
    EXPECT_EQ(one, pattern(4096, 21));
    EXPECT_EQ(two, pattern(4096, 22));

    // A writer held at its disk write keeps a reader of another file out.
    std::atomic<bool> read_done{false};
    std::thread r;
    while_a_write_is_held(u"C:\\Shared two.bin", pattern(8192, 23), [&] {
        r = std::thread([&] {
            one = read_file(u"C:\\Shared one.bin");
            read_done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(read_done) << "a reader ran while a writer changed the volume";
    });
    r.join();
    EXPECT_EQ(one, pattern(4096, 21));
    EXPECT_EQ(read_file(u"C:\\Shared two.bin"), pattern(8192, 23));
    expect_clean('C');
}

// An open walks its path within one request: each folder and the FAT are
// read once, not the FAT again for every folder on the way; the next open
// of the path reads none of them again.
TEST_F(FatFiles, load_AnOpenReadsEachSectorOfItsPathOnce) {
    std::u16string path = u"C:";
    for (const char16_t* folder : {u"\\one", u"\\two", u"\\three", u"\\four"}) {
        path += folder;
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
    }
    path += u"\\leaf.bin";
    write_file(path, pattern(100, 5));
    const auto sectors_read = [&] {
        filter().clear();
        const HANDLE h = open(path, GENERIC_READ, OPEN_EXISTING);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        const auto log = filter().log();
        CloseHandle(h);
        std::map<std::uint64_t, int> times;
        for (const auto& t : log)
            if (!t.write) ++times[t.sector];
        return times;
    };
    write_file(u"C:\\one\\two\\sibling.bin", pattern(10, 6));  // the folder "two" changed
    for (const auto& [sector, n] : sectors_read()) EXPECT_EQ(n, 1) << "sector " << sector;
    EXPECT_TRUE(sectors_read().empty()) << "the path's folders and FAT were kept";
}

// What the engine keeps of folders is forgotten when the raw volume is
// written (a volume open, "\\.\\D:"): the next lookup reads the folder again.
TEST_F(FatFiles, AWriteOfTheRawVolumeIsSeenByTheNextLookup) {
    write_file(u"D:\\RAW.BIN", pattern(10, 1));
    ASSERT_EQ(GetFileAttributesW(u"D:\\RAW.BIN"), FILE_ATTRIBUTE_ARCHIVE);  // the root is kept
    const HANDLE volume = open_nt(u"\\??\\D:", FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE);
    ASSERT_NE(volume, nullptr);
    std::vector<std::uint8_t> sector(512);
    ULONG_PTR done = 0;
    ASSERT_EQ(machine::read_file(volume, 0, sector.data(), 512, done), STATUS_SUCCESS);
    const auto word = [&](int at) { return sector[at] | sector[at + 1] << 8; };
    const std::uint64_t root = word(14) + std::uint64_t{sector[16]} * word(22);
    const std::uint64_t root_sectors = word(17) * 32 / 512;
    bool renamed = false;
    for (std::uint64_t s = root; s < root + root_sectors && !renamed; ++s) {
        ASSERT_EQ(machine::read_file(volume, s * 512, sector.data(), 512, done), STATUS_SUCCESS);
        for (int at = 0; at < 512 && !renamed; at += 32) {
            if (std::memcmp(&sector[at], "RAW     BIN", 11) != 0) continue;
            sector[at + 2] = 'X';
            ASSERT_EQ(machine::write_file(volume, s * 512, sector.data(), 512, done), STATUS_SUCCESS);
            renamed = true;
        }
    }
    ZwClose(volume);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(GetFileAttributesW(u"D:\\RAW.BIN"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(read_file(u"D:\\RAX.BIN"), pattern(10, 1));
}

// Readers share the volume, so one handle's listings can run at once (the
// I/O manager lets a handle opened without synchronous I/O send several):
// they take turns over the handle's own listing, and the answers together
// give every name exactly once. The first query to have its turn is held
// there until a second one arrives (it cannot while the turn is kept) or
// 200 ms pass; two fresh handles' first queries race to list as well.
TEST_F(FatFiles, load_ListingsAtOnceOnOneHandleTakeTurns) {
    ASSERT_TRUE(CreateDirectoryW(u"D:\\Listed", nullptr)) << GetLastError();
    std::multiset<std::u16string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::u16string name = u"file " + std::u16string(1, char16_t(u'A' + i % 26)) +
                                    std::u16string(1, char16_t(u'a' + i / 26)) + u".bin";
        write_file(u"D:\\Listed\\" + name, pattern(10, 1));
        expected.insert(name);
    }
    std::mutex mutex;
    std::condition_variable changed;
    int in_turn = 0, most_in_turn = 0;
    bool held_once = false;
    machine::set_listing_hold([&] {
        std::unique_lock lock(mutex);
        most_in_turn = std::max(most_in_turn, ++in_turn);
        changed.notify_all();
        if (!held_once) {
            held_once = true;
            changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return in_turn > 1; });
        }
        --in_turn;
    });
    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE(pass);
        const HANDLE folder = open_nt(u"\\??\\D:\\Listed", FILE_READ_DATA | SYNCHRONIZE,
                                      FILE_DIRECTORY_FILE);
        ASSERT_NE(folder, nullptr);
        {
            std::lock_guard lock(mutex);
            held_once = false;
        }
        std::vector<std::u16string> listed[2];
        std::atomic<int> failures{0};
        const auto lister = [&](std::vector<std::u16string>& names) {
            for (;;) {  // room for two entries an answer
                const auto reply = machine::execute_file_op(folder, 0x14, 0, {}, 256);
                if (reply.status == STATUS_NO_MORE_FILES) return;
                if (reply.status != STATUS_SUCCESS) {
                    ++failures;
                    return;
                }
                for (std::size_t at = 0;;) {
                    const auto* e = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(
                        reply.output.data() + at);
                    names.emplace_back(e->FileName, e->FileNameLength / sizeof(WCHAR));
                    if (!e->NextEntryOffset) break;
                    at += e->NextEntryOffset;
                }
            }
        };
        std::thread a(lister, std::ref(listed[0])), b(lister, std::ref(listed[1]));
        a.join();
        b.join();
        ZwClose(folder);
        EXPECT_EQ(failures, 0);
        std::multiset<std::u16string> all(listed[0].begin(), listed[0].end());
        all.insert(listed[1].begin(), listed[1].end());
        EXPECT_EQ(all, expected);
    }
    machine::set_listing_hold({});
    EXPECT_EQ(most_in_turn, 1) << "two queries had a turn over one listing at once";
}

// Requests on a handle opened for synchronous I/O take turns, as the I/O
// manager has them: two reads at the file's position, the first held at its
// disk read until the second reaches the disk too (or 300 ms pass), read
// one half of the file each.
TEST_F(FatFiles, load_ReadsAtOnceOnOneSynchronousHandleTakeTurns) {
    const std::vector<std::uint8_t> bytes = pattern(1024, 3);
    write_file(u"D:\\Halves.bin", bytes);
    const HANDLE file = open_nt(u"\\??\\D:\\Halves.bin", FILE_READ_DATA | SYNCHRONIZE,
                                FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
    ASSERT_NE(file, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    int at_disk = 0;
    filter().set_hold([&](const test_support::LoggedTransfer& t) {
        if (t.write) return;
        std::unique_lock lock(mutex);
        changed.notify_all();
        if (++at_disk == 1)
            changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return at_disk > 1; });
    });
    constexpr auto at_position = static_cast<std::uint64_t>(-2);  // the file's own position
    std::vector<std::uint8_t> halves[2] = {std::vector<std::uint8_t>(512), std::vector<std::uint8_t>(512)};
    NTSTATUS statuses[2] = {};
    const auto reader = [&](int i) {
        ULONG_PTR done = 0;
        statuses[i] = machine::read_file(file, at_position, halves[i].data(), 512, done);
    };
    std::thread first(reader, 0);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return at_disk > 0; });
    }
    std::thread second(reader, 1);
    first.join();
    second.join();
    filter().set_hold({});
    ZwClose(file);
    EXPECT_EQ(statuses[0], STATUS_SUCCESS);
    EXPECT_EQ(statuses[1], STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(halves[0].begin(), halves[0].end(), bytes.begin()));
    EXPECT_TRUE(std::equal(halves[1].begin(), halves[1].end(), bytes.begin() + 512))
        << "the second read began at the first one's position";
}

// The tables' lock is held only while a request looks at them, so a close
// and a device control on a volume whose change is held at its disk write
// go through at once.
TEST_F(FatFiles, ACloseAndADeviceControlDoNotWaitForAChangeInFlight) {
    write_file(u"C:\\Other.bin", pattern(100, 1));
    const HANDLE other = open_nt(u"\\??\\C:\\Other.bin", FILE_READ_DATA | SYNCHRONIZE);
    const HANDLE asking = open_nt(u"\\??\\C:", FILE_READ_DATA | SYNCHRONIZE);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(asking, nullptr);
    PVOID object = nullptr;  // the file object outlives its handle: its close comes later
    ASSERT_EQ(ObReferenceObjectByHandle(other, 0, *IoFileObjectType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    ZwClose(other);
    std::atomic<int> done{0};
    GET_LENGTH_INFORMATION length{};
    NTSTATUS asked = STATUS_PENDING;
    std::thread closer;
    while_a_write_is_held(u"C:\\Changing.bin", pattern(8192, 2), [&] {
        closer = std::thread([&] {
            ObDereferenceObject(object);
            ++done;
            ULONG_PTR returned = 0;
            asked = machine::device_control(asking, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                            sizeof length, returned);
            ++done;
        });
        for (int waited = 0; done < 2 && waited < 2000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(done, 2) << "waited for the change held at the disk";
    });
    closer.join();
    ZwClose(asking);
    EXPECT_EQ(asked, STATUS_SUCCESS);
    EXPECT_GT(length.Length.QuadPart, 0);
    EXPECT_EQ(read_file(u"C:\\Changing.bin"), pattern(8192, 2));
    expect_clean('C');
}

TEST_F(FatFiles, FileOpsRefuseMalformedPayloads) {
    write_file(u"D:\\Target.bin", pattern(1000, 1));
    const HANDLE file = open_nt(u"\\??\\D:\\Target.bin",
                                FILE_READ_DATA | FILE_WRITE_DATA | DELETE | SYNCHRONIZE);
    ASSERT_NE(file, nullptr);
    const std::vector<std::byte> four(4), odd(3), none;
    std::vector<std::byte> short_rename(1 + 4);  // the flag and less than the record's fixed part
    struct Case {
        const char* what;
        std::uint16_t op;
        std::uint32_t code;
        const std::vector<std::byte>& payload;
        std::uint32_t out_length;
    } const cases[] = {
        {"read without its offset", 0x10, 0, four, 16},
        {"write without its offset", 0x11, 0, four, 0},
        {"set without its flag", 0x13, FileBasicInformation, none, 0},
        {"rename shorter than its record", 0x13, FileRenameInformation, short_rename, 0},
        {"pattern of odd bytes", 0x14, 0, odd, 512},
        {"an op outside the file ops", 0x30, 0, none, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(machine::execute_file_op(file, c.op, c.code, c.payload, c.out_length).status,
                  STATUS_INVALID_PARAMETER) << c.what;
    // A rename names its target from the volume's root; a RootDirectory
    // handle that came with it means nothing here and is ignored.
    const std::u16string target = u"\\Renamed.bin";
    std::vector<std::byte> record(offsetof(FILE_RENAME_INFORMATION, FileName) + target.size() * 2);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(record.data());
    rename->RootDirectory = reinterpret_cast<HANDLE>(0x1234);
    rename->FileNameLength = static_cast<ULONG>(target.size() * 2);
    std::memcpy(rename->FileName, target.data(), target.size() * 2);
    EXPECT_EQ(machine::execute_file_op(file, 0x13, FileRenameInformation,
                                       machine::set_payload(false, record), 0).status,
              STATUS_SUCCESS);
    const machine::FileOpReply read =
        machine::execute_file_op(file, 0x10, 0, machine::offset_payload(990), 100);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 10u);
    EXPECT_EQ(read.output.size(), 10u);
    ZwClose(file);
    EXPECT_EQ(read_file(u"D:\\Renamed.bin"), pattern(1000, 1));
}

}  // namespace
