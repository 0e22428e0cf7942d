// Win32 file calls on routed paths as opens and requests on the in-process
// kernel's file systems.

#include "machine/kernel_file_route.h"

#include <cstring>
#include <mutex>

#include "fork_safe_mutex.h"
#include "machine/drive_table.h"
#include "machine/file_ops.h"
#include "machine/kernel_client.h"
#include "machine/kernel_connection_pool.h"
#include "machine/kernel_session.h"
#include "machine/machine.h"
#include "nt/kernel.h"
#include "nt/object.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/identity.h"

namespace machine {
namespace {

// Serves Win32 file calls on drive, volume and UNC paths by rewriting them as NT paths and sending
// opens and file ops to a kernel. An open picks the kernel registered in this process or else the
// machine's kernel host, and hides the choice behind a FileChannel that owns the open handle. A
// handle that stays open is a RoutedFile, which keeps its own position and sends an explicit
// offset with each transfer; the path calls hold a channel for one call only. The public methods
// ask serves first and pass other paths to others_, or answer a not-found error without it.
constexpr std::u16string_view device_prefix = u"\\\\.\\";

struct NtPath {
    std::u16string full;    // "\??\X:\rest"
    std::u16string volume;  // "\??\X:" : what names the volume
    std::u16string rest;    // "\rest" from the volume's root, or empty
};

// ASCII letters only, so clearing or setting bit 0x20 on a character that passed is a plain change
// of case, which the drive lookups below depend on.
bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Splits "\??\" + `tail` after the volume's own name, which takes `parts`
// backslash-separated names.
NtPath split_tail(std::u16string_view tail, int parts) {
    NtPath p;
    std::size_t cut = 0;
    // Each pass finds the backslash after one more name. `UNC\server\share\dir` with three parts
    // stops at 3, 10 and then 16, so the volume is `UNC\server\share` and the rest `\dir`. The
    // npos test matters: npos + 1 wraps to 0 and the search would start over from the front.
    for (int i = 0; i < parts && cut != std::u16string_view::npos; ++i)
        cut = tail.find(u'\\', i == 0 ? 0 : cut + 1);
    // When the tail has fewer names than asked for, cut is npos, the whole tail becomes the volume
    // and the rest stays empty.
    const std::u16string_view volume = tail.substr(0, cut);
    p.volume = u"\\??\\" + std::u16string(volume);
    p.rest = cut == std::u16string_view::npos ? u"" : std::u16string(tail.substr(cut));
    p.full = p.volume + p.rest;
    return p;
}

// Accepts more than serves does: whatever serves answers true for converts here, which is why
// callers that asked serves first may ignore the result. On false, `out` is left as it was.
bool to_nt(const std::u16string& path, NtPath& out) {
    if (path.size() >= 2 && is_letter(path[0]) && path[1] == u':') {
        out = split_tail(path, 1);
        return true;
    }
    // Tested before the UNC form, because `\\.\` begins with two backslashes as well and `\\.\C:`
    // would otherwise be read as a server named `.`.
    if (path.rfind(device_prefix, 0) == 0) {
        out = split_tail(std::u16string_view(path).substr(device_prefix.size()), 1);
        return true;
    }
    if (path.rfind(u"\\\\", 0) == 0) {
        out = split_tail(u"UNC\\" + path.substr(2), 3);
        return true;
    }
    return false;
}

// Where an open routed file's requests go. The in-process kernel runs the
// file ops itself; a kernel host's connection carries the same ops.
class FileChannel {
public:
    // Channels are held and destroyed through this base, and destroying one is how a handle gets
    // closed; no separate close call exists.
    virtual ~FileChannel() = default;
    virtual FileOpReply op(FileOp op, std::uint32_t code, std::span<const std::byte> payload,
                           std::uint32_t out_length) = 0;
    virtual FileOpReply control(bool file_system, ULONG code, std::span<const std::byte> in,
                                ULONG out_length) = 0;
    // The most one read or write op carries; larger transfers go in pieces.
    virtual DWORD max_transfer() const { return file_op_cap - 4096; }
};

// A handle of the in-process kernel, through a session of its own: the
// same executor, caller context (this process's, UserMode) and storage-device
// rule as the kernel host applies to a connection. The session closes the
// handle on the boot it came from, if that still runs.
class LocalChannel : public FileChannel {
public:
    // The caller's identity is asked for once for each channel, and so once for each open on the
    // in-process kernel.
    LocalChannel() : session_(KernelSession::caller_of(win32::process_identity())) {}
    // Must succeed before op or control is used, since it is what fills handle_. open_nt_once
    // calls it straight after construction and drops the channel when it fails.
    NTSTATUS open(const nt::OpenRequest& request, std::uint64_t& information) {
        std::lock_guard lock(mutex_);
        return session_.open(request, handle_, information);
    }
    // One request whatever the size, so a write the volume cannot hold
    // fails whole.
    DWORD max_transfer() const override { return 0xFFFFFFFF; }
    FileOpReply op(FileOp op, std::uint32_t code, std::span<const std::byte> payload,
                   std::uint32_t out_length) override {
        std::lock_guard lock(mutex_);
        FileOpReply reply;
        // Two statuses are in play. The one from with_handle stands in for the reply when it
        // fails; otherwise the op's own outcome, good or bad, is in `reply`.
        const NTSTATUS status = session_.with_handle(handle_, [&](HANDLE file) {
            reply = execute_file_op(file, static_cast<std::uint16_t>(op), code, payload, out_length);
        });
        if (!NT_SUCCESS(status)) return {status, 0, {}};
        return reply;
    }
    FileOpReply control(bool file_system, ULONG code, std::span<const std::byte> in,
                        ULONG out_length) override {
        std::lock_guard lock(mutex_);
        ControlReply r = session_.control(
            handle_, file_system ? ControlMajor::file_system : ControlMajor::device, code, in,
            out_length);
        return {r.status, r.information, std::move(r.output)};
    }

private:
    std::mutex mutex_;  // a session serves one thread at a time
    KernelSession session_;
    std::uint32_t handle_ = 0;
};

// A handle of the kernel host, over a connection of the process's pool; the
// same ops travel as frames.
class RemoteChannel : public FileChannel {
public:
    // Takes over the leased connection together with the handle opened on it. The handle number
    // has meaning on that connection, so the two stay together for the channel's life.
    RemoteChannel(std::unique_ptr<PooledConnection> connection, std::uint32_t handle)
        : connection_(std::move(connection)), handle_(handle) {}
    // The body runs before the members are destroyed, so the handle is closed while the connection
    // is still held.
    ~RemoteChannel() override { connection_->close(handle_); }

