// Building, sending and waiting for requests on an open kernel file handle.

#include "machine/file_requests.h"

#include <cstring>
#include <vector>

#include "nt/object.h"
#include "nt/thread.h"

namespace machine {
namespace {

// A referenced file object for the length of one request.
class FileRef {
public:
    // Sends I/O requests to the device stack behind a file handle and blocks until each is done.
    // Most functions describe a Request, with a fill function that writes the stack location from
    // a context, and send does the rest: reference the file, take a turn, build the IRP, dispatch,
    // wait and free. Since send waits, contexts and buffers can be the caller's locals.
    // device_control builds its IRP separately and bypasses send. The handle lookup demands no
    // rights and uses KernelMode, so the caller's access has to be checked beforehand.
    explicit FileRef(HANDLE handle) {
        PVOID object = nullptr;
        status_ = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object,
                                            nullptr);
        if (NT_SUCCESS(status_)) file_ = static_cast<PFILE_OBJECT>(object);
    }
    ~FileRef() {
        if (file_) ObDereferenceObject(file_);
    }
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;
    NTSTATUS status() const { return status_; }
    // Null when the lookup failed, so status() has to be checked first.
    PFILE_OBJECT get() const { return file_; }

private:
    NTSTATUS status_;
    PFILE_OBJECT file_ = nullptr;
};

// Requests on a file object opened for synchronous I/O take turns, as the
// I/O manager has them do: they share the file's position, which the file
// system reads and moves.
class SynchronousTurn {
public:
    // For a file not opened for synchronous I/O, file_ stays null and both constructor and
    // destructor do nothing.
    explicit SynchronousTurn(PFILE_OBJECT file)
        : file_(file->Flags & FO_SYNCHRONOUS_IO ? file : nullptr) {
        if (file_) KeWaitForSingleObject(&file_->Lock, Executive, KernelMode, FALSE, nullptr);
    }
    ~SynchronousTurn() {
        if (file_) KeSetEvent(&file_->Lock, IO_NO_INCREMENT, FALSE);
    }
    SynchronousTurn(const SynchronousTurn&) = delete;
    SynchronousTurn& operator=(const SynchronousTurn&) = delete;

private:
    // Borrowed, not referenced: in send the FileRef is declared first and so is destroyed after
    // the turn has been given back.
    PFILE_OBJECT file_;
};

// What one request needs filled in beyond its major function.
struct Request {
    UCHAR major = 0;
    UCHAR minor = 0;
    UCHAR flags = 0;
    // Used by the information requests and by buffered or direct controls; reads, writes and
    // directory queries pass user_buffer instead.
    void* system_buffer = nullptr;
    void* user_buffer = nullptr;
    // A plain function pointer, so the lambdas assigned to it cannot capture; what they need comes
    // through context.
    void (*fill)(IO_STACK_LOCATION&, const void*) = nullptr;
    const void* context = nullptr;
};

NTSTATUS send(HANDLE handle, const Request& r, ULONG_PTR& done) {
    done = 0;
    FileRef file(handle);
    if (!NT_SUCCESS(file.status())) return file.status();
    const SynchronousTurn turn(file.get());
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file.get());
    // The IRP needs one stack location for each driver the request may pass through, which is what
    // StackSize counts.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT finished;
    // A notification event stays signalled once set, so a completion that comes before the wait
    // below is not lost.
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    // The event and the status block live on this stack frame, so the function must not return
    // while the request is still pending.
    irp->UserEvent = &finished;
    irp->UserIosb = &result;
    // Marked as a kernel request whatever the mode of the original caller.
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file.get();
    irp->AssociatedIrp.SystemBuffer = r.system_buffer;
    irp->UserBuffer = r.user_buffer;
    // IoCallDriver moves on to the next location, so the parameters for the first driver go there
    // and not into the current one.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = r.major;
    next->MinorFunction = r.minor;
    next->Flags = r.flags;
    next->FileObject = file.get();
    // Runs after MajorFunction is set, because the fill function in information() reads it to
    // choose which parameters to write.
    if (r.fill) r.fill(*next, r.context);
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
    // The outcome is in result, outside the IRP, so it can still be read after the free.
    IoFreeIrp(irp);
    // Set on failure as well, so a caller can see how much was returned with a warning status.
    done = result.Information;
    return result.Status;
}

