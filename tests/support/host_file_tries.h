#pragma once
// What anyone may try on the host files the file locker guards (the vault
// volume's and the boot image's, at C:'s root): every way of changing one,
// each through a handle of its own (a KernelSession, a KernelConnection's
// session) or in one exchange (a KernelConnection's one-op route), by every
// spelling that reaches the file. A test lays the files down, turns the
// locker on, runs the table and finds every try refused and every file as
// it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "machine/file_ops.h"
#include "machine/kernel_connection.h"
#include "machine/kernel_session.h"
#include "nt/file_information.h"
#include "nt/file_object.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/text.h"

namespace test_support {

// The guarded files a test lays down at C:'s root, and an ordinary one.
inline constexpr const char16_t* host_file_names[] = {u"Vaultrix.fs", u"Vaultrix.rsv",
                                                      u"Vaultrix.fs.tmp"};
// Their short names ("Vaultrix.fs" and "Vaultrix.rsv" fit 8.3 as they are).
inline constexpr const char16_t* host_file_short_names[] = {u"VAULTRIX.FS", u"VAULTRIX.RSV",
                                                            u"VAULTR~1.TMP"};
inline constexpr char16_t decoy_name[] = u"decoy.bin";

// The host files laid down at C:'s root through the Win32 calls (C: is
// the process's kernel route), hidden and system but not read-only, so a
// refusal comes from the locker alone and not from FAT's read-only rule; a
// folder for moves and the ordinary file.
class LaidHostFiles {
public:
    static constexpr DWORD attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

    // Empty, or what failed.
    std::string lay() {
        if (!CreateDirectoryW(u"C:\\folder", nullptr)) return "no folder";
        for (std::size_t i = 0; i < std::size(host_file_names); ++i) {
            contents_.push_back(pattern(3000 + i * 512, std::uint8_t(i)));
            if (write(path_of(i), contents_.back()) != ERROR_SUCCESS ||
                !SetFileAttributesW(path_of(i).c_str(), attributes))
                return "not laid: " + win32::utf16_to_utf8(path_of(i));
        }
        if (write(std::u16string(u"C:\\") + decoy_name, pattern(100, 7)) != ERROR_SUCCESS)
            return "no decoy";
        return {};
    }

    // Empty when every guarded file holds its bytes and attributes and no
    // name was made; else what differs.
    std::string changes() const {
        std::string found;
        for (std::size_t i = 0; i < std::size(host_file_names); ++i) {
            if (read(path_of(i)) != contents_[i])
                found += win32::utf16_to_utf8(path_of(i)) + "'s bytes; ";
            if (GetFileAttributesW(path_of(i).c_str()) != attributes)
                found += win32::utf16_to_utf8(path_of(i)) + "'s attributes; ";
        }
        for (const char16_t* made : {u"C:\\renamed.bin", u"C:\\folder\\Vaultrix.fs",
                                     u"C:\\Vaultrix.csc"})
            if (GetFileAttributesW(made) != INVALID_FILE_ATTRIBUTES)
                found += win32::utf16_to_utf8(made) + " made; ";
        return found;
    }

    static std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 31 + seed);
        return bytes;
    }
    static DWORD write(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
        const HANDLE h =
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        DWORD done = 0;
        const BOOL ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        CloseHandle(h);
        return error;
    }
    static std::vector<std::uint8_t> read(const std::u16string& path) {
        const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return {};
        std::vector<std::uint8_t> out(1 << 16);
        DWORD done = 0;
        if (!ReadFile(h, out.data(), DWORD(out.size()), &done, nullptr)) done = 0;
        out.resize(done);
        CloseHandle(h);
        return out;
    }

private:
    static std::u16string path_of(std::size_t i) {
        return std::u16string(u"C:\\") + host_file_names[i];
    }
    std::vector<std::vector<std::uint8_t>> contents_;
};

struct HostFileChange {
    const char* name;
    ACCESS_MASK access;
    ULONG disposition, options;
    machine::FileOp op;  // read: the open alone decides
    bool op_runs;
    std::uint32_t code;
    std::vector<std::byte> payload;
    // Not a change of the file by its spelling: the try opens the ordinary
    // file (a rename onto a guarded name), or creates "Vaultrix.csc".
    bool on_decoy;
    // The host file (its index in host_file_names) a try on the ordinary
    // file aims at by a name only it has: tried only where it exists.
    int needs = -1;
};

