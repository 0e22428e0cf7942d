#pragma once
// The filter communication ports of the pseudo-module "FltLib.dll": a
// user-mode client connects to a port by name and sends it messages. A port
// registered in this process (a test's stand-in for a filter) answers first;
// else the name "\NAME" is opened as the device "\\.\NAME" over the kernel
// route (read and write access: the port's security decides), and each
// message is FILTER_PORT_SEND_MESSAGE on that handle.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "win32/types.h"

struct SECURITY_ATTRIBUTES;

// A message to a kernel's port: the control code of the device that stands
// for it (CTL_CODE(FILE_DEVICE_DISK_FILE_SYSTEM, 6, METHOD_BUFFERED,
// FILE_WRITE_ACCESS)), the message as input, the reply as output.
inline constexpr DWORD FILTER_PORT_SEND_MESSAGE = 0x00088018;

// S_OK with a handle for CloseHandle in `port`; HRESULT_FROM_WIN32 of the
// open's error (ERROR_FILE_NOT_FOUND when no port has that name,
// ERROR_ACCESS_DENIED when its security refuses the caller), E_INVALIDARG
// for a null name or out.
HRESULT FilterConnectCommunicationPort(LPCWSTR port_name, DWORD options, LPCVOID context,
                                       WORD context_size, SECURITY_ATTRIBUTES* security,
                                       HANDLE* port);
// The port's answer; E_HANDLE for a handle that is not a connected port.
HRESULT FilterSendMessage(HANDLE port, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                          DWORD out_size, LPDWORD bytes_returned);

namespace win32 {

// The filter side of a port. Called on the sender's thread, possibly from
// several threads at once.
class FilterPort {
public:
    virtual ~FilterPort() = default;
    virtual HRESULT message(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            DWORD& returned) = 0;
};

// Registers `port` under `name` (compared ignoring case); null removes it.
// A connection keeps its port alive after removal. Thread-safe.
void register_filter_port(std::u16string_view name, std::shared_ptr<FilterPort> port);

}  // namespace win32
