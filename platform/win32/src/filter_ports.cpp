// The in-process registry behind "FltLib.dll": named ports, and connection
// handles that forward each message to the port they were opened on.

#include "win32/filter_ports.h"

#include <map>
#include <mutex>
#include <string>

#include "win32/handles.h"
#include "win32/text.h"

namespace win32 {
namespace {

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

std::u16string folded(std::u16string_view name) {
    std::u16string key(name);
    for (char16_t& c : key)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return key;
}

class PortConnection : public HandleObject {
public:
    explicit PortConnection(std::shared_ptr<FilterPort> port) : port_(std::move(port)) {}
    FilterPort& port() { return *port_; }

private:
    std::shared_ptr<FilterPort> port_;
};

}  // namespace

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
    std::shared_ptr<FilterPort> found;
    {
        std::lock_guard lock(registry().mutex);
        const auto it = registry().ports.find(folded({port_name, text_length(port_name, 32768)}));
        if (it == registry().ports.end()) return kNoSuchPort;
        found = it->second;
    }
    *port = insert_handle(std::make_shared<PortConnection>(std::move(found)));
    return kOk;
}

HRESULT FilterSendMessage(HANDLE port, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                          DWORD out_size, LPDWORD bytes_returned) {
    const auto connection = lookup_handle_as<PortConnection>(port);
    if (!connection) return kBadHandle;
    if ((!in_buffer && in_size) || (!out_buffer && out_size)) return kInvalidArgument;
    DWORD returned = 0;
    const HRESULT result = connection->port().message(
        {static_cast<const std::uint8_t*>(in_buffer), in_size},
        {static_cast<std::uint8_t*>(out_buffer), out_size}, returned);
    if (bytes_returned) *bytes_returned = returned;
    return result;
}