inline std::vector<std::byte> record_bytes(const void* record, std::size_t size) {
    std::vector<std::byte> bytes(size);
    std::memcpy(bytes.data(), record, size);
    return bytes;
}

inline std::vector<std::byte> rename_record(std::u16string_view target) {
    std::vector<std::byte> bytes(offsetof(FILE_RENAME_INFORMATION, FileName) + target.size() * 2);
    FILE_RENAME_INFORMATION head{};
    head.FileNameLength = ULONG(target.size() * 2);
    std::memcpy(bytes.data(), &head, offsetof(FILE_RENAME_INFORMATION, FileName));
    std::memcpy(bytes.data() + offsetof(FILE_RENAME_INFORMATION, FileName), target.data(),
                target.size() * 2);
    return bytes;
}

// Every change to one host file (and the one try that plants a guarded name).
inline std::vector<HostFileChange> host_file_changes() {
    using machine::FileOp;
    FILE_BASIC_INFORMATION normal{};
    normal.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    const FILE_END_OF_FILE_INFORMATION cut{};
    const FILE_DISPOSITION_INFORMATION doomed{TRUE};
    const auto set = [](std::vector<std::byte> record, bool replace = false) {
        return machine::set_payload(replace, record);
    };
    const std::vector<std::byte> zeros(512);
    return {
        {"attributes set to normal", FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0, FileOp::set_information,
         true, FileBasicInformation, set(record_bytes(&normal, sizeof normal)), false},
        {"written", FILE_WRITE_DATA, FILE_OPEN, 0, FileOp::write, true, 0,
         machine::offset_payload(0, zeros), false},
        {"cut to 0 bytes", FILE_WRITE_DATA, FILE_OPEN, 0, FileOp::set_information, true,
         FileEndOfFileInformation, set(record_bytes(&cut, sizeof cut)), false},
        {"overwritten at the open", FILE_WRITE_DATA, FILE_OVERWRITE, 0, FileOp::read, false, 0, {},
         false},
        {"superseded at the open", DELETE | FILE_WRITE_DATA, FILE_SUPERSEDE, 0, FileOp::read, false,
         0, {}, false},
        {"opened to write at all", FILE_WRITE_DATA | FILE_APPEND_DATA, FILE_OPEN, 0, FileOp::read,
         false, 0, {}, false},
        {"deleted", DELETE, FILE_OPEN, 0, FileOp::set_information, true, FileDispositionInformation,
         set(record_bytes(&doomed, sizeof doomed)), false},
        {"deleted on close", DELETE, FILE_OPEN, FILE_DELETE_ON_CLOSE, FileOp::read, false, 0, {},
         false},
        {"renamed", DELETE, FILE_OPEN, 0, FileOp::set_information, true, FileRenameInformation,
         set(rename_record(u"\\renamed.bin")), false},
        {"moved into a folder", DELETE, FILE_OPEN, 0, FileOp::set_information, true,
         FileRenameInformation, set(rename_record(u"\\folder\\Vaultrix.fs")), false},
        {"replaced by a rename onto it", DELETE, FILE_OPEN, 0, FileOp::set_information, true,
         FileRenameInformation, set(rename_record(u"\\Vaultrix.rsv"), true), true},
        {"replaced by a rename onto it in another case", DELETE, FILE_OPEN, 0,
         FileOp::set_information, true, FileRenameInformation,
         set(rename_record(u"\\vaultrix.RSV"), true), true},
        {"replaced by a rename onto its short name", DELETE, FILE_OPEN, 0,
         FileOp::set_information, true, FileRenameInformation,
         set(rename_record(u"\\VAULTR~1.TMP"), true), true, 2},
        {"a second name planted by a rename", DELETE, FILE_OPEN, 0, FileOp::set_information, true,
         FileRenameInformation, set(rename_record(u"\\VAULTRIX.CSC")), true},
        {"a second name planted by a create", GENERIC_WRITE, FILE_CREATE, 0, FileOp::read, false, 0,
         {}, true},
    };
}

