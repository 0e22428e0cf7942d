// The driver interface's core: the platform device, opening with the version
// check, sending one command and closing. The command wrappers live in
// driver_interface_disks.cpp, _sectors.cpp and _vxfs.cpp.

#include "disk/driver_interface.h"

#include "disk/driver_interface_request.h"
#include "util/trace_scope.h"
#include "vaultrix/driver_layouts.h"
#include "vaultrix/le_bytes.h"
#include "vxlx/error.h"
#include "win32/files.h"
#include "win32/handles.h"

#include <limits>

namespace {

// Stateless adapter to the Win32 calls. The handle lives in the interface object, so one instance
// can serve several interface objects at once.
class PlatformDriverDevice final : public VXLX_driver_device {
public:
    HANDLE open_device() override {
        return CreateFileW(VXDRV_WIN32_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
    }
    BOOL control(HANDLE device, DWORD code, void* buffer, DWORD length, DWORD& returned) override {
        // The same bytes serve as input and output, so a reply overwrites the request in place.
        // The handle was opened without FILE_FLAG_OVERLAPPED, so the call blocks until the request
        // completes and needs no OVERLAPPED.
        return DeviceIoControl(device, code, buffer, length, buffer, length, &returned, nullptr);
    }
    void close_device(HANDLE device) override { CloseHandle(device); }
};

bool version_matches(DWORD version) {
    // Only the masked bits must agree: 0x00010001 and 0x000100FF both pass, while 0x00010100 is
    // refused.
    return (version & VXDRV_VERSION_MASK) == (VXDRV_VERSION & VXDRV_VERSION_MASK);
}

}  // namespace

VXLX_driver_device& VXLX_platform_driver_device() {
    static PlatformDriverDevice device;
    return device;
}

VXLX_driver_interface::VXLX_driver_interface(VXLX_driver_device& device) : device_(device) {}

VXLX_driver_interface::~VXLX_driver_interface() {
    close_driver();
}

void VXLX_driver_interface::open_driver() {
    // Makes the call cheap to repeat, so commands can call it unconditionally before they send.
    if (handle_ != INVALID_HANDLE_VALUE) return;
    VXLX_trace_scope scope("VXLX_driver_interface::open_driver");
    const HANDLE handle = device_.open_device();
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) VXLX_throw(VXLX_DRIVER_OPEN_FAILED);
    // Stored before the version request, because send reads handle_. From here on a failure has to
    // go through close_driver.
    handle_ = handle;
    try {
        namespace at = VXDRV_layout::get_version;
        VXLX_driver_request request(VXDRV_GET_VERSION, VXDRV_min_length(VXDRV_GET_VERSION));
        check_status(send(request.bytes()));
        const DWORD version = request.u32(at::version);
        // Left open, a refused driver would get the next command unchecked.
        if (!version_matches(version)) VXLX_throw(VXLX_DRIVER_VERSION_MISMATCH);
        version_ = version;
        version_word2_ = request.u32(at::version_word2);
    } catch (...) {
        // Puts the object back in its closed state before rethrowing. Otherwise the early return
        // above would take the handle as already checked.
        close_driver();
        throw;
    }
}

DWORD VXLX_driver_interface::get_driver_version() {
    VXLX_trace_scope scope("VXLX_driver_interface::get_driver_version");
    open_driver();
    return version_;
}

void VXLX_driver_interface::close_driver() noexcept {
    // The handle is reset right after, so a second call, or the destructor after an explicit
    // close, closes nothing twice.
    if (handle_ != INVALID_HANDLE_VALUE) device_.close_device(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    version_ = 0;
    version_word2_ = 0;
}

void VXLX_driver_interface::make_driver_header(std::span<std::uint8_t> buffer, DWORD command) {
    namespace at = VXDRV_layout::header;
    if (buffer.size() < at::size) VXLX_throw(VXDRV_STATUS_BAD_LENGTH);
    vxproto::le_store<std::uint32_t>(buffer.data() + at::header_size, at::size);
    vxproto::le_store<std::uint32_t>(buffer.data() + at::command, command);
}

DWORD VXLX_driver_interface::driver_command(std::span<std::uint8_t> buffer) {
    VXLX_trace_scope scope("VXLX_driver_interface::driver_command");
    open_driver();
    // A refused command throws only after the reply has replaced the request bytes in the buffer.
    return check_status(send(buffer));
}

DWORD VXLX_driver_interface::send(std::span<std::uint8_t> buffer) {
    namespace at = VXDRV_layout::header;
    // The upper bound protects the cast below: a buffer of 2^32 + 76 bytes would otherwise be sent
    // with length 76.
    if (buffer.size() < at::size || buffer.size() > std::numeric_limits<DWORD>::max()) {
        VXLX_throw(VXLX_DRIVER_REQUEST_FAILED);  // the driver refuses such a buffer
    }
    const auto length = static_cast<DWORD>(buffer.size());
    DWORD returned = 0;
    // A short reply counts as a failure, since fields past the returned bytes would still hold
    // what was sent. The count is looked at only once the call has succeeded.
    if (!device_.control(handle_, IOCTL_VXDRV_COMMAND, buffer.data(), length, returned) ||
        returned < length) {
        VXLX_throw(VXLX_DRIVER_REQUEST_FAILED);
    }
    // A request that got through can still carry a refusal; that status is in the reply's header
    // and is left for the caller to judge.
    return vxproto::le_load<std::uint32_t>(buffer.data() + at::status);
}

DWORD VXLX_driver_interface::check_status(DWORD status) {
    // Kept apart from send so that has_disk_info and crypt_sector_run can act on a status before
    // it becomes an exception.
    if (status != VXDRV_STATUS_SUCCESS && status != VXDRV_STATUS_MORE_ENTRIES) VXLX_throw(status);
    return status;
}
