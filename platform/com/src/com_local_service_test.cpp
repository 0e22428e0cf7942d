// A local server that is a service: COM starts it through the AppID's
// LocalService with ServiceParameters on the first request, through the
// kernel host's service manager, and it stays after its last object goes.
// Who may start it and who may call it, a plain user's host among them.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "com/activation.h"
#include "com/com_ptr.h"
#include "com/guid_text.h"
#include "com/registrar.h"
#include "host/domain_interfaces.h"
#include "machine/kernel_client.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/com_local_server/test_interfaces.h"
#include "support/daemon_fixture.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/services.h"
#include "win32/text.h"

namespace {

using com::ComPtr;

constexpr char16_t service_name[] = u"VxTestLocal";

class LocalService : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PATH; }
    std::string machine_ini() const override { return "[boot]\nAlg00 = builtin:test\n"; }
    void prepare(TempMachine& m) override {
        // Service images must be root's and writable by nobody else, folder included.
        std::filesystem::create_directories(m.path("programs"));
        ::chmod(m.path("programs").c_str(), 0755);
        std::filesystem::copy_file(VXCOM_TEST_LOCAL_SERVER_PATH, m.path("programs/server.exe"));
        ::chmod(m.path("programs/server.exe").c_str(), 0755);
        // The service manager passes it on to the service it starts.
        ::setenv("VXCOM_TEST_SERVER_RECORD", m.path("server.log").c_str(), 1);
    }
    void SetUp() override {
        DaemonFixture::SetUp();
        test_support::register_test_marshalling();
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr) << GetLastError();
        const std::u16string image =
            win32::utf8_to_utf16("\"" + machine().path("programs/server.exe").string() + "\"");
        service_ = CreateServiceW(manager_, service_name, service_name, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(service_, nullptr) << GetLastError();
        register_classes(u"");
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        stop_service();
        if (service_) CloseServiceHandle(service_);
        if (manager_) CloseServiceHandle(manager_);
        DaemonFixture::TearDown();
        ::unsetenv("VXCOM_TEST_SERVER_RECORD");
    }

    static void register_classes(std::u16string_view app_items) {
        const com::Replacement replacements[] = {
            {u"DOC", com::guid_text(CLSID_TestDocument)},
            {u"APPID", com::guid_text(APPID_TestServer)},
            {u"SERVICE", service_name}};
        // The AppID's further items are script text of the test's own.
        std::u16string script =
            u"HKCR { NoRemove AppID { ForceRemove '%APPID%' = s 'Test' {"
            u" val LocalService = s '%SERVICE%' val ServiceParameters = s '-Service' ITEMS } }"
            u" NoRemove CLSID { ForceRemove '%DOC%' { val AppID = s '%APPID%' } } }";
        script.replace(script.find(u"ITEMS"), 5, app_items);
        ASSERT_EQ(com::run_registry_script(script, replacements, true), S_OK);
    }

    DWORD service_pid() {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof status, &needed))
            return 0;
        return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
    }

    // Stops a running service and waits (bounded) for its process to end.
    void stop_service() {
        const DWORD pid = service_pid();
        if (!pid) return;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        SERVICE_STATUS status{};
        EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
        if (fd < 0) return;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the service did not end";
        ::close(fd);
    }

    static HRESULT call_as_nobody() {
        const std::string answer = test_support::in_child_as(65534, 65534, [] {
            // As every user-mode program does: a plain user reads the
            // running machine's registry only through the kernel host.
            machine::install_kernel_client();
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ITestDocument* doc = nullptr;
            HRESULT hr = CoCreateInstance(CLSID_TestDocument, nullptr, CLSCTX_ALL,
                                          IID_ITestDocument, reinterpret_cast<void**>(&doc));
            if (doc) {
                VARIANT empty, output;
                VariantInit(&empty);
                VariantInit(&output);
                LONG result = 0;
                hr = doc->Get(eDPM_GET_ALL_POLICIES, empty, &output, &result, nullptr, empty, nullptr);
                VariantClear(&output);
                doc->Release();
            }
            CoUninitialize();
            return std::to_string(hr);
        });
        return static_cast<HRESULT>(std::stol(answer));
    }

    // vxhost and the platform libraries copied where another user may run
    // them: the checkout is closed to others.
    std::filesystem::path host_for_others() {
        namespace fs = std::filesystem;
        const fs::path tree = machine().path("installed");
        fs::create_directories(tree);
        fs::copy(VX_PLATFORM_LIBRARY_DIR, tree / "lib", fs::copy_options::recursive);
        fs::copy_file(VXHOST_PATH, tree / "vxhost");
        for (const fs::path& p : {tree, tree / "lib", tree / "vxhost"}) ::chmod(p.c_str(), 0755);
        for (const fs::directory_entry& entry : fs::directory_iterator(tree / "lib"))
            ::chmod(entry.path().c_str(), 0755);
        return tree / "vxhost";
    }

    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