    // No lock is taken here, unlike in LocalChannel; the order of requests from several threads is
    // left to the connection.
    FileOpReply op(FileOp op, std::uint32_t code, std::span<const std::byte> payload,
                   std::uint32_t out_length) override {
        ControlReply r = connection_->request(static_cast<std::uint16_t>(op), handle_, code,
                                              payload, out_length);
        return {r.status, r.information, std::move(r.output)};
    }
    FileOpReply control(bool file_system, ULONG code, std::span<const std::byte> in,
                        ULONG out_length) override {
        ControlReply r = connection_->control(
            handle_, file_system ? ControlMajor::file_system : ControlMajor::device, code, in,
            out_length);
        return {r.status, r.information, std::move(r.output)};
    }

private:
    std::unique_ptr<PooledConnection> connection_;
    std::uint32_t handle_;
};

// Leases a connection, opens on it, and on success moves both into a channel. On a failed open
// `channel` stays untouched and the lease ends with the local pointer, while `information` is
// still written.
NTSTATUS open_remote(const nt::OpenRequest& request, std::unique_ptr<FileChannel>& channel,
                     ULONG_PTR& information) {
    const Machine* m = current_machine();
    if (!m) return STATUS_OBJECT_PATH_NOT_FOUND;
    std::unique_ptr<PooledConnection> connection;
    NTSTATUS status = PooledConnection::lease(*m, connection);
    if (!NT_SUCCESS(status)) return STATUS_OBJECT_PATH_NOT_FOUND;  // no kernel host: no drives
    std::uint32_t handle = 0;
    std::uint64_t info = 0;
    status = connection->open(request, handle, info);
    information = static_cast<ULONG_PTR>(info);
    if (NT_SUCCESS(status)) channel = std::make_unique<RemoteChannel>(std::move(connection), handle);
    return status;
}

// Used for the short opens made on behalf of path calls, so that they put no sharing limit of
// their own on other openers. It does not lift limits that existing handles have set.
constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An open as every open here asks it: synchronous, its handle waitable.
nt::OpenRequest open_request(const std::u16string& path, ACCESS_MASK access, ULONG share,
                             ULONG disposition, ULONG options, ULONG attributes) {
    nt::OpenRequest request;
    request.path = path;
    // NT refuses a synchronous open that does not also ask for SYNCHRONIZE, so this bit and
    // FILE_SYNCHRONOUS_IO_NONALERT below have to be added together.
    request.access = access | SYNCHRONIZE;
    request.share = share;
    request.disposition = disposition;
    request.options = options | FILE_SYNCHRONOUS_IO_NONALERT;
    request.attributes = attributes;
    return request;
}

// Opens on the kernel registered in this process, else through the
// machine's kernel host (the device route's rule too).
NTSTATUS open_nt_once(const std::u16string& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, ULONG attributes, std::unique_ptr<FileChannel>& channel,
                      ULONG_PTR& information) {
    const nt::OpenRequest request =
        open_request(path, access, share, disposition, options, attributes);
    // The choice is made anew for each open. A channel already open stays with the kernel it was
    // opened on, even if the registration changes later.
    if (!registered_kernel()) return open_remote(request, channel, information);
    auto local = std::make_unique<LocalChannel>();
    std::uint64_t info = 0;
    const NTSTATUS status = local->open(request, info);
    information = static_cast<ULONG_PTR>(info);
    if (NT_SUCCESS(status)) channel = std::move(local);
    return status;
}

// A removable drive whose disk is gone keeps its letter (see drive_table.h):
// what is opened there is not ready rather than not found.
bool drive_without_disk(std::u16string_view path) {
    constexpr std::u16string_view prefix = u"\\??\\";
    if (path.size() < 6 || path.substr(0, 4) != prefix || !is_letter(path[4]) || path[5] != u':' ||
        (path.size() > 6 && path[6] != u'\\'))
        return false;
    const DriveTable drives = current_drives();
    // Clearing bit 0x20 makes the letter upper case, `c` (0x63) becoming `C` (0x43), so a path may
    // spell its drive either way. A letter absent from the table counts as an ordinary miss, not
    // as a drive without a disk.
    const auto it = drives.find(static_cast<char>(path[4] & ~0x20));
    return it != drives.end() && !it->second.present;
}

// An open's status, as a drive without its disk answers it.
NTSTATUS opened_status(NTSTATUS status, std::u16string_view path) {
    const bool not_found = status == STATUS_OBJECT_NAME_NOT_FOUND ||
                           status == STATUS_OBJECT_PATH_NOT_FOUND || status == STATUS_NO_SUCH_DEVICE;
    // The drive table is consulted just for the not-found statuses, because of the short circuit.
    // Success, access denied and the rest pass through unchanged at no extra cost.
    return not_found && drive_without_disk(path) ? STATUS_DEVICE_NOT_READY : status;
}

NTSTATUS open_nt(const std::u16string& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                 ULONG options, ULONG attributes, std::unique_ptr<FileChannel>& channel,
                 ULONG_PTR& information) {
    return opened_status(open_nt_once(path, access, share, disposition, options, attributes,
                                      channel, information),
                         path);
}

// One op on a path opened for it alone (shared with all, existing only):
// the open, the op and the close travel to a kernel host as one request.
// The op's reply, or the open's failure.
FileOpReply op_once(const std::u16string& path, ACCESS_MASK access, ULONG options, FileOp op,
                    std::uint32_t code, std::span<const std::byte> payload, std::uint32_t out_length) {
    // On the in-process kernel the steps are made one by one; the channel is destroyed on return,
    // which closes the handle once the reply has been taken.
    if (registered_kernel()) {
        std::unique_ptr<FileChannel> channel;
        ULONG_PTR information = 0;
        const NTSTATUS status =
            open_nt(path, access, share_all, FILE_OPEN, options, 0, channel, information);
        if (!NT_SUCCESS(status)) return {status, 0, {}};
        return channel->op(op, code, payload, out_length);
    }
    const Machine* m = current_machine();
    std::unique_ptr<PooledConnection> connection;
    // The null test has to stand before the lease, which dereferences `m`.
    if (!m || !NT_SUCCESS(PooledConnection::lease(*m, connection)))
        return {STATUS_OBJECT_PATH_NOT_FOUND, 0, {}};  // no kernel host: no drives
    ControlReply r = connection->once(open_request(path, access, share_all, FILE_OPEN, options, 0),
                                      static_cast<std::uint16_t>(op), code, payload, out_length);
    // The reply carries one status for the open and the op together, so the rule for a drive
    // without its disk is applied here; this path does not go through open_nt.
    return {opened_status(r.status, path), r.information, std::move(r.output)};
}

std::int64_t filetime_value(const FILETIME& t) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 0x100000002, and filetime_of splits it back into the same halves.
    return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}
FILETIME filetime_of(std::int64_t v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(static_cast<std::uint64_t>(v) >> 32)};
}

