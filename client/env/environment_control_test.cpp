// Control requests: exact sizes, folder kinds, the verification switch and
// the root gate; module verification with the build's signed fakes.

#include "vxlx/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "env/environment_test_installation.h"
#include "support/temp_machine.h"
#include "win32/text.h"
#include "support/file_bytes.h"

namespace {

// Sends control() raw request numbers and buffers, and checks the return value together with what
// was or was not written. The two builders fill answer fields with marker values, so that an
// untouched field can be told from an answered one. Each test makes its own installation and
// environment; a new environment starts with verification off, so tests that need signatures
// checked in a request switch it on first. Where the system version matters, a TempMachine
// provides it.
VXLX_folder_request folder_request(DWORD kind) {
    VXLX_folder_request request{};
    request.kind = kind;
    std::fill(std::begin(request.path), std::end(request.path), u'#');
    request.path[VXLX_PATH_CHARS - 1] = u'\0';
    return request;
}

VXLX_verify_request verify_request(const std::u16string& path) {
    VXLX_verify_request request{};
    win32::copy_text(request.path, VXLX_PATH_CHARS, path);
    // 77 is neither of the two possible results, so a 0 or 1 found later must have been written by
    // the request.
    request.result = 77;
    return request;
}

// Passing the address of the parameter is enough, because control() copies the value during the
// call. The return value is 0 whether or not the switch changed.
DWORD set_verification(VXLX_environment& environment, DWORD on) {
    return environment.control(VXLX_CONTROL_SET_VERIFICATION, &on, sizeof on, nullptr, nullptr);
}

}  // namespace

TEST(EnvironmentControl, RequestsWithWrongBuffersAreNotAnswered) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    struct Case {
        DWORD request;
        DWORD size;
    };
    // Each known request is tried one byte below and one above its exact size: 524 for a folder
    // request (a four-byte kind and 260 two-byte characters), 780 for a verify request, 4 for the
    // switch. Request 99 does not exist.
    for (const Case& c : {Case{1, 523}, Case{1, 525}, Case{2, 779}, Case{2, 781}, Case{3, 3},
                          Case{3, 5}, Case{99, 4}}) {
        // Larger than the biggest size tried, 781, so a handler that believed the size would still
        // stay inside the array.
        BYTE buffer[800];
        std::memset(buffer, 0x5A, sizeof buffer);
        EXPECT_EQ(environment.control(c.request, buffer, c.size, nullptr, nullptr), 0u)
            << c.request << "/" << c.size;
        EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](BYTE b) { return b == 0x5A; }));
        EXPECT_EQ(environment.control(c.request, nullptr, c.size, nullptr, nullptr), 0u);
    }
    // Here the sizes are right, so only the null check can refuse these two.
    EXPECT_EQ(environment.control(1, nullptr, sizeof(VXLX_folder_request), nullptr, nullptr), 0u);
    EXPECT_EQ(environment.control(2, nullptr, sizeof(VXLX_verify_request), nullptr, nullptr), 0u);
    DWORD value = 0;
    EXPECT_EQ(set_verification(environment, 1), 0u);  // takes effect, answers 0
    // The switch is already on, so a value that stays 0 shows that the size check prevented the
    // write.
    DWORD out_size = 3;
    EXPECT_EQ(environment.control(4, nullptr, 0, &value, &out_size), 0u);
    EXPECT_EQ(value, 0u);  // wrong out size: nothing written
    out_size = 4;
    EXPECT_EQ(environment.control(4, nullptr, 0, &value, &out_size), 0u);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(environment.control(4, nullptr, 0, &value, nullptr), 0u);
}