struct Transfer {
    std::uint64_t offset;
    ULONG bytes;
};

struct Info {
    ULONG length;
    // An int, so that it can hold either a file or a volume information class.
    int what;
    bool replace;
};

NTSTATUS transfer(HANDLE file, UCHAR major, std::uint64_t offset, void* data, ULONG bytes,
                  ULONG_PTR& done) {
    const Transfer t{offset, bytes};
    Request r;
    r.major = major;
    r.user_buffer = data;
    r.context = &t;
    r.fill = [](IO_STACK_LOCATION& s, const void* c) {
        const auto* t = static_cast<const Transfer*>(c);
        // Serves writes too: the Read and Write parameter blocks have the same layout, so the
        // length and offset land where a write expects them.
        s.Parameters.Read.Length = t->bytes;
        s.Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(t->offset);
    };
    return send(file, r, done);
}

NTSTATUS information(HANDLE file, UCHAR major, int what, void* buffer, ULONG length,
                     bool replace, ULONG_PTR& done) {
    const Info info{length, what, replace};
    Request r;
    r.major = major;
    r.system_buffer = buffer;
    r.context = &info;
    r.fill = [](IO_STACK_LOCATION& s, const void* c) {
        const auto* i = static_cast<const Info*>(c);
        if (s.MajorFunction == IRP_MJ_SET_INFORMATION) {
            s.Parameters.SetFile.Length = i->length;
            s.Parameters.SetFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(i->what);
            s.Parameters.SetFile.ReplaceIfExists = i->replace;
        } else {
            // Volume queries also take this branch. Their parameter block likewise starts with the
            // length followed by the class, so the class number is only passed through the cast.
            s.Parameters.QueryFile.Length = i->length;
            s.Parameters.QueryFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(i->what);
        }
    };
    return send(file, r, done);
}

struct Control {
    ULONG code;
    ULONG in_length;
    ULONG out_length;
    const void* in;
};

}  // namespace

NTSTATUS read_file(HANDLE file, std::uint64_t offset, void* data, ULONG bytes, ULONG_PTR& done) {
    return transfer(file, IRP_MJ_READ, offset, data, bytes, done);
}

NTSTATUS write_file(HANDLE file, std::uint64_t offset, const void* data, ULONG bytes,
                    ULONG_PTR& done) {
    // The cast lets writes share transfer with reads; for IRP_MJ_WRITE the buffer is the source of
    // the data.
    return transfer(file, IRP_MJ_WRITE, offset, const_cast<void*>(data), bytes, done);
}

NTSTATUS query_file(HANDLE file, FILE_INFORMATION_CLASS what, void* out, ULONG length,
                    ULONG_PTR& done) {
    return information(file, IRP_MJ_QUERY_INFORMATION, what, out, length, false, done);
}

NTSTATUS set_file(HANDLE file, FILE_INFORMATION_CLASS what, const void* in, ULONG length,
                  bool replace_if_exists) {
    // The byte count has no meaning for the caller of a set request and is dropped.
    ULONG_PTR done = 0;
    return information(file, IRP_MJ_SET_INFORMATION, what, const_cast<void*>(in), length,
                       replace_if_exists, done);
}

NTSTATUS query_volume(HANDLE file, FS_INFORMATION_CLASS what, void* out, ULONG length,
                      ULONG_PTR& done) {
    return information(file, IRP_MJ_QUERY_VOLUME_INFORMATION, what, out, length, false, done);
}

