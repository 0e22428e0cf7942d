// The proxies over the real domain service program: the program registered
// as a local server with -RegServer and the installed proxies registered by
// vxhost on a throw-away machine; vxhost as the 64-bit host and this process
// as another. What the service answers reaches the host unchanged, the
// server ends with the last proxy, and a host of another user is refused
// by the server.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "com/activation.h"
#include "com/bstr.h"
#include "com/com_ptr.h"
#include "com/guid_text.h"
#include "com/variant.h"
#include "proxy_classes.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/temp_machine.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What vxhost printed of the call: its HRESULT, plResult and pbstrError
// lines. The server COM started shares vxhost's output and writes its own
// lines there too.
std::vector<std::string> call_lines(const std::string& printed) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < printed.size();) {
        const std::size_t end = std::min(printed.find('\n', at), printed.size());
        const std::string line = printed.substr(at, end - at);
        for (const char* head : {"HRESULT ", "plResult ", "pbstrError "})
            if (line.starts_with(head)) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The machine's service programs now running (COM passes them the machine).
std::vector<pid_t> servers_of(const TempMachine& machine) {
    const fs::path program = fs::canonical(VX_PRODUCT_SERVICE_PATH);
    const std::string marker = "VX_MACHINE=" + machine.root().string();
    std::vector<pid_t> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) != program) continue;
        const std::string environment = read_file(entry.path() / "environ");
        for (std::size_t at = 0; at < environment.size();) {
            const std::size_t end = std::min(environment.find('\0', at), environment.size());
            if (environment.compare(at, end - at, marker) == 0) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

class ProxiesOverTheService : public ::testing::Test {
protected:
    ProxiesOverTheService() {
        EXPECT_TRUE(run_child({VX_PRODUCT_SERVICE_PATH, "-RegServer"}, {}, machine_.path("regserver.log")));
        EXPECT_EQ(vxhost({"regsvr", "--proxy", VX_PROXY64_PATH}).exit_code, 0);
    }
    ~ProxiesOverTheService() override {
        // No server outlives its last client.
        for (const pid_t pid : servers_of(machine_)) {
            if (process_ends(pid)) continue;
            ADD_FAILURE() << "server " << pid << " still runs";
            stop_child(pid, std::chrono::seconds(5));
        }
    }

    struct Run {
        int exit_code = -1;
        std::string printed, document;
    };

    // vxhost with `arguments`, the output document to a file when
    // `document`, run by the user `as` when given (vxhost_of_others()).
    Run vxhost(std::vector<std::string> arguments, bool document = false, std::optional<uid_t> as = {}) {
        const std::string tag = std::to_string(++runs_);
        const fs::path log = machine_.path("vxhost-" + tag + ".log");
        const fs::path out = machine_.path("vxhost-" + tag + ".out");
        std::ofstream{log};
        ::chmod(log.c_str(), 0666);
        if (document) arguments.insert(arguments.end(), {"--out", out.string()});
        Run run;
        if (as) {
            const fs::path host = vxhost_of_others();
            arguments.insert(arguments.begin(), host.string());
            const std::string code = test_support::in_child_as(*as, *as, [&] {
                return std::to_string(
                    run_child_exit_code(arguments, {"LD_LIBRARY_PATH=" + (host.parent_path() / "lib").string()}, log));
            });
            run.exit_code =
                !code.empty() && code.find_first_not_of("-0123456789") == std::string::npos ? std::stoi(code) : -1;
        } else {
            arguments.insert(arguments.begin(), VXHOST_PATH);
            run.exit_code = run_child_exit_code(arguments, {}, log);
        }
        run.printed = read_file(log);
        run.document = read_file(out);
        return run;
    }

    // Another user may not enter the checkout (a home folder of mode 0700):
    // the vxhost it runs and the proxies it loads are copies in the
    // machine's folder, beside the platform libraries of the installation
    // tree (lib/, which the copy finds through the loader's path), and the
    // proxies are registered from there.
    fs::path vxhost_of_others() {
        const fs::path tree = machine_.path("installed");
        if (fs::exists(tree)) return tree / "vxhost";
        const fs::path installation = fs::path(VX_PROXY64_PATH).parent_path();
        fs::create_directories(tree);
        fs::copy(installation / "lib", tree / "lib", fs::copy_options::recursive);
        fs::copy_file(VX_PROXY64_PATH, tree / "VxLxProxy64.dll");
        fs::copy_file(VXHOST_PATH, tree / "vxhost");
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
            const bool searched = entry.is_directory() ||
                                  (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            fs::permissions(entry.path(), fs::perms::group_read | fs::perms::others_read |
                                              (searched ? fs::perms::group_exec | fs::perms::others_exec
                                                        : fs::perms::none),
                            fs::perm_options::add);
        }
        fs::permissions(tree, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        EXPECT_EQ(vxhost({"regsvr", "--proxy", (tree / "VxLxProxy64.dll").string()}).exit_code, 0);
        return tree / "vxhost";
    }

    fs::path write_input(const std::string& text) {
        const fs::path in = machine_.path("input-" + std::to_string(++runs_) + ".xml");
        std::ofstream(in, std::ios::binary) << text;
        ::chmod(in.c_str(), 0644);
        return in;
    }

    TempMachine machine_;
    int runs_ = 0;
};

TEST_F(ProxiesOverTheService, TheNativeHostFindsTheFourProxiesUnderKrd) {
    const Run listed = vxhost({"list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.printed;
    std::string path = VX_PROXY64_PATH;
    for (char& c : path)
        if (c == '/') c = '\\';
    for (const CLSID* clsid : {&CLSID_VxLxActivatorProxy64, &CLSID_VxLxTokenConfigManagerProxy64,
                               &CLSID_VxLxAuthenticatorProxy64, &CLSID_VxLxPolicyManagerProxy64}) {
        const std::string line = "native " + win32::utf16_to_utf8(com::guid_text(*clsid)) + " " + path + "\n";
        EXPECT_NE(listed.printed.find(line), std::string::npos) << line << listed.printed;
    }
    EXPECT_NE(listed.printed.find("32-bit no KRD key\n"), std::string::npos) << listed.printed;
}

TEST_F(ProxiesOverTheService, TheServicesAnswersReachTheHostUnchanged) {
    struct Case {
        const char* name;
        std::vector<std::string> call;
        const char* input;  // null: none
        int exit_code;
        std::vector<std::string> lines;  // how each line starts
    };
    const Case cases[] = {
        {"token configuration Get", {"get", "token", "eTCM_SET_USER_TOKEN_CREDENTIALS"}, nullptr, 3,
         {"HRESULT 0x80FF0101"}},
        {"activation, malformed", {"set", "activator", "eDA_ACTIVATE_DOMAIN"}, "<ActivateDomain><Domain>", 2,
         {"HRESULT 0x00000000 S_OK", "plResult 0x8651016D", "pbstrError \"KRD error code: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> call = c.call;
        if (c.input) call.insert(call.end(), {"--in", write_input(c.input).string()});
        std::vector<std::string> proxied = call, direct = call;
        proxied.push_back("--proxy");
        direct.push_back("--local");
        const Run through_proxy = vxhost(proxied, true);
        EXPECT_EQ(through_proxy.exit_code, c.exit_code) << through_proxy.printed;
        const std::vector<std::string> lines = call_lines(through_proxy.printed);
        ASSERT_EQ(lines.size(), c.lines.size()) << through_proxy.printed;
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
        // The service's text and everything else as the service gives it
        // to a host that calls it directly.
        const Run to_service = vxhost(direct, true);
        EXPECT_EQ(lines, call_lines(to_service.printed));
        EXPECT_EQ(through_proxy.exit_code, to_service.exit_code);
        EXPECT_EQ(through_proxy.document, to_service.document);
    }
}

// A host in this process: the proxy made through the class registry.
com::ComPtr<IGWTokenConfigManager> token_proxy() {
    com::ComPtr<IGWTokenConfigManager> proxy;
    EXPECT_EQ(CoCreateInstance(CLSID_VxLxTokenConfigManagerProxy64, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGWTokenConfigManager, proxy.put_void()),
              S_OK);
    return proxy;
}

HRESULT token_get(IGWTokenConfigManager* proxy) {
    VARIANT input, output, reserved;
    VariantInit(&input);
    VariantInit(&output);
    VariantInit(&reserved);
    LONG result = 0;
    BSTR error = nullptr;
    const HRESULT hr =
        proxy->Get(eTCM_SET_USER_TOKEN_CREDENTIALS, input, &output, &result, &error, reserved, nullptr);
    VariantClear(&output);
    SysFreeString(error);
    return hr;
}

constexpr HRESULT invalid_command = static_cast<HRESULT>(0x80FF0101);

TEST_F(ProxiesOverTheService, TheServerEndsWithTheLastProxy) {
    // Twice: the second time after COM let the library go, so the proxy
    // loaded again reaches the service as the first did.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        com::ComPtr<IGWTokenConfigManager> proxy = token_proxy();
        ASSERT_TRUE(proxy);
        EXPECT_EQ(token_get(proxy.get()), invalid_command);
        const std::vector<pid_t> servers = servers_of(machine_);
        ASSERT_EQ(servers.size(), 1u);
        proxy.reset();
        EXPECT_TRUE(process_ends(servers[0]));
        CoUninitialize();
    }
}

TEST_F(ProxiesOverTheService, AHostOfAnotherUserGetsTheServersRefusalUnchanged) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        // The server runs, started for this process.
        const com::ComPtr<IGWTokenConfigManager> held = token_proxy();
        ASSERT_TRUE(held);
        ASSERT_EQ(token_get(held.get()), invalid_command);
        // No kernel host runs here to read the class registry for another
        // user's vxhost, so it reads the store itself.
        machine_.open_registry_to_others();
        const Run refused = vxhost({"get", "token", "eTCM_SET_USER_TOKEN_CREDENTIALS", "--proxy"}, false, 65534);
        EXPECT_EQ(refused.exit_code, 3) << refused.printed;
        EXPECT_EQ(call_lines(refused.printed), std::vector<std::string>{"HRESULT 0x80070005 E_ACCESSDENIED"})
            << refused.printed;
    }
    CoUninitialize();
}

}  // namespace
