#pragma once
// The client side of the domain service program's tests: objects made
// through COM's local-server activation, what the scripted "whoami" handler
// tells of the server.

#include <optional>
#include <string>

#include "com/activation.h"
#include "com/com_ptr.h"
#include "com_test_objects.h"
#include "host/service_marshalling.h"
#include "win32/text.h"

namespace domain_test {

// An apartment on the calling thread, with the service interfaces'
// marshalling registered, for as long as it lives.
class ClientApartment {
public:
    ClientApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {
        host::register_service_marshalling();
    }
    ~ClientApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ClientApartment(const ClientApartment&) = delete;
    ClientApartment& operator=(const ClientApartment&) = delete;

private:
    HRESULT result_;
};

// A new object of the service's class through local-server activation;
// the HRESULT in `result`.
inline com::ComPtr<IUnknown> create_service_object(DomainObject object, HRESULT& result) {
    com::ComPtr<IUnknown> made;
    result = CoCreateInstance(clsid_of(object), nullptr, CLSCTX_LOCAL_SERVER, iid_of(object),
                              made.put_void());
    return made;
}

// The attribute `name` of a <whoami .../> answer; empty when absent.
inline std::string whoami_value(const std::u16string& answer, const std::string& name) {
    const std::string text = win32::utf16_to_utf8(answer);
    const std::string key = " " + name + "=\"";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size();
    return text.substr(from, text.find('"', from) - from);
}

}  // namespace domain_test
