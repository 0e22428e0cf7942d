// The file locker switch: the legacy device first, then the minifilter's
// communication port, each skipped when it is not there.

#include "disk/file_locker.h"

#include "util/trace_scope.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/module.h"

// Passes a lock flag to two independent receivers, a device reached by a control request and a
// filter port reached through a library loaded at run time. Each helper opens its receiver, sends
// once and closes it again, so no handle is kept between calls. A receiver that cannot be opened
// counts as success.
struct SECURITY_ATTRIBUTES;

namespace {

using ConnectPort = HRESULT (*)(LPCWSTR, DWORD, LPCVOID, WORD, SECURITY_ATTRIBUTES*, HANDLE*);
using SendMessage = HRESULT (*)(HANDLE, LPVOID, DWORD, LPVOID, DWORD, LPDWORD);

DWORD set_device_lock(DWORD lock_flag) {
    const HANDLE device = CreateFileW(u"\\\\.\\RSVLOCK", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
    if (device == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    DWORD returned = 0;
    // The error is read before CloseHandle, which could replace it.
    const DWORD error = DeviceIoControl(device, IOCTL_RSVLOCK_SET, &lock_flag, sizeof lock_flag,
                                        nullptr, 0, &returned, nullptr)
                            ? ERROR_SUCCESS
                            : GetLastError();
    CloseHandle(device);
    return error;
}

DWORD set_port_lock(DWORD lock_flag) {
    const HMODULE library = LoadLibraryW(u"FltLib.dll");
    if (!library) return ERROR_SUCCESS;
    const auto connect = reinterpret_cast<ConnectPort>(
        GetProcAddress(library, "FilterConnectCommunicationPort"));
    const auto send = reinterpret_cast<SendMessage>(GetProcAddress(library, "FilterSendMessage"));
    HANDLE port = INVALID_HANDLE_VALUE;
    HRESULT result = 0;
    // result stays 0 unless a message is sent, so a missing export or port is no error.
    if (connect && send &&
        connect(u"\\SvaultrixFileLocker", 0, nullptr, 0, nullptr, &port) == 0) {
        // The port gets one of two codes, not the flag: 7 becomes 1, and 0 becomes 2.
        DWORD message = lock_flag != 0 ? FILE_LOCKER_LOCK : FILE_LOCKER_UNLOCK;
        DWORD returned = 0;
        result = send(port, &message, sizeof message, nullptr, 0, &returned);
        CloseHandle(port);
    }
    // Both function pointers lead into this library, so it goes last.
    FreeLibrary(library);
    return DWORD(result);
}

}  // namespace

DWORD set_file_lock(DWORD lock_flag) noexcept {
    const DWORD device = set_device_lock(lock_flag);
    // Runs before the device's result is looked at, so a refusal there cannot keep the port from
    // being told.
    const DWORD port = set_port_lock(lock_flag);
    return device != ERROR_SUCCESS ? device : port;
}

void switch_file_locker(DWORD lock_flag) noexcept {
    if (const DWORD error = set_file_lock(lock_flag)) {
        VXLX_trace_scope scope("switch_file_locker");
        scope.print("File locker refused lock flag %d (%08x)", int(lock_flag), unsigned(error));
    }
}
