// The domain service program as the Windows service "VUZedozi" under the
// kernel host's service manager: registered with "-Service", started by COM
// through the AppID's LocalService on the first activation, alive after the
// last release, and ended by STOP with its events in the log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "testing/scripted_handlers.h"
#include "testing/service_client.h"
#include "win32/eventlog.h"
#include "win32/services.h"

namespace {

using namespace domain_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char16_t service_name[] = u"VUZedozi";

class DomainServiceMachine : public DaemonFixture {
protected:
    fs::path program() const override { return VXMACHINE_PATH; }
    // The driver needs a cipher to load; the service needs no disk.
    std::string machine_ini() const override { return "[boot]\nAlg00 = builtin:test\n"; }
    // The program and its libraries, root's and written by no one else, as
    // a service image must be.
    void prepare(TempMachine& m) override {
        const fs::path built = VX_SCRIPTED_SERVICE_PATH;
        fs::create_directories(m.path("programs/lib"));
        fs::create_directories(m.path("programs/domain"));
        for (const char* dir : {"programs", "programs/lib", "programs/domain"}) ::chmod(m.path(dir).c_str(), 0755);
        fs::copy_file(built, m.path("programs/domain/VxLxAuthenticatorService.exe"));
        for (const auto& library : fs::directory_iterator(built.parent_path().parent_path() / "lib"))
            fs::copy_file(library.path(), m.path("programs/lib") / library.path().filename());
    }
    // Laid out as in the fakes' tree, where the program finds ../lib.
    fs::path image() { return machine().path("programs/domain/VxLxAuthenticatorService.exe"); }
    static DWORD state() {
        const win32::ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        const win32::ScopedServiceHandle service(
            manager.get() ? OpenServiceW(manager.get(), service_name, SERVICE_QUERY_STATUS) : nullptr);
        SERVICE_STATUS status{};
        return service.get() && QueryServiceStatus(service.get(), &status) ? status.dwCurrentState : 0;
    }
    static bool eventually(DWORD wanted) {
        for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(10ms))
            if (state() == wanted) return true;
        return false;
    }
};

TEST_F(DomainServiceMachine, StartedByCOMItOutlivesItsObjectsAndEndsOnStop) {
    ASSERT_TRUE(run_child({image().string(), "-Service"}, {}, machine().path("register.log")));
    EXPECT_EQ(state(), DWORD{SERVICE_STOPPED});

    pid_t pid = -1;
    {
        ClientApartment apartment;
        HRESULT hr = E_FAIL;
        const com::ComPtr<IUnknown> activator = create_service_object(DomainObject::activator, hr);
        ASSERT_EQ(hr, S_OK);
        script_handler(u"get_all_info", u"whoami");
        Input none(VT_EMPTY);
        Outs outs;
        EXPECT_EQ(call_method(activator.get(), DomainObject::activator, Method::get, eDA_GET_ALL_INFO,
                              none.value, outs),
                  S_OK);
        pid = static_cast<pid_t>(std::stol("0" + whoami_value(outs.output_text(), "pid")));
        clear_handler_script();
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(state(), DWORD{SERVICE_RUNNING});
    EXPECT_EQ(::kill(pid, 0), 0);

    const win32::ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    const win32::ScopedServiceHandle service(OpenServiceW(manager.get(), service_name, SERVICE_STOP));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(eventually(SERVICE_STOPPED));
    EXPECT_TRUE(process_ends(pid));

    std::vector<std::u16string> texts;
    for (const win32::EventRecord& record : win32::read_event_log(machine().path("eventlog"), "Application")) {
        if (record.source == service_name) {
            EXPECT_EQ(record.type, EVENTLOG_INFORMATION_TYPE);
            EXPECT_EQ(record.event_id, 0u);
            texts.insert(texts.end(), record.strings.begin(), record.strings.end());
        }
    }
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"Service started", u"Service stopped"}));
}

}  // namespace