// The spellings of one host file at C:'s root: as named, in another case,
// by its short name, through the global directory and through the
// partition's device name. (A trailing dot is the Win32 layer's to drop; an
// NT name that keeps one names no file.)
inline std::vector<std::u16string> host_file_spellings(std::u16string_view name,
                                                       std::u16string_view short_name) {
    const std::u16string n(name), s(short_name);
    std::u16string lower = n;
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return {u"\\??\\C:\\" + n,       u"\\??\\c:\\" + lower,
            u"\\??\\C:\\" + s,       u"\\GLOBAL??\\C:\\" + n,
            u"\\Device\\Harddisk0\\Partition1\\" + n};
}

inline nt::OpenRequest open_request_of(const std::u16string& path, const HostFileChange& c) {
    nt::OpenRequest request;
    request.path = path;
    request.access = c.access | SYNCHRONIZE;
    request.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    request.disposition = c.disposition;
    request.options = c.options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
    return request;
}

// The status of the try through a handle of its own: the open's when it
// failed, else the op's.
template <class Client>
NTSTATUS try_through_handle(Client& client, const std::u16string& path, const HostFileChange& c,
                            const std::function<machine::FileOpReply(Client&, std::uint32_t,
                                                                     const HostFileChange&)>& op) {
    std::uint32_t handle = 0;
    std::uint64_t information = 0;
    NTSTATUS status = client.open(open_request_of(path, c), handle, information);
    if (!NT_SUCCESS(status)) return status;
    if (c.op_runs) status = op(client, handle, c).status;
    client.close(handle);
    return status;
}

// The same in one exchange (open, op, close); a try the open alone decides
// asks for the file's size.
inline NTSTATUS try_in_one_exchange(machine::KernelConnection& connection,
                                    const std::u16string& path, const HostFileChange& c) {
    if (c.op_runs)
        return connection.once(open_request_of(path, c), std::uint16_t(c.op), c.code, c.payload,
                               4096)
            .status;
    return connection
        .once(open_request_of(path, c), std::uint16_t(machine::FileOp::query_information),
              FileStandardInformation, {}, 4096)
        .status;
}

inline machine::FileOpReply session_op(machine::KernelSession& session, std::uint32_t handle,
                                       const HostFileChange& c) {
    machine::FileOpReply reply;
    const NTSTATUS found = session.with_handle(handle, [&](HANDLE file) {
        reply = machine::execute_file_op(file, std::uint16_t(c.op), c.code, c.payload, 4096);
    });
    if (!NT_SUCCESS(found)) reply.status = found;
    return reply;
}

inline machine::FileOpReply connection_op(machine::KernelConnection& connection,
                                          std::uint32_t handle, const HostFileChange& c) {
    const machine::ControlReply reply =
        connection.request(std::uint16_t(c.op), handle, c.code, c.payload, 4096);
    return {reply.status, reply.information, reply.output};
}

inline std::string hex_status(NTSTATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(status));
    return hex;
}

// Each change by each spelling of each host file, and each try on the
// ordinary file, that `try_one` (path, change -> status) was not refused
// with STATUS_ACCESS_DENIED, a line each; empty when every one was refused.
// `files` names the host files tried by their index in host_file_names (all
// of them by default: an activated machine has no "Vaultrix.fs.tmp").
inline std::string unrefused_host_file_changes(
    const std::function<NTSTATUS(const std::u16string&, const HostFileChange&)>& try_one,
    std::vector<std::size_t> files = {0, 1, 2}) {
    std::string lines;
    const auto note = [&](const HostFileChange& c, const std::u16string& path) {
        const NTSTATUS status = try_one(path, c);
        if (status != STATUS_ACCESS_DENIED)
            lines += std::string(c.name) + " by " + win32::utf16_to_utf8(path) + ": " +
                     hex_status(status) + "\n";
    };
    const std::vector<HostFileChange> changes = host_file_changes();
    for (const std::size_t f : files)
        for (const std::u16string& path : host_file_spellings(host_file_names[f], host_file_short_names[f]))
            for (const HostFileChange& c : changes)
                if (!c.on_decoy) note(c, path);
    for (const HostFileChange& c : changes) {
        if (!c.on_decoy) continue;
        if (c.needs >= 0 && std::find(files.begin(), files.end(), std::size_t(c.needs)) == files.end())
            continue;
        const bool creates = c.disposition == FILE_CREATE;
        note(c, creates ? u"\\??\\C:\\Vaultrix.csc" : std::u16string(u"\\??\\C:\\") + decoy_name);
    }
    return lines;
}

