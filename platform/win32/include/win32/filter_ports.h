#pragma once
// The filter communication ports of the pseudo-module "FltLib.dll": a
// user-mode client connects to a port by name and sends it messages. No
// minifilter runs here, so ports live in an in-process registry that is
// empty by default; whoever stands in for a filter registers its port.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "win32/types.h"

struct SECURITY_ATTRIBUTES;

// S_OK with a handle for CloseHandle in `port`; HRESULT_FROM_WIN32
// (ERROR_FILE_NOT_FOUND) when no port has that name, E_INVALIDARG for a null
// name or out.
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