template <class Record>
NTSTATUS record_of(const FileOpReply& r, Record& out) {
    // A success with too few bytes becomes a failure, so a caller never reads a half-filled
    // record. Bytes beyond the record are ignored, and on any failure `out` keeps what it held.
    if (NT_SUCCESS(r.status) && r.output.size() < sizeof(Record)) return STATUS_INFO_LENGTH_MISMATCH;
    if (NT_SUCCESS(r.status)) std::memcpy(&out, r.output.data(), sizeof(Record));
    return r.status;
}

template <class Record>
NTSTATUS query_record(FileChannel& channel, FileOp op, int what, Record& out) {
    // The information class travels as the op's code, and the room asked for is exactly one
    // record, so this suits records of fixed size and not those that end in a name.
    return record_of(channel.op(op, static_cast<std::uint32_t>(what), {}, sizeof(Record)), out);
}

template <class Record>
NTSTATUS set_record(FileChannel& channel, int what, const Record& record, bool replace = false) {
    // The record's bytes are sent as they lie in memory, so Record must be a plain structure of
    // fixed size. A rename has its name behind the structure and is therefore put together by hand
    // in KernelFileRoute::move.
    const auto* bytes = reinterpret_cast<const std::byte*>(&record);
    return channel.op(FileOp::set_information, static_cast<std::uint32_t>(what),
                      set_payload(replace, std::span(bytes, sizeof(Record))), 0).status;
}

// The file object behind a routed handle. The position lives here and not in the kernel's file
// object. mutex_ guards it in seek, set_end and transfer; flush, the time calls and the control
// calls do not touch it and take no lock, so they can run beside a long transfer.
class RoutedFile : public win32::FileObject {
public:
    // Handed out by reference so that the open can fill it in place. It must be filled before any
    // other method is called, since they use the channel without testing it.
    std::unique_ptr<FileChannel>& channel() { return channel_; }

    BOOL read(void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) override {
        return transfer(buffer, size, done, at, false);
    }
    BOOL write(const void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) override {
        // The const is dropped just to share transfer; with `writing` true the buffer is only
        // read.
        return transfer(const_cast<void*>(buffer), size, done, at, true);
    }