TEST(EnvironmentControl, ModuleAndUnknownFolderKinds) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    VXLX_folder_request request = folder_request(VXLX_FOLDER_MODULE);
    EXPECT_EQ(static_cast<VXRDR_host&>(environment).control(1, &request, sizeof request, nullptr, nullptr), 1u);
    // The '#' filling has no terminator before the last place, so this comparison also proves that
    // the answer was terminated.
    EXPECT_EQ(std::u16string(request.path), installation.wide());

    request = folder_request(VXLX_FOLDER_TOKEN_LANGUAGE);
    EXPECT_EQ(environment.control(1, &request, sizeof request, nullptr, nullptr), 1u);
    EXPECT_EQ(std::u16string(request.path), installation.wide("VxTokens/Languages"));

    // A kind that fill_folder does not know; the first '#' must survive.
    request = folder_request(7);
    EXPECT_EQ(environment.control(1, &request, sizeof request, nullptr, nullptr), 0u);
    EXPECT_EQ(request.path[0], u'#');
}

// The data folders exist only on NT 6; there they are made on request.
TEST(EnvironmentControl, DataFoldersOnVersionSixOnly) {
    EnvironmentInstallation installation;
    // A data folder ends in the last name of the module folder, which here is the name of the
    // temporary installation's root.
    const std::string folder_name = installation.install.root().filename().string();
    const std::u16string last(folder_name.begin(), folder_name.end());
    {
        TempMachine machine("[machine]\nVersion = 6.0.6002\n");
        VXLX_environment environment(installation.module, nullptr, nullptr);
        for (DWORD kind : {VXLX_FOLDER_COMMON_DATA, VXLX_FOLDER_SHARED_DATA}) {
            VXLX_folder_request request = folder_request(kind);
            ASSERT_EQ(environment.control(1, &request, sizeof request, nullptr, nullptr), 1u);
            EXPECT_EQ(std::u16string(request.path), u"C:\\ProgramData\\" + last);
            // The answer is a Windows path, while the directory itself is looked for in the
            // machine's own folder on disk.
            EXPECT_TRUE(std::filesystem::is_directory(machine.path("programdata") / folder_name));
        }
        VXLX_folder_request request = folder_request(VXLX_FOLDER_USER_DATA);
        ASSERT_EQ(environment.control(1, &request, sizeof request, nullptr, nullptr), 1u);
        const std::u16string path(request.path);
        EXPECT_EQ(path.substr(0, 9), u"C:\\Users\\");
        // Both fixed parts are nine characters long, "C:\Users\" at the start and "\Roaming\"
        // before the last name. The user name between them is left open.
        EXPECT_EQ(path.substr(path.size() - last.size() - 9), u"\\Roaming\\" + last);
    }
    // The version 6 machine was destroyed at the end of the block above, so the two settings do
    // not overlap.
    TempMachine machine("[machine]\nVersion = 5.1.2600\n");
    VXLX_environment environment(installation.module, nullptr, nullptr);
    // With major version 5 all three kinds are refused before any path is built, so the '#'
    // filling stays.
    for (DWORD kind : {VXLX_FOLDER_COMMON_DATA, VXLX_FOLDER_USER_DATA, VXLX_FOLDER_SHARED_DATA}) {
        VXLX_folder_request request = folder_request(kind);
        EXPECT_EQ(environment.control(1, &request, sizeof request, nullptr, nullptr), 0u);
        EXPECT_EQ(request.path[0], u'#');
    }
}

TEST(EnvironmentControl, VerificationOffAnswersPassWithoutReading) {
    EnvironmentInstallation installation;
    installation.install.add("VxAlgs/VXALG20.DLL", "Tampered.dll");
    // The changed byte would fail a signature check, as the next test shows, so a result of 1
    // means the signature was not consulted.
    flip_middle_byte(installation.path("Tampered.dll"));
    VXLX_environment environment(installation.module, nullptr, nullptr);
    VXLX_verify_request request = verify_request(installation.wide("Tampered.dll"));
    EXPECT_EQ(environment.control(2, &request, sizeof request, nullptr, nullptr), 1u);
    EXPECT_EQ(request.result, 1u);

    request = verify_request({});
    // Fills all 260 places, the last one included. The request is answered, but with result 0: the
    // path check comes before the switch and applies with verification off too.
    std::fill(std::begin(request.path), std::end(request.path), u'a');  // no terminator
    EXPECT_EQ(environment.control(2, &request, sizeof request, nullptr, nullptr), 1u);
    EXPECT_EQ(request.result, 0u);
}

