#pragma once
// Control codes sent through every kind of handle on one volume: a file's
// (to read, to read and write), a folder's, the volume's own (attributes
// only, read, read and write). A file's or folder's handle reaches no volume;
// only the volume's own open locks, unlocks or dismounts it; a file-system
// control no file system knows is refused on any handle. The in-process
// kernel's tests and the kernel host's run the same table through a
// KernelSession or a KernelConnection, with a bystander checked after each try.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "machine/disk_records.h"
#include "machine/kernel_session.h"
#include "nt/file_information.h"
#include "nt/file_object.h"
#include "win32/disk_io.h"
#include "win32/types.h"

namespace test_support {

// The file and folder the handles open, below the volume's root; the caller
// makes them (the file not empty, so it has extents).
inline constexpr char16_t rights_file[] = u"\\rights.bin";
inline constexpr char16_t rights_folder[] = u"\\rights";

struct HandleKind {
    const char* name;
    const char16_t* below;  // after the volume's path
    ACCESS_MASK access;
    ULONG options;
    bool administrators_only;  // a plain user's open is refused (STATUS_ACCESS_DENIED)
};

inline constexpr HandleKind handle_kinds[] = {
    {"a file opened to read", rights_file, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
     FILE_NON_DIRECTORY_FILE, false},
    {"a file opened to read and write", rights_file,
     FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, false},
    {"a folder", rights_folder, FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
     FILE_DIRECTORY_FILE, false},
    {"the volume for its attributes", u"", FILE_READ_ATTRIBUTES, 0, false},
    {"the volume opened to read", u"", FILE_READ_DATA, 0, true},
    {"the volume opened to read and write", u"", FILE_READ_DATA | FILE_WRITE_DATA, 0, true},
};
inline constexpr std::size_t handle_kind_count = std::size(handle_kinds);

// A file-system control code no file system knows.
inline constexpr ULONG FSCTL_NOBODY_KNOWS =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x3FF, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct CodeTry {
    const char* name;
    ULONG code;
    machine::ControlMajor major;
    NTSTATUS answer[handle_kind_count];  // on each kind of handle, in handle_kinds' order
};

namespace rights {
inline constexpr NTSTATUS ok = STATUS_SUCCESS, denied = STATUS_ACCESS_DENIED,
                          not_here = STATUS_INVALID_PARAMETER,
                          unknown = STATUS_INVALID_DEVICE_REQUEST,
                          not_locked = STATUS_NOT_LOCKED;
inline constexpr auto device = machine::ControlMajor::device;
inline constexpr auto file_system = machine::ControlMajor::file_system;
}  // namespace rights

// The answers an administrator gets while a bystander holds a file of the
// volume open (so the lock is refused). The volume's attributes-only open
// is a direct device open: no file system sees it, and the I/O manager
// checks each code's access bits and the volume-taking codes against it.
inline constexpr CodeTry code_tries[] = {
    // clang-format off
    //                                                            file read file r/w  folder    attributes read        read-write
    {"set partition info", IOCTL_DISK_SET_PARTITION_INFO, rights::device,
     {rights::denied,   rights::not_here, rights::not_here, rights::denied,  rights::denied,     rights::ok}},
    {"get partition info", IOCTL_DISK_GET_PARTITION_INFO, rights::device,
     {rights::not_here, rights::not_here, rights::not_here, rights::denied,  rights::ok,         rights::ok}},
    {"get partition info ex", IOCTL_DISK_GET_PARTITION_INFO_EX, rights::device,
     {rights::not_here, rights::not_here, rights::not_here, rights::ok,      rights::ok,         rights::ok}},
    {"get length info", IOCTL_DISK_GET_LENGTH_INFO, rights::device,
     {rights::not_here, rights::not_here, rights::not_here, rights::denied,  rights::ok,         rights::ok}},
    {"get drive geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, rights::device,
     {rights::not_here, rights::not_here, rights::not_here, rights::ok,      rights::ok,         rights::ok}},
    {"lock", FSCTL_LOCK_VOLUME, rights::file_system,
     {rights::not_here, rights::not_here, rights::not_here, rights::denied,  rights::denied,     rights::denied}},
    {"unlock", FSCTL_UNLOCK_VOLUME, rights::file_system,
     {rights::not_here, rights::not_here, rights::not_here, rights::denied,  rights::not_locked, rights::not_locked}},
    {"dismount", FSCTL_DISMOUNT_VOLUME, rights::file_system,
     {rights::not_here, rights::not_here, rights::not_here, rights::denied,  rights::ok,         rights::ok}},
    {"an unknown file-system control", FSCTL_NOBODY_KNOWS, rights::file_system,
     {rights::unknown,  rights::unknown,  rights::unknown,  rights::unknown, rights::unknown,    rights::unknown}},
    {"retrieval pointers", FSCTL_GET_RETRIEVAL_POINTERS, rights::file_system,
     {rights::ok,       rights::ok,       rights::ok,       rights::unknown, rights::not_here,   rights::not_here}},
    // clang-format on
};
inline constexpr std::size_t code_try_count = std::size(code_tries) * handle_kind_count;

inline std::string hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(status));
    return text;
}