    BOOL seek(LONGLONG distance, DWORD method, LONGLONG& position) override {
        std::lock_guard lock(mutex_);
        LONGLONG base = 0;
        if (method == FILE_CURRENT) base = position_;
        else if (method == FILE_END) {
            LONGLONG size = 0;
            // size_of is used and not size, because size locks mutex_ and it is already held here.
            if (!size_of(size)) return FALSE;
            base = size;
        } else if (method != FILE_BEGIN) {
            return win32::fail(ERROR_INVALID_PARAMETER);
        }
        // Tested before anything is stored, so a refused seek leaves the position alone. With a
        // size of 100, FILE_END and -30 give 70, while -101 fails. Going past the end is allowed
        // and asks nothing of the file.
        if (base + distance < 0) return win32::fail(131);  // ERROR_NEGATIVE_SEEK
        position = position_ = base + distance;
        return TRUE;
    }
    BOOL size(LONGLONG& size) override {
        std::lock_guard lock(mutex_);
        return size_of(size);
    }
    BOOL set_end() override {
        std::lock_guard lock(mutex_);
        FILE_END_OF_FILE_INFORMATION info{};
        // The file is cut or extended to the current position. The lock keeps another thread's
        // seek or transfer from moving that position until the request has been answered.
        info.EndOfFile.QuadPart = position_;
        return done(set_record(*channel_, FileEndOfFileInformation, info));
    }
    BOOL flush() override { return done(channel_->op(FileOp::flush, 0, {}, 0).status); }
    BOOL get_times(FILETIME* creation, FILETIME* access, FILETIME* write) override {
        FILE_BASIC_INFORMATION info{};
        if (!done(query_record(*channel_, FileOp::query_information, FileBasicInformation, info)))
            return FALSE;
        if (creation) *creation = filetime_of(info.CreationTime.QuadPart);
        if (access) *access = filetime_of(info.LastAccessTime.QuadPart);
        if (write) *write = filetime_of(info.LastWriteTime.QuadPart);
        return TRUE;
    }
    BOOL set_times(const FILETIME* creation, const FILETIME* access, const FILETIME* write) override {
        // Starts zeroed because NT takes a zero time or zero attributes in this record as "leave
        // unchanged". Times passed as null, and the attributes, therefore keep their values.
        FILE_BASIC_INFORMATION info{};
        if (creation) info.CreationTime.QuadPart = filetime_value(*creation);
        if (access) info.LastAccessTime.QuadPart = filetime_value(*access);
        if (write) info.LastWriteTime.QuadPart = filetime_value(*write);
        return done(set_record(*channel_, FileBasicInformation, info));
    }
    BOOL device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                           LPDWORD returned, LPOVERLAPPED) override {
        // Cleared first, so the early refusals below report no bytes.
        if (returned) *returned = 0;
        // A null buffer is acceptable only together with a size of zero.
        if ((!in && in_size) || (!out && out_size)) return win32::fail(ERROR_NOACCESS);
        // The upper 16 bits of a control code hold its device type. For 0x00090018 that is 9, the
        // file system type, and the request goes to the file system; other types go to the device.
        const bool file_system = (code >> 16) == FILE_DEVICE_FILE_SYSTEM;
        const FileOpReply r = control(file_system, code, in, in_size, out, out_size);
        if (returned) *returned = static_cast<DWORD>(r.output.size());
        // The part that fitted has been copied and counted by now, so the caller receives data and
        // ERROR_MORE_DATA together.
        if (r.status == STATUS_BUFFER_OVERFLOW) return win32::fail(ERROR_MORE_DATA);
        return done(r.status);
    }

    // The FSCTL path of NtFsControlFile: to the file system whatever the code.
    FileOpReply fs_control(ULONG code, const void* in, ULONG in_size, void* out, ULONG out_size) {
        return control(true, code, in, in_size, out, out_size);
    }

private:
    FileOpReply control(bool file_system, ULONG code, const void* in, ULONG in_size, void* out,
                        ULONG out_size) {
        const auto* bytes = static_cast<const std::byte*>(in);
        // A null input becomes an empty span whatever size came with it. This matters for
        // fs_control, which does not make the null checks that device_io_control makes.
        FileOpReply r = channel_->control(file_system, code,
                                          std::span(bytes, bytes ? in_size : 0), out_size);
        // Skipped for an empty reply, as `out` may then be null and memcpy must not be given a
        // null pointer.
        if (!r.output.empty()) std::memcpy(out, r.output.data(), r.output.size());
        return r;
    }
    static BOOL done(NTSTATUS status) {
        // Success also resets the last error. NT_SUCCESS is false for warnings as well as errors,
        // so a warning status ends in win32::fail too.
        if (NT_SUCCESS(status)) return SetLastError(ERROR_SUCCESS), TRUE;
        return win32::fail(win32_error_of(status));
    }
    // The caller holds mutex_; this takes no lock itself.
    BOOL size_of(LONGLONG& size) {
        FILE_STANDARD_INFORMATION info{};
        if (!done(query_record(*channel_, FileOp::query_information, FileStandardInformation, info)))
            return FALSE;
        size = info.EndOfFile.QuadPart;
        return TRUE;
    }
    // Larger transfers go in pieces the channel allows; a short piece ends it.
    BOOL transfer(void* buffer, DWORD size, DWORD& count, const std::uint64_t* at, bool writing) {
        count = 0;
        std::lock_guard lock(mutex_);
        // With `at` given, the shared position is neither used here nor moved at the end. Without
        // it, the lock is what keeps two threads from starting at the same offset.
        const std::uint64_t start = at ? *at : static_cast<std::uint64_t>(position_);
        auto* bytes = static_cast<std::byte*>(buffer);
        const DWORD piece = channel_->max_transfer();
        NTSTATUS status = STATUS_SUCCESS;
        // Ten bytes with pieces of four go as 4, 4 and 2, at start, start + 4 and start + 8. If
        // the second moves only 3, the loop ends with a count of 7. The in-process channel's limit
        // is the largest DWORD, so there the first piece is the whole transfer. A size of zero
        // sends nothing and succeeds.
        while (count < size) {
            const DWORD n = std::min(size - count, piece);
            const std::uint64_t offset = start + count;
            FileOpReply r;
            if (writing) {
                std::vector<std::byte> payload = offset_payload(offset, std::span(bytes + count, n));
                r = channel_->op(FileOp::write, 0, payload, 0);
                // The payload is the eight-byte offset followed by a copy of the caller's data.
                // That copy is wiped before the vector gives its memory back, and before the
                // status is looked at, so a failed write is covered too.
                vxlx::secure_zero(payload.data() + 8, n);
            } else {
                r = channel_->op(FileOp::read, 0, offset_payload(offset), n);
            }
            // The file's bytes (a wrapped key, say) have one copy from here
            // on: the caller's. The reply's goes back to the heap wiped.
            const std::size_t copied =
                std::min<std::size_t>(std::min<std::uint64_t>(r.information, n), r.output.size());
            // The amount is the least of what the reply claims, what was asked for and what
            // actually arrived, so neither buffer is overrun when these disagree.
            if (!writing && copied) std::memcpy(bytes + count, r.output.data(), copied);
            vxlx::secure_zero(r.output.data(), r.output.size());
            status = r.status;
            if (status == STATUS_END_OF_FILE && !writing) status = STATUS_SUCCESS;  // 0 bytes at the end
            // Earlier pieces stay in `count` even though the call then fails, but the position is
            // not moved for them.
            if (!NT_SUCCESS(status)) break;
            const DWORD moved = static_cast<DWORD>(std::min<std::uint64_t>(r.information, n));
            count += moved;
            if (moved < n) break;
        }
        // The position moves once, after the last piece, and only when the call succeeded and used
        // it.
        if (!at && NT_SUCCESS(status)) position_ += static_cast<LONGLONG>(count);
        return done(status);
    }

    std::unique_ptr<FileChannel> channel_;
    ForkSafeMutex mutex_;  // the position, and a transfer's pieces in a row
    LONGLONG position_ = 0;
};

