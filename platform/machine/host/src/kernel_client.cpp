// The kernel route's device side: "\\.\NAME" opens become device handles
// whose control requests go through a session on the in-process kernel or
// a connection to the kernel host. File paths (X:\...) go to the file route
// installed in front of it.

#include "machine/kernel_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "fork_safe_mutex.h"
#include "machine/kernel_connection_pool.h"
#include "machine/kernel_file_route.h"
#include "machine/kernel_session.h"
#include "machine/machine.h"
#include "machine/registry_requests.h"
#include "machine/session_folder_requests.h"
#include "nt/file_object.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/file_route.h"
#include "win32/files.h"
#include "win32/identity.h"
#include "win32/module.h"
#include "win32/session_folder_route.h"

namespace machine {
namespace {

// Turns a Win32 open of a device path into an NT open and sends it over a Channel picked at that
// moment: a session when a kernel is registered in this process, else a leased connection to the
// current machine's host. The resulting DeviceFile keeps the channel and its handle number
// together until it is destroyed. DeviceIoControl requests and NtFsControlFile calls on such a
// handle both end in DeviceFile::control, one at a time. The pointer below is read at each open,
// so registering another kernel leaves handles already open on the channel they have.
std::atomic<nt::Kernel*> in_process_kernel{nullptr};

// One open device: its channel and the handle number the channel gave it.
class Channel {
public:
    virtual ~Channel() = default;
    // Over a connection, `handle` and `information` are written only on success, so the caller
    // gives both a value first.
    virtual NTSTATUS open(const nt::OpenRequest& request, std::uint32_t& handle,
                          std::uint64_t& information) = 0;
    virtual NTSTATUS close(std::uint32_t handle) = 0;
    // `out_length` is the room the caller has. DeviceFile::control copies the whole output without
    // comparing sizes, so an implementation must return no more than that; KernelConnection
    // refuses a longer reply.
    virtual ControlReply control(std::uint32_t handle, ControlMajor major, ULONG code,
                                 std::span<const std::byte> input, ULONG out_length) = 0;
};

// Lets a session and a pooled connection stand behind one interface without a common base: Impl
// needs only open, close and control that take these arguments.
template <class Impl>
class ChannelOf : public Channel {
public:
    explicit ChannelOf(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
    NTSTATUS open(const nt::OpenRequest& r, std::uint32_t& h, std::uint64_t& i) override {
        return impl_->open(r, h, i);
    }
    NTSTATUS close(std::uint32_t h) override { return impl_->close(h); }
    ControlReply control(std::uint32_t h, ControlMajor m, ULONG c, std::span<const std::byte> in,
                         ULONG out) override {
        return impl_->control(h, m, c, in, out);
    }

private:
    std::unique_ptr<Impl> impl_;
};

// Leaves `out` untouched on failure. The in-process kernel is asked for first, so a process that
// registered one needs no current machine.
NTSTATUS make_channel(std::unique_ptr<Channel>& out) {
    if (registered_kernel()) {
        auto session = std::make_unique<KernelSession>(
            KernelSession::caller_of(win32::process_identity()));
        out = std::make_unique<ChannelOf<KernelSession>>(std::move(session));
        return STATUS_SUCCESS;
    }
    const Machine* m = current_machine();
    // Without a machine there is no host to ask, so the device is reported as a name that does not
    // exist.
    if (!m) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::unique_ptr<PooledConnection> connection;
    const NTSTATUS status = PooledConnection::lease(*m, connection);
    if (!NT_SUCCESS(status)) return status;
    out = std::make_unique<ChannelOf<PooledConnection>>(std::move(connection));
    return STATUS_SUCCESS;
}

// Owns the channel and the handle number, which means something only on that channel.
class DeviceFile : public win32::FileObject {
public:
    DeviceFile(std::unique_ptr<Channel> channel, std::uint32_t handle)
        : channel_(std::move(channel)), handle_(handle) {}
    // The body runs before the members are destroyed, so the channel is still there to carry the
    // close; a pooled one gives its lease back after it.
    ~DeviceFile() override { channel_->close(handle_); }

    BOOL read(void*, DWORD, DWORD& done, const std::uint64_t*) override {
        done = 0;
        return win32::fail(ERROR_INVALID_FUNCTION);
    }
    BOOL write(const void*, DWORD, DWORD& done, const std::uint64_t*) override {
        done = 0;
        return win32::fail(ERROR_INVALID_FUNCTION);
    }

    BOOL device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                           LPDWORD returned, LPOVERLAPPED) override {
        if (returned) *returned = 0;
        // A null buffer passes only with size 0. This also means `out` is not null whenever
        // control() has bytes to copy.
        if ((!in && in_size) || (!out && out_size)) return win32::fail(ERROR_NOACCESS);
        const ControlReply reply = control(ControlMajor::device, code, in, in_size, out, out_size);
        // Set before the status is looked at, because output was copied either way:
        // STATUS_BUFFER_OVERFLOW (0x80000005) is no NT_SUCCESS, so the call returns FALSE with the
        // partial data and its count in place. Wiping the reply cleared its bytes, not its size.
        if (returned) *returned = static_cast<DWORD>(reply.output.size());
        if (NT_SUCCESS(reply.status)) return SetLastError(ERROR_SUCCESS), TRUE;
        return win32::fail(win32_error_of(reply.status));
    }