// One try as it went: its status (the open's, when the open failed) while
// its handle is still open.
struct TryOutcome {
    const CodeTry& code;
    const HandleKind& kind;
    NTSTATUS status;
};

// Runs every code on every kind of handle of `volume` (`\??\C:`) through
// `client`, a KernelSession or a KernelConnection; a caller that is no
// administrator is refused the volume opens that need one. `after(outcome)`
// runs after each try, its handle still open, and returns what it found
// wrong; then a partition type the try set is put back to `type` (the
// volume's own) and the handle closes. Returns a line for each answer other than the table's and
// each finding of `after`; empty when all were as they should be.
template <class Client, class After>
std::string unexpected_controls(Client& client, const std::u16string& volume, bool administrator,
                                std::uint8_t type, After&& after) {
    std::string lines;
    const std::vector<std::byte> retype{std::byte(type ^ 0x80)}, put_back{std::byte(type)};
    const std::vector<std::byte> from_the_start(sizeof(STARTING_VCN_INPUT_BUFFER));
    for (const CodeTry& c : code_tries) {
        for (std::size_t k = 0; k < handle_kind_count; ++k) {
            const HandleKind& kind = handle_kinds[k];
            const std::string name = std::string(c.name) + " through " + kind.name;
            nt::OpenRequest request;
            request.path = volume + kind.below;
            request.access = kind.access | SYNCHRONIZE;
            request.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            request.options = kind.options | FILE_SYNCHRONOUS_IO_NONALERT;
            std::uint32_t handle = 0;
            std::uint64_t information = 0;
            NTSTATUS status = client.open(request, handle, information);
            const bool opened = NT_SUCCESS(status);
            const bool sets = c.code == IOCTL_DISK_SET_PARTITION_INFO;
            if (opened)
                status = client.control(handle, c.major, c.code, sets ? retype : from_the_start, 256)
                             .status;
            const NTSTATUS wanted =
                kind.administrators_only && !administrator ? rights::denied : c.answer[k];
            if (status != wanted)
                lines += name + ": " + hex(status) + ", not " + hex(wanted) + "\n";
            const std::string found = after(TryOutcome{c, kind, status});
            if (!found.empty()) lines += name + ": " + found + "\n";
            if (opened && sets && NT_SUCCESS(status))
                client.control(handle, c.major, c.code, put_back, 0);
            if (opened) client.close(handle);
        }
    }
    return lines;
}

// What a try was let change: an administrator's open of the volume may
// retype its partition and dismount it.
struct LetChange {
    bool table = false;
    bool dismounted = false;
};
LetChange let_change(const TryOutcome& outcome);

// What the tries must leave as it was: another process's handle on a file of
// the volume (root's, opened to read and held throughout), which goes on
// reading and beside which the file opens anew; and the sectors of the disk
// image that hold the partition tables.
class Bystander {
public:
    // Writes the file at `path` (a Win32 path on the volume) and opens it.
    Bystander(std::u16string path, std::filesystem::path image, std::vector<std::uint64_t> sectors);
    ~Bystander();
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;

    // The partition type of the first entry of the first table, as it is now.
    std::uint8_t first_type() const;
    // What is wrong after a try that was let change `let`: a changed table,
    // a handle that no longer reads (after a dismount it was let do, the
    // handle is opened again), a file that does not open beside it. Empty
    // when nothing.
    std::string check(LetChange let);

private:
    std::string tables() const;
    bool reads() const;
    void open();

    std::u16string path_;
    std::filesystem::path image_;
    std::vector<std::uint64_t> sectors_;
    std::string tables_;
    HANDLE handle_ = nullptr;
};

}  // namespace test_support
