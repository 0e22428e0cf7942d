// The in-process registry behind "FltLib.dll": named ports, and connection
// handles that forward each message to the port they were opened on; a name
// not registered here is a kernel's port, reached over the kernel route.

#include "win32/filter_ports.h"

#include <map>
#include <mutex>
#include <string>

#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Connects callers to message ports by name and passes their messages on. A connect looks in the
// process-wide registry first and, if the name is not there, opens a device and wraps it in a
// KernelPort, so both kinds are reached through FilterPort. The port is then held by a
// PortConnection in the handle table, where each send finds it again.
constexpr HRESULT kOk = 0;
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kNoSuchPort = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kBadHandle = static_cast<HRESULT>(0x80070006);

struct Registry {
    std::mutex mutex;
    std::map<std::u16string, std::shared_ptr<FilterPort>> ports;  // keyed by folded name
};

Registry& registry() {
    static Registry* r = new Registry;  // ports may be sent to from static destructors
    return *r;
}

// Folds the letters a to z alone; other characters must match exactly. Names that differ just in
// the case of those letters share one key, so registering the second replaces the first.
std::u16string folded(std::u16string_view name) {
    std::u16string key(name);
    for (char16_t& c : key)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return key;
}

// Puts the low 16 bits of the code under 0x80070000, so error 2 becomes 0x80070002. Success is
// handled apart, since 0x80070000 would read as a failure.
HRESULT from_win32(DWORD error) {
    return error == ERROR_SUCCESS ? kOk : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

// A port of the kernel: the device that stands for it, opened as this
// process's user.
class KernelPort : public FilterPort {
public:
    // Takes over the handle, which is closed when the last owner of this port lets go.
    explicit KernelPort(HANDLE device) : device_(device) {}
    ~KernelPort() override { CloseHandle(device_); }
    HRESULT message(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    DWORD& returned) override {
        const BOOL sent = DeviceIoControl(
            device_, FILTER_PORT_SEND_MESSAGE, const_cast<std::uint8_t*>(in.data()),
            DWORD(in.size()), out.data(), DWORD(out.size()), &returned, nullptr);
        return sent ? kOk : from_win32(GetLastError());
    }

private:
    HANDLE device_;
};

HRESULT connect_kernel_port(std::u16string_view name, std::shared_ptr<FilterPort>& port) {
    // A backslash and at least one character after it are required: \Name opens \\.\Name, while
    // Name or a lone backslash is no port.
    if (name.size() < 2 || name[0] != u'\\') return kNoSuchPort;
    const std::u16string device = u"\\\\.\\" + std::u16string(name.substr(1));
    const HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return from_win32(GetLastError());
    port = std::make_shared<KernelPort>(handle);
    return kOk;
}

class PortConnection : public HandleObject {
public:
    explicit PortConnection(std::shared_ptr<FilterPort> port) : port_(std::move(port)) {}
    FilterPort& port() { return *port_; }

private:
    std::shared_ptr<FilterPort> port_;
};

}  // namespace

// A null port removes the name. Connections made earlier hold their own reference and go on using
// the port they were opened on.
void register_filter_port(std::u16string_view name, std::shared_ptr<FilterPort> port) {
    std::lock_guard lock(registry().mutex);
    if (port) registry().ports[folded(name)] = std::move(port);
    else registry().ports.erase(folded(name));
}

}  // namespace win32

using namespace win32;

HRESULT FilterConnectCommunicationPort(LPCWSTR port_name, DWORD, LPCVOID, WORD,
                                       SECURITY_ATTRIBUTES*, HANDLE* port) {
    if (!port_name || !port) return kInvalidArgument;
    *port = INVALID_HANDLE_VALUE;
    const std::u16string_view name{port_name, text_length(port_name, 32768)};
    std::shared_ptr<FilterPort> found;
    {
        // The lock covers the lookup alone. found keeps the port alive afterwards, so opening a
        // device does not hold up other callers.
        std::lock_guard lock(registry().mutex);
        const auto it = registry().ports.find(folded(name));
        if (it != registry().ports.end()) found = it->second;
    }
    if (!found) {
        const HRESULT connected = connect_kernel_port(name, found);
        if (connected != kOk) return connected;
    }
    *port = insert_handle(std::make_shared<PortConnection>(std::move(found)));
    return kOk;
}

HRESULT FilterSendMessage(HANDLE port, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                          DWORD out_size, LPDWORD bytes_returned) {
    const auto connection = lookup_handle_as<PortConnection>(port);
    if (!connection) return kBadHandle;
    // A null buffer is accepted with a size of 0 and reaches the port as an empty span.
    if ((!in_buffer && in_size) || (!out_buffer && out_size)) return kInvalidArgument;
    DWORD returned = 0;
    const HRESULT result = connection->port().message(
        {static_cast<const std::uint8_t*>(in_buffer), in_size},
        {static_cast<std::uint8_t*>(out_buffer), out_size}, returned);
    // Written even when the port reports a failure; it is 0 if the port left the count alone.
    if (bytes_returned) *bytes_returned = returned;
    return result;
}