    // Copies what came back into the caller's buffer, which is then its only
    // copy: an answer may carry a key (the driver's key command), so the
    // reply's own bytes are wiped before they go back to the heap.
    ControlReply control(ControlMajor major, ULONG code, const void* in, ULONG in_size, void* out,
                         ULONG out_size) {
        std::lock_guard lock(mutex_);
        const auto* bytes = static_cast<const std::byte*>(in);
        // Over a pooled connection, a control that ran but whose reply was lost is not sent twice:
        // it comes back as STATUS_IO_TIMEOUT with no output.
        ControlReply reply = channel_->control(handle_, major, code,
                                               std::span(bytes, bytes ? in_size : 0), out_size);
        if (!reply.output.empty()) std::memcpy(out, reply.output.data(), reply.output.size());
        vxlx::secure_zero(reply.output.data(), reply.output.size());
        return reply;
    }

private:
    ForkSafeMutex mutex_;  // a session serves one thread at a time
    std::unique_ptr<Channel> channel_;
    std::uint32_t handle_;
};

// The two sets number their values differently, so none may be passed through: CREATE_ALWAYS is 2,
// which NT reads as FILE_CREATE. OPEN_EXISTING takes the default, and FILE_OPEN is the one
// disposition the pool regards as fit to be opened twice.
ULONG nt_disposition(DWORD win32_disposition) {
    switch (win32_disposition) {
    case CREATE_NEW: return FILE_CREATE;
    case CREATE_ALWAYS: return FILE_OVERWRITE_IF;
    case OPEN_ALWAYS: return FILE_OPEN_IF;
    case TRUNCATE_EXISTING: return FILE_OVERWRITE;
    default: return FILE_OPEN;
    }
}

class KernelRoute : public win32::FileRoute {
public:
    DWORD open(const win32::OpenRequest& request, std::shared_ptr<win32::FileObject>& file,
               bool& existed) override {
        static constexpr std::u16string_view device_prefix = u"\\\\.\\";
        if (request.path.rfind(device_prefix, 0) != 0) return ERROR_PATH_NOT_FOUND;
        nt::OpenRequest nt_request;
        nt_request.path = u"\\??\\" + request.path.substr(device_prefix.size());
        nt_request.access = request.access;
        nt_request.share = request.share;
        nt_request.disposition = nt_disposition(request.disposition);
        // Each open is synchronous, whatever flags the caller gave, which is why device_io_control
        // can ignore its OVERLAPPED.
        nt_request.options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
        // Keeps the attributes in the low 16 bits and drops the FILE_FLAG_ bits above them:
        // 0x40000080 (FILE_FLAG_OVERLAPPED with FILE_ATTRIBUTE_NORMAL) becomes 0x80.
        nt_request.attributes = request.flags_and_attributes & 0xFFFF;
        std::unique_ptr<Channel> channel;
        NTSTATUS status = make_channel(channel);
        std::uint32_t handle = 0;
        std::uint64_t information = 0;
        if (NT_SUCCESS(status)) status = channel->open(nt_request, handle, information);
        if (!NT_SUCCESS(status)) return win32_error_of(status);
        existed = information == FILE_OPENED;
        // Made only once the open succeeded, so the destructor never closes a handle the channel
        // did not give out. On the failure path above, the channel alone is destroyed.
        file = std::make_shared<DeviceFile>(std::move(channel), handle);
        return ERROR_SUCCESS;
    }
};

}  // namespace

// The file route in front of the device route, as one: a process cannot
// install them in the wrong order. Put back when another route took its
// place (a test's own), since a later call means this process wants files.
void install_kernel_client() {
    // Makes the check and the replacement one step; otherwise two threads could both find the
    // route absent and each install one.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!dynamic_cast<KernelFileRoute*>(win32::kernel_route().get()))
        win32::register_kernel_route(std::make_shared<KernelFileRoute>(std::make_shared<KernelRoute>()));
    // Unlike the file route, these are registered a single time and not put back by later calls.
    static std::once_flag once;
    std::call_once(once, [] {
        win32::register_ntdll_export("NtFsControlFile", reinterpret_cast<FARPROC>(&NtFsControlFile));
        win32::register_registry_route(make_kernel_registry_route());
        win32::register_session_folder_route(&remake_session_folder_through_host);
    });
}

// The pointer is stored, not owned, so the kernel must outlive its use here. Null sends later
// opens to the host again.
void register_kernel(nt::Kernel* kernel) {
    install_kernel_client();
    in_process_kernel.store(kernel);
}

nt::Kernel* registered_kernel() { return in_process_kernel.load(); }

}  // namespace machine

NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID,
                         PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
    // Requests complete before the call returns, so there is no event to signal or APC to queue,
    // and a caller that asks for either is refused. The early returns up to the handle check leave
    // the status block unwritten.
    if (Event || ApcRoutine || !IoStatusBlock) return STATUS_INVALID_PARAMETER;
    if ((!InputBuffer && InputBufferLength) || (!OutputBuffer && OutputBufferLength))
        return STATUS_ACCESS_VIOLATION;
    auto file = win32::lookup_handle_as<machine::DeviceFile>(FileHandle);
    if (!file) {
        // A file or volume opened through the file route: its file system answers.
        const std::optional<machine::FileOpReply> routed = machine::routed_fs_control(
            FileHandle, FsControlCode, InputBuffer, InputBufferLength, OutputBuffer,
            OutputBufferLength);
        if (!routed) return STATUS_INVALID_HANDLE;
        IoStatusBlock->Status = routed->status;
        IoStatusBlock->Information = static_cast<ULONG_PTR>(routed->information);
        return routed->status;
    }
    const machine::ControlReply reply =
        file->control(machine::ControlMajor::file_system, FsControlCode, InputBuffer,
                      InputBufferLength, OutputBuffer, OutputBufferLength);
    IoStatusBlock->Status = reply.status;
    // Taken from the reply's own information field, where device_io_control reports the number of
    // bytes copied.
    IoStatusBlock->Information = static_cast<ULONG_PTR>(reply.information);
    return reply.status;
}
