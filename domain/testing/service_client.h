#pragma once
// The client side of the domain service program's tests: objects made
// through COM's local-server activation, what the scripted "whoami" handler
// tells of the server, and waiting for a server process to end.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

// True once `pid` has ended (reaped here when it is this process's child,
// a zombie counting as ended); false when it still runs after `limit`.
inline bool process_ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace domain_test