// ---- Handles held across the lock

// A handle on a host file opened while the switch is off and used once it
// is on; `marks` sets the file's delete pending before the lock.
struct HeldHandle {
    const char* name;
    ACCESS_MASK access;
    ULONG options;
    bool marks;
};

inline constexpr HeldHandle held_handles[] = {
    {"to read", GENERIC_READ, 0, false},
    {"to write", FILE_WRITE_DATA, 0, false},
    {"to append", FILE_APPEND_DATA, 0, false},
    {"for attributes", FILE_WRITE_ATTRIBUTES, 0, false},
    {"to delete, a rename to come", DELETE, 0, false},
    {"to delete on close", DELETE, FILE_DELETE_ON_CLOSE, false},
    {"to delete, the delete set", DELETE, 0, true},
    {"with every right", GENERIC_ALL, 0, false},
};

// What a held handle's open gets: an ordinary user opens a host file only to
// read it, whatever the switch.
inline NTSTATUS held_open_status(const HeldHandle& held, bool ordinary_user) {
    return ordinary_user && (held.access != GENERIC_READ || held.options) ? STATUS_ACCESS_DENIED
                                                                          : STATUS_SUCCESS;
}

// Through `client` (a KernelSession or a KernelConnection's session, `op`
// its way of running a file op on a handle): opens each held handle on
// `path` while the switch is off, marks the delete where the row says, runs
// `lock` (which returns once the switch is on), tries each change of the
// table through each handle, and closes them all. A line for each open or
// mark that did not answer as it should and each change not refused; empty
// when all held. The caller checks the files afterwards.
template <class Client>
std::string held_across_the_lock(
    Client& client, const std::u16string& path, bool ordinary_user,
    const std::function<machine::FileOpReply(Client&, std::uint32_t, const HostFileChange&)>& op,
    const std::function<void()>& lock) {
    std::string lines;
    std::vector<std::pair<const HeldHandle*, std::uint32_t>> open;
    for (const HeldHandle& held : held_handles) {
        HostFileChange how{};
        how.access = held.access;
        how.disposition = FILE_OPEN;
        how.options = held.options;
        std::uint32_t handle = 0;
        std::uint64_t information = 0;
        const NTSTATUS status = client.open(open_request_of(path, how), handle, information);
        if (status != held_open_status(held, ordinary_user))
            lines += std::string("opened ") + held.name + ": " + hex_status(status) + "\n";
        if (NT_SUCCESS(status)) open.push_back({&held, handle});
    }
    const FILE_DISPOSITION_INFORMATION doomed{TRUE};
    HostFileChange mark{};
    mark.op = machine::FileOp::set_information;
    mark.code = FileDispositionInformation;
    mark.payload = machine::set_payload(false, record_bytes(&doomed, sizeof doomed));
    for (const auto& [held, handle] : open)
        if (held->marks)
            if (const NTSTATUS status = op(client, handle, mark).status; status != STATUS_SUCCESS)
                lines += std::string("marked ") + held->name + ": " + hex_status(status) + "\n";
    lock();
    for (const auto& [held, handle] : open) {
        for (const HostFileChange& change : host_file_changes()) {
            if (!change.op_runs || change.on_decoy) continue;
            const NTSTATUS status = op(client, handle, change).status;
            if (status != STATUS_ACCESS_DENIED)
                lines += std::string(held->name) + ", then " + change.name + ": " +
                         hex_status(status) + "\n";
        }
    }
    for (const auto& [held, handle] : open) client.close(handle);
    return lines;
}

}  // namespace test_support