// OPEN_EXISTING and any unlisted value fall to FILE_OPEN, the one choice that neither creates nor
// truncates.
ULONG nt_disposition(DWORD disposition) {
    switch (disposition) {
    case CREATE_NEW: return FILE_CREATE;
    case CREATE_ALWAYS: return FILE_OVERWRITE_IF;
    case OPEN_ALWAYS: return FILE_OPEN_IF;
    case TRUNCATE_EXISTING: return FILE_OVERWRITE;
    default: return FILE_OPEN;
    }
}

// Opens `path` for one call that needs the handle only briefly.
DWORD open_for(const std::u16string& path, ACCESS_MASK access, ULONG options,
               std::unique_ptr<FileChannel>& channel, NtPath* parts = nullptr) {
    NtPath nt;
    if (!to_nt(path, nt)) return ERROR_PATH_NOT_FOUND;
    // Filled before the open, so the split path is there for the caller even when the open fails.
    // The handle lasts as long as the caller keeps `channel`.
    if (parts) *parts = nt;
    ULONG_PTR information = 0;
    const NTSTATUS status = open_nt(nt.full, access, share_all, FILE_OPEN, options, 0, channel,
                                    information);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : win32_error_of(status);
}

DWORD dispose(const std::u16string& path, ULONG options) {
    std::unique_ptr<FileChannel> channel;
    // Deletion is a mark set on an open handle, and the name goes when the last handle closes,
    // here usually at return. `options` restricts the kind of object: delete_file cannot remove a
    // folder, nor remove_directory a file.
    if (const DWORD e = open_for(path, DELETE, options, channel)) return e;
    FILE_DISPOSITION_INFORMATION info{TRUE};
    return win32_error_of(set_record(*channel, FileDispositionInformation, info));
}

// `C:\a\b.txt` gives `b.txt`; a path ending in a backslash gives an empty name, and one without
// any backslash is returned whole.
std::u16string last_name_of(const std::u16string& path) {
    const std::size_t cut = path.find_last_of(u'\\');
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// The name is left empty because the record passed in holds only the fixed fields; add_entries
// fills it from the reply.
win32::FileEntry entry_of(const FILE_BOTH_DIR_INFORMATION& r) {
    win32::FileEntry e;
    e.attributes = r.FileAttributes;
    e.size = static_cast<ULONGLONG>(r.EndOfFile.QuadPart);
    e.creation = filetime_of(r.CreationTime.QuadPart);
    e.last_access = filetime_of(r.LastAccessTime.QuadPart);
    e.last_write = filetime_of(r.LastWriteTime.QuadPart);
    return e;
}

}  // namespace

// `others` may be null; each method tests it before passing a call on.
KernelFileRoute::KernelFileRoute(std::shared_ptr<win32::FileRoute> others)
    : others_(std::move(others)) {}

// Under `\\.\`, a drive such as `\\.\C:` is served, and so is a name with something behind it,
// such as `\\.\NAME\f`. `\\.\NAME` and `\\.\NAME\` alone are left to the other route. Any other
// path that begins with two backslashes is taken as UNC.
bool KernelFileRoute::serves(const std::u16string& path) {
    if (path.size() >= 2 && is_letter(path[0]) && path[1] == u':') return true;
    if (path.rfind(device_prefix, 0) == 0) {
        const std::u16string_view tail = std::u16string_view(path).substr(device_prefix.size());
        const bool volume = tail.size() >= 2 && is_letter(tail[0]) && tail[1] == u':';
        const std::size_t cut = tail.find(u'\\');
        return volume || (cut != std::u16string_view::npos && cut + 1 < tail.size());
    }
    return path.rfind(u"\\\\", 0) == 0;
}