TEST(EnvironmentControl, VerificationOnChecksSignatures) {
    // Trace=1 is set because the test reads the Pass and Fail lines back from VxHost.LOG.
    EnvironmentInstallation installation("[Debug]\r\nTrace=1\r\n");
    installation.install.add("VxAlgs/VXALG20.DLL", "Tampered.dll");
    flip_middle_byte(installation.path("Tampered.dll"));
    VXLX_environment environment(installation.module, nullptr, nullptr);
    set_verification(environment, 1);
    struct Case {
        std::u16string path;
        DWORD result;
    };
    for (const Case& c : {Case{installation.wide("VxHost.dll"), 1},
                          Case{installation.wide("Tampered.dll"), 0}}) {
        VXLX_verify_request request = verify_request(c.path);
        EXPECT_EQ(static_cast<VXLX_host&>(environment).control(2, &request, sizeof request, nullptr, nullptr), 1u);
        EXPECT_EQ(request.result, c.result);
    }
    // A direct call, which returns FALSE because the file cannot be opened.
    EXPECT_FALSE(environment.verify_module(installation.wide("Missing.dll").c_str()));
    const std::string log = installation.read("VxHost.LOG");
    const std::u16string host_path = installation.wide("VxHost.dll");
    EXPECT_NE(log.find("Module verify (" + std::string(host_path.begin(), host_path.end()) +
                       "): Pass\n"),
              std::string::npos);
    EXPECT_NE(log.find("Tampered.dll): Fail\n"), std::string::npos);
}

TEST(EnvironmentControl, SelfTestRunsUntilItPassesOnce) {
    struct Host : VXLX_environment {
        using VXLX_environment::VXLX_environment;
        // False on the first run (1 > 1) and true from the second on (2 > 1).
        bool run_signature_self_test() override { return ++runs > 1; }
        int runs = 0;
    };
    EnvironmentInstallation installation;
    Host host(installation.module, nullptr, nullptr);
    const std::u16string path = installation.wide("VxHost.dll");
    EXPECT_FALSE(host.verify_module(path.c_str()));  // the self-test failed
    EXPECT_TRUE(host.verify_module(path.c_str()));
    EXPECT_TRUE(host.verify_module(path.c_str()));
    // Three verifications but two runs: the failure was retried and the pass was kept.
    EXPECT_EQ(host.runs, 2);
}

// A root process must not take a module others could have changed, even
// with verification off.
TEST(EnvironmentControl, RootRefusesModulesOthersCanChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "the gate applies to root only";
    EnvironmentInstallation installation;
    // The module gets a folder of its own whose mode changes below. With 0775 the group may write
    // to the folder and so could replace the file inside, even though the file itself is
    // untouched.
    installation.install.add("VxAlgs/VXALG20.DLL", "open/VXALG20.DLL");
    ::chmod(installation.path("open").c_str(), 0775);
    VXLX_environment environment(installation.module, nullptr, nullptr);
    VXLX_verify_request request = verify_request(installation.wide("open/VXALG20.DLL"));
    EXPECT_EQ(environment.control(2, &request, sizeof request, nullptr, nullptr), 1u);
    EXPECT_EQ(request.result, 0u);

    ::chmod(installation.path("open").c_str(), 0755);
    // The same file passes once the folder is 0755. With verification off, the result of 1 comes
    // from the switch, so the folder's mode alone made the difference.
    request = verify_request(installation.wide("open/VXALG20.DLL"));
    environment.control(2, &request, sizeof request, nullptr, nullptr);
    EXPECT_EQ(request.result, 1u);
}