NTSTATUS query_directory(HANDLE folder, std::u16string_view pattern, bool restart, void* out,
                         ULONG length, ULONG_PTR& done) {
    // UNICODE_STRING lengths are in bytes, so "*.txt" with 5 characters gives 10. The string
    // points into pattern without copying it, which works because send returns only after
    // completion.
    UNICODE_STRING name{static_cast<USHORT>(pattern.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(pattern.size() * sizeof(WCHAR)),
                        const_cast<PWSTR>(pattern.data())};
    // An empty pattern gives a null name instead of a string of length zero.
    struct Query {
        ULONG length;
        PUNICODE_STRING name;
    } const q{length, pattern.empty() ? nullptr : &name};
    Request r;
    r.major = IRP_MJ_DIRECTORY_CONTROL;
    r.minor = IRP_MN_QUERY_DIRECTORY;
    r.flags = restart ? SL_RESTART_SCAN : 0;
    r.user_buffer = out;
    r.context = &q;
    r.fill = [](IO_STACK_LOCATION& s, const void* c) {
        const auto* q = static_cast<const Query*>(c);
        s.Parameters.QueryDirectory.Length = q->length;
        s.Parameters.QueryDirectory.FileName = q->name;
        // The record format is fixed, so out receives FileBothDirectoryInformation entries whoever
        // calls.
        s.Parameters.QueryDirectory.FileInformationClass = FileBothDirectoryInformation;
        s.Parameters.QueryDirectory.FileIndex = 0;
    };
    return send(folder, r, done);
}

// A flush has no parameters or buffers, so fill stays null and send skips it.
NTSTATUS flush_file(HANDLE file) {
    Request r;
    r.major = IRP_MJ_FLUSH_BUFFERS;
    ULONG_PTR done = 0;
    return send(file, r, done);
}

NTSTATUS fs_control(HANDLE file, ULONG code, const void* in, ULONG in_length, void* out,
                    ULONG out_length, ULONG_PTR& done) {
    const Control c{code, in_length, out_length, in};
    // Buffered and direct methods share one system buffer, as the I/O
    // manager's copy would; the neither method uses the caller's buffers.
    std::vector<std::uint8_t> system;
    // The low two bits of a control code hold its method: 0 is buffered, 1 and 2 are direct, 3 is
    // neither.
    const ULONG method = code & 3;
    Request r;
    r.major = IRP_MJ_FILE_SYSTEM_CONTROL;
    r.minor = IRP_MN_USER_FS_REQUEST;
    if (method == METHOD_NEITHER) {
        r.user_buffer = out;
    } else {
        // One buffer holds the input and later the output, so it takes the larger size: 76 bytes
        // in and 40 out need 76.
        system.resize(std::max(in_length, out_length));
        if (in_length) std::memcpy(system.data(), in, in_length);
        // With no input and no output, the request carries a null system buffer.
        r.system_buffer = system.empty() ? nullptr : system.data();
    }
    r.context = &c;
    r.fill = [](IO_STACK_LOCATION& s, const void* ctx) {
        const auto* c = static_cast<const Control*>(ctx);
        s.Parameters.FileSystemControl.FsControlCode = c->code;
        s.Parameters.FileSystemControl.InputBufferLength = c->in_length;
        s.Parameters.FileSystemControl.OutputBufferLength = c->out_length;
        s.Parameters.FileSystemControl.Type3InputBuffer = const_cast<void*>(c->in);
    };
    const NTSTATUS status = send(file, r, done);
    // Copies no more than the caller's room: 100 bytes reported for a buffer of 40 copy 40. With
    // the neither method the driver was given out itself, so there is nothing to copy.
    if (method != METHOD_NEITHER && out && NT_SUCCESS(status))
        std::memcpy(out, system.data(), std::min<ULONG_PTR>(done, out_length));
    return status;
}

NTSTATUS device_control(HANDLE file, ULONG code, const void* in, ULONG in_length, void* out,
                        ULONG out_length, ULONG_PTR& done) {
    done = 0;
    FileRef ref(file);
    if (!NT_SUCCESS(ref.status())) return ref.status();
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(ref.get());
    KEVENT finished;
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    // The builder arranges the buffers for the code's method and ties in the event and status
    // block. The I/O manager frees an IRP built this way when it completes, which is why no
    // IoFreeIrp follows.
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(in), in_length, out,
                                             out_length, FALSE, &finished, &result);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // The builder knows only the device, so the file object has to be added before the request is
    // sent.
    IoGetNextIrpStackLocation(irp)->FileObject = ref.get();
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
    done = result.Information;
    return result.Status;
}

}  // namespace machine