DWORD KernelFileRoute::open(const win32::OpenRequest& request,
                            std::shared_ptr<win32::FileObject>& file, bool& existed) {
    if (!serves(request.path))
        return others_ ? others_->open(request, file, existed) : ERROR_FILE_NOT_FOUND;
    NtPath nt;
    to_nt(request.path, nt);
    const DWORD flags = request.flags_and_attributes;
    ULONG options = 0;
    if (flags & FILE_FLAG_NO_BUFFERING) options |= FILE_NO_INTERMEDIATE_BUFFERING;
    if (flags & FILE_FLAG_WRITE_THROUGH) options |= FILE_WRITE_THROUGH;
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) options |= FILE_DELETE_ON_CLOSE;
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder must not open. The volume itself, with an empty
    // rest, is exempt: `\\.\C:` opens, while `C:\` has the rest `\` and is refused as a folder.
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) && !nt.rest.empty()) options |= FILE_NON_DIRECTORY_FILE;
    ACCESS_MASK access = request.access;
    // NT requires DELETE access for an open with FILE_DELETE_ON_CLOSE, which Win32 callers do not
    // have to ask for themselves.
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) access |= DELETE;
    auto routed = std::make_shared<RoutedFile>();
    ULONG_PTR information = 0;
    const NTSTATUS status = open_nt(nt.full, access, request.share,
                                    nt_disposition(request.disposition), options,
                                    flags & 0x27, routed->channel(), information);
    if (!NT_SUCCESS(status)) {
        // CREATE_NEW on an existing file answers ERROR_FILE_EXISTS, whereas create_directory and
        // move report the same status as ERROR_ALREADY_EXISTS.
        if (status == STATUS_OBJECT_NAME_COLLISION) return ERROR_FILE_EXISTS;
        return win32_error_of(status);
    }
    // A file that was overwritten counts as having existed too; only a newly created one does not.
    // OPEN_ALWAYS and CREATE_ALWAYS can end either way, so this has to come from the open's
    // answer.
    existed = information != FILE_CREATED;
    file = std::move(routed);
    return ERROR_SUCCESS;
}

DWORD KernelFileRoute::delete_file(const std::u16string& path) {
    if (!serves(path)) return others_ ? others_->delete_file(path) : ERROR_FILE_NOT_FOUND;
    return dispose(path, FILE_NON_DIRECTORY_FILE);
}

DWORD KernelFileRoute::create_directory(const std::u16string& path) {
    if (!serves(path)) return others_ ? others_->create_directory(path) : ERROR_PATH_NOT_FOUND;
    NtPath nt;
    to_nt(path, nt);
    std::unique_ptr<FileChannel> channel;
    ULONG_PTR information = 0;
    // FILE_CREATE makes the open fail when the name is taken, so creating and testing are one
    // step. The new folder's handle closes on return.
    const NTSTATUS status = open_nt(nt.full, FILE_READ_DATA, share_all, FILE_CREATE,
                                    FILE_DIRECTORY_FILE, 0, channel, information);
    if (status == STATUS_OBJECT_NAME_COLLISION) return ERROR_ALREADY_EXISTS;
    return win32_error_of(status);
}

DWORD KernelFileRoute::remove_directory(const std::u16string& path) {
    if (!serves(path)) return others_ ? others_->remove_directory(path) : ERROR_PATH_NOT_FOUND;
    return dispose(path, FILE_DIRECTORY_FILE);
}

DWORD KernelFileRoute::query(const std::u16string& path, win32::FileEntry& facts) {
    if (!serves(path)) return others_ ? others_->query(path, facts) : ERROR_FILE_NOT_FOUND;
    std::unique_ptr<FileChannel> channel;
    if (const DWORD e = open_for(path, FILE_READ_ATTRIBUTES, 0, channel)) return e;
    FILE_BASIC_INFORMATION basic{};
    FILE_STANDARD_INFORMATION standard{};
    // Both questions go over one handle, so the attributes and the size describe the same object
    // even if the name is replaced in between. `facts` is not touched until both have succeeded.
    NTSTATUS status = query_record(*channel, FileOp::query_information, FileBasicInformation, basic);
    if (NT_SUCCESS(status))
        status = query_record(*channel, FileOp::query_information, FileStandardInformation, standard);
    if (!NT_SUCCESS(status)) return win32_error_of(status);
    facts = win32::FileEntry{};
    facts.name = last_name_of(path);
    facts.attributes = basic.FileAttributes;
    facts.size = standard.Directory ? 0 : static_cast<ULONGLONG>(standard.EndOfFile.QuadPart);
    facts.creation = filetime_of(basic.CreationTime.QuadPart);
    facts.last_access = filetime_of(basic.LastAccessTime.QuadPart);
    facts.last_write = filetime_of(basic.LastWriteTime.QuadPart);
    return ERROR_SUCCESS;
}

DWORD KernelFileRoute::set_attributes(const std::u16string& path, DWORD attributes) {
    if (!serves(path)) return others_ ? others_->set_attributes(path, attributes) : ERROR_FILE_NOT_FOUND;
    std::unique_ptr<FileChannel> channel;
    if (const DWORD e = open_for(path, FILE_WRITE_ATTRIBUTES, 0, channel)) return e;
    FILE_BASIC_INFORMATION info{};
    // A zero in this record means "leave unchanged", so clearing all attributes has to be sent as
    // FILE_ATTRIBUTE_NORMAL. The times stay zero and so keep their values.
    info.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return win32_error_of(set_record(*channel, FileBasicInformation, info));
}