TEST_F(LocalService, StartedOnFirstCreateItStaysAfterTheLastRelease) {
    EXPECT_EQ(service_pid(), 0u);
    ComPtr<ITestDocument> doc;
    ASSERT_EQ(CoCreateInstance(CLSID_TestDocument, nullptr, CLSCTX_ALL, IID_ITestDocument,
                               doc.put_void()),
              S_OK);
    const DWORD pid = service_pid();
    ASSERT_NE(pid, 0u);
    VARIANT empty, output;
    VariantInit(&empty);
    VariantInit(&output);
    LONG result = 0;
    ASSERT_EQ(doc->Get(eDPM_GET_ALL_POLICIES, empty, &output, &result, nullptr, empty, nullptr), S_OK);
    EXPECT_EQ(std::u16string(output.bstrVal), test_document);
    VariantClear(&output);
    doc.reset();

    // Objects come and go without ending the service: the next client
    // reaches the same process.
    ASSERT_EQ(CoCreateInstance(CLSID_TestDocument, nullptr, CLSCTX_ALL, IID_ITestDocument,
                               doc.put_void()),
              S_OK);
    EXPECT_EQ(service_pid(), pid);

    // Started once, with ServiceParameters as its service arguments.
    std::ifstream file(machine().path("server.log"));
    const std::string record((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(record, std::to_string(pid) + "\narg -Service\n");
}

TEST_F(LocalService, OtherUsersNeitherStartNorCallItUnlessTheAccessSettingNamesThem) {
    // Not running: an ordinary user may not have it started.
    EXPECT_EQ(call_as_nobody(), E_ACCESSDENIED);
    EXPECT_EQ(service_pid(), 0u);

    // Running (an administrator had it started): still refused.
    ComPtr<ITestDocument> doc;
    ASSERT_EQ(CoCreateInstance(CLSID_TestDocument, nullptr, CLSCTX_ALL, IID_ITestDocument,
                               doc.put_void()),
              S_OK);
    EXPECT_EQ(call_as_nobody(), E_ACCESSDENIED);
    doc.reset();
    stop_service();

    // With the AppID's AccessPermission naming the user, admitted.
    const std::u16string nobody =
        win32::principal_of(win32::Identity{65534, 65534, {}, 0}).user.text();
    register_classes(u"val AccessPermission = s 'D:(A;;GA;;;" + nobody + u")'");
    ASSERT_EQ(CoCreateInstance(CLSID_TestDocument, nullptr, CLSCTX_ALL, IID_ITestDocument,
                               doc.put_void()),
              S_OK);
    EXPECT_EQ(call_as_nobody(), S_OK);
}

TEST_F(LocalService, APlainUsersHostFindsTheClassOfTheServiceAndIsRefusedItsStart) {
    // The domain service's class, served by the same AppID.
    const com::Replacement replacements[] = {{u"CLASS", com::guid_text(CLSID_IVxLxPolicyManager32)},
                                             {u"APPID", com::guid_text(APPID_TestServer)}};
    ASSERT_EQ(com::run_registry_script(
                  u"HKCR { NoRemove CLSID { ForceRemove '%CLASS%' { val AppID = s '%APPID%' } } }",
                  replacements, true),
              S_OK);
    const std::filesystem::path host = host_for_others();
    const std::string printed = test_support::in_child_as(65534, 65534, [&] {
        const ProgramRun run =
            run_program({host.string(), "get", "policy", "eDPM_GET_ALL_POLICIES", "--local", "--empty"}, {},
                        {"LD_LIBRARY_PATH=" + (host.parent_path() / "lib").string()});
        return std::to_string(run.code) + "\n" + run.out + run.err;
    });
    // Not an unknown class (80040154): the host read the class and its
    // AppID, and the start was refused to a plain user.
    EXPECT_NE(printed.find(win32::utf16_to_utf8(com::guid_text(CLSID_IVxLxPolicyManager32)) + ": 80070005"),
              std::string::npos)
        << printed;
    EXPECT_EQ(service_pid(), 0u);
}

}  // namespace