DWORD KernelFileRoute::move(const std::u16string& from, const std::u16string& to, bool replace) {
    // The other route gets the move if either end is not served here, not only when both are
    // foreign.
    if (!serves(from) || !serves(to))
        return others_ ? others_->move(from, to, replace) : ERROR_FILE_NOT_FOUND;
    NtPath source, target;
    to_nt(to, target);
    std::unique_ptr<FileChannel> channel;
    // The source is opened before the volumes are compared, so a missing source is reported ahead
    // of a move across volumes.
    if (const DWORD e = open_for(from, DELETE, 0, channel, &source)) return e;
    // The lengths are compared first because std::equal reads as many characters from the source
    // as the target has. Setting bit 0x20 on both sides lets `C:` match `c:`, and since both were
    // converted, `\\.\C:\a` and `C:\b` are on one volume.
    if (target.volume.size() != source.volume.size() ||
        !std::equal(target.volume.begin(), target.volume.end(), source.volume.begin(),
                    [](char16_t a, char16_t b) { return (a | 0x20) == (b | 0x20); }))
        return ERROR_NOT_SAME_DEVICE;
    if (target.rest.empty()) return ERROR_ACCESS_DENIED;
    // The name follows the fixed fields with no terminator; FileNameLength gives its end in bytes.
    // For `\new.txt`, eight characters, that is 16 bytes after the offset of FileName.
    std::vector<std::uint8_t> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) +
                                     target.rest.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replace;
    // Null because the name sent is the full path from the volume's root, not one relative to an
    // open folder.
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<ULONG>(target.rest.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, target.rest.data(), info->FileNameLength);
    const auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
    const NTSTATUS status = channel->op(FileOp::set_information, FileRenameInformation,
                                        set_payload(replace, std::span(bytes, buffer.size())), 0).status;
    if (status == STATUS_OBJECT_NAME_COLLISION) return ERROR_ALREADY_EXISTS;
    return win32_error_of(status);
}

DWORD KernelFileRoute::list(const std::u16string& folder, std::vector<win32::FileEntry>& entries) {
    if (!serves(folder)) return others_ ? others_->list(folder, entries) : ERROR_PATH_NOT_FOUND;
    return list_matching(folder, {}, entries);
}

DWORD KernelFileRoute::find(const std::u16string& folder, std::u16string_view name,
                            std::vector<win32::FileEntry>& entries) {
    if (!serves(folder)) return others_ ? others_->find(folder, name, entries) : ERROR_PATH_NOT_FOUND;
    return list_matching(folder, name, entries);
}

namespace {

// The entries of one folder listing's reply, each checked to lie inside
// what came back.
DWORD add_entries(const FileOpReply& r, std::vector<win32::FileEntry>& entries) {
    for (std::size_t at = 0;;) {
        constexpr std::size_t fixed = offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
        // Reached first for an empty reply too, so a success without any data becomes
        // ERROR_INVALID_DATA.
        if (at + fixed > r.output.size()) return ERROR_INVALID_DATA;
        FILE_BOTH_DIR_INFORMATION head;
        // Only the fields before the name are copied: the last entry may end before sizeof of the
        // structure, padding included. head.FileName is thus never filled and must not be read.
        std::memcpy(&head, r.output.data() + at, fixed);
        if (at + fixed + head.FileNameLength > r.output.size()) return ERROR_INVALID_DATA;
        win32::FileEntry e = entry_of(head);
        // The length is in bytes, so 10 means five characters.
        e.name.resize(head.FileNameLength / sizeof(WCHAR));
        std::memcpy(e.name.data(), r.output.data() + at + fixed, e.name.size() * sizeof(WCHAR));
        entries.push_back(std::move(e));
        if (!head.NextEntryOffset) return ERROR_SUCCESS;
        // The offset counts from the start of this entry, not of the reply, and zero marks the
        // last one. Entries already added stay in `entries` if a later one turns out to be
        // malformed.
        at += head.NextEntryOffset;
    }
}

}  // namespace

// The folder's entries that `name` matches, or all without one. A name
// without wildcards matches one entry at most: one question, which goes
// with the folder's open and close.
DWORD KernelFileRoute::list_matching(const std::u16string& folder, std::u16string_view name,
                                     std::vector<win32::FileEntry>& entries) {
    std::u16string path = folder;
    if (path.size() == 2 && path[1] == u':') path += u'\\';  // "X:" is its root folder
    entries.clear();
    constexpr std::uint32_t room = 64 * 1024;
    if (!name.empty()) {
        NtPath nt;
        if (!to_nt(path, nt)) return ERROR_PATH_NOT_FOUND;
        const FileOpReply r = op_once(nt.full, FILE_READ_DATA, FILE_DIRECTORY_FILE, FileOp::directory,
                                      file_op_restart_scan,
                                      std::as_bytes(std::span(name.data(), name.size())), room);
        // Finding no match is a success with an empty list; the caller sees it from `entries`.
        if (r.status == STATUS_NO_MORE_FILES || r.status == STATUS_NO_SUCH_FILE) return ERROR_SUCCESS;
        const DWORD e = NT_SUCCESS(r.status) ? ERROR_SUCCESS : win32_error_of(r.status);
        // What was not found here is the folder itself, hence the path error. The unnamed listing
        // below does the same.
        if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
        return add_entries(r, entries);
    }
    std::unique_ptr<FileChannel> channel;
    if (const DWORD e = open_for(path, FILE_READ_DATA, FILE_DIRECTORY_FILE, channel)) {
        return e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
    }
    // The handle remembers how far the scan has come, so only the first request restarts it and
    // each later one continues. The loop ends at the status for no more files, which an empty
    // listing also leads to.
    for (bool first = true;; first = false) {
        const FileOpReply r = channel->op(FileOp::directory, first ? file_op_restart_scan : 0, {}, room);
        if (r.status == STATUS_NO_MORE_FILES || r.status == STATUS_NO_SUCH_FILE) return ERROR_SUCCESS;
        if (!NT_SUCCESS(r.status)) return win32_error_of(r.status);
        if (const DWORD e = add_entries(r, entries)) return e;
    }
}

namespace {

// The volume's sizes from its answer `r`, into `facts`.
DWORD volume_size_facts(const FileOpReply& r, win32::VolumeFacts& facts) {
    FILE_FS_SIZE_INFORMATION size{};
    const NTSTATUS status = record_of(r, size);
    if (!NT_SUCCESS(status)) return win32_error_of(status);
    facts.bytes_per_sector = size.BytesPerSector;
    facts.sectors_per_cluster = size.SectorsPerAllocationUnit;
    // One factor is widened so that the product is made in 64 bits. With 512-byte sectors, 8 to a
    // cluster, a cluster is 4096 bytes and 1000 units make 4096000.
    const ULONGLONG cluster = ULONGLONG{size.BytesPerSector} * size.SectorsPerAllocationUnit;
    facts.total_bytes = static_cast<ULONGLONG>(size.TotalAllocationUnits.QuadPart) * cluster;
    facts.free_bytes = facts.available_bytes =
        static_cast<ULONGLONG>(size.AvailableAllocationUnits.QuadPart) * cluster;
    return ERROR_SUCCESS;
}

// The root folder of the volume that holds `root`, as an NT path.
std::u16string volume_root(const std::u16string& root) {
    NtPath nt;
    to_nt(root, nt);
    return nt.volume + u"\\";
}

// For volume, which puts several questions to one handle; volume_sizes has a single question and
// uses op_once.
DWORD open_volume_root(const std::u16string& root, std::unique_ptr<FileChannel>& channel) {
    ULONG_PTR n = 0;
    const NTSTATUS opened = open_nt(volume_root(root), FILE_READ_ATTRIBUTES, share_all, FILE_OPEN,
                                    FILE_DIRECTORY_FILE, 0, channel, n);
    return NT_SUCCESS(opened) ? ERROR_SUCCESS : win32_error_of(opened);
}

constexpr std::uint32_t size_room = sizeof(FILE_FS_SIZE_INFORMATION);

}  // namespace

DWORD KernelFileRoute::volume_sizes(const std::u16string& root, win32::VolumeFacts& facts) {
    if (!serves(root)) return others_ ? others_->volume_sizes(root, facts) : ERROR_PATH_NOT_FOUND;
    // Asked with the root's open and close, in one request.
    facts = win32::VolumeFacts{};
    return volume_size_facts(op_once(volume_root(root), FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE,
                                     FileOp::volume_information, FileFsSizeInformation, {}, size_room),
                             facts);
}

DWORD KernelFileRoute::volume(const std::u16string& root, win32::VolumeFacts& facts) {
    if (!serves(root)) return others_ ? others_->volume(root, facts) : ERROR_PATH_NOT_FOUND;
    std::unique_ptr<FileChannel> channel;
    if (const DWORD e = open_volume_root(root, channel)) return e;
    FileOpReply r = channel->op(FileOp::volume_information, FileFsVolumeInformation, {}, 1024);
    constexpr std::size_t label_at = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
    if (!NT_SUCCESS(r.status)) return win32_error_of(r.status);
    if (r.output.size() < label_at) return ERROR_INVALID_DATA;
    FILE_FS_VOLUME_INFORMATION v;
    // Copies only the part before the label, so v.VolumeLabel holds nothing; the label is taken
    // from the reply itself below.
    std::memcpy(&v, r.output.data(), label_at);
    facts = win32::VolumeFacts{};
    facts.serial = v.VolumeSerialNumber;
    // The length is cut to the bytes that really came back, then halved from bytes to characters:
    // 22 bytes make a label of 11.
    facts.label.resize(std::min<std::size_t>(v.VolumeLabelLength, r.output.size() - label_at) / 2);
    std::memcpy(facts.label.data(), r.output.data() + label_at, facts.label.size() * 2);
    r = channel->op(FileOp::volume_information, FileFsAttributeInformation, {}, 1024);
    constexpr std::size_t name_at = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
    if (!NT_SUCCESS(r.status)) return win32_error_of(r.status);
    if (r.output.size() < name_at) return ERROR_INVALID_DATA;
    FILE_FS_ATTRIBUTE_INFORMATION a;
    std::memcpy(&a, r.output.data(), name_at);
    facts.flags = a.FileSystemAttributes;
    facts.max_name_length = static_cast<DWORD>(a.MaximumComponentNameLength);
    facts.file_system.resize(std::min<std::size_t>(a.FileSystemNameLength, r.output.size() - name_at) / 2);
    std::memcpy(facts.file_system.data(), r.output.data() + name_at, facts.file_system.size() * 2);
    // Writes only the size fields, so the label, serial and flags set above survive. If this or
    // the question before it fails, `facts` is left partly filled beside the error.
    if (const DWORD e = volume_size_facts(
            channel->op(FileOp::volume_information, FileFsSizeInformation, {}, size_room), facts))
        return e;
    // A file system name configured for the drive letter replaces the one the volume reported. It
    // applies to `C:\` spellings only; `\\.\C:` and UNC roots keep the reported name.
    if (root.size() >= 2 && root[1] == u':') {
        const auto& letters = current_config().letters;
        const auto it = letters.find(static_cast<char>(root[0] & ~0x20));
        if (it != letters.end() && !it->second.file_system.empty())
            facts.file_system.assign(it->second.file_system.begin(), it->second.file_system.end());
    }
    return ERROR_SUCCESS;
}

std::optional<FileOpReply> routed_fs_control(HANDLE handle, ULONG code, const void* in,
                                             ULONG in_size, void* out, ULONG out_size) {
    auto file = win32::lookup_handle_as<RoutedFile>(handle);
    // An empty optional means the handle is not a routed file, which differs from a reply with a
    // failing status: in that case the request was made and refused.
    if (!file) return std::nullopt;
    return file->fs_control(code, in, in_size, out, out_size);
}

}  // namespace machine
