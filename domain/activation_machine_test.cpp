// The product program's activator through the real COM boundary: vxhost as
// the host, the program started by COM as a local server on a running
// machine, the real handler behind it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "support/file_bytes.h"

namespace {

namespace fs = std::filesystem;

class ActivationMachine : public DaemonFixture {
protected:
    fs::path program() const override { return VXMACHINE_PATH; }
    // The driver needs a cipher to load, the client manager a boot disk.
    std::string machine_ini() const override {
        return "[boot]\nAlg00 = builtin:test\n"
               "[disk.0]\nImage = disks/disk0.img\n"
               "[letter.C]\nDisk = 0\nPartition = 1\n";
    }
    void prepare(TempMachine& m) override {
        fs::create_directories(m.path("disks"));
        test_support::DiskImageBuilder(32 * 2048).primary(0x0C, 2048, 16384, true).write_file(
            m.path("disks/disk0.img"));
    }
    void SetUp() override {
        DaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(run_child({VX_PRODUCT_SERVICE_PATH, "-RegServer"}, {}, machine().path("regserver.log")));
    }

    struct Answer {
        bool exited_0;
        std::string printed;   // standard output and error
        std::string document;  // the output document
    };
    Answer vxhost(const char* method, const char* command, const std::string& input = {}) {
        static int run = 0;
        const std::string tag = std::to_string(++run);
        const fs::path log = machine().path("vxhost-" + tag + ".log");
        const fs::path out = machine().path("vxhost-" + tag + ".out");
        std::vector<std::string> argv = {VXHOST_PATH, method, "activator", command, "--local", "--out",
                                         out.string()};
        if (!input.empty()) {
            const fs::path in = machine().path("vxhost-" + tag + ".in");
            write_file(in, input);
            argv.insert(argv.end(), {"--in", in.string()});
        }
        Answer answer;
        answer.exited_0 = run_child(argv, {}, log);
        answer.printed = read(log);
        answer.document = read(out);
        return answer;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

std::string activation(const char* domain) {
    return std::string("<DA_ActivateDomain><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>") +
           domain +
           "</Name><ActivationState><Command>Activate</Command></ActivationState></Domain></DomainPolicy>"
           "<UserPolicy><User><UserID><SID>S-1-5-21-1-2-3-1001</SID><Name>ann</Name><NTDomain>CORP</NTDomain>"
           "</UserID><MultiFactorRule>OR</MultiFactorRule><Tokens><Token><Name>Password</Name>"
           "<Status>Enabled</Status><SymmetricKey>AAECAwQFBgcICQoLDA0ODw==</SymmetricKey></Token></Tokens>"
           "</User></UserPolicy></SystemPolicy></DA_ActivateDomain>";
}

TEST_F(ActivationMachine, AFreshMachineReportsDeactivatedAndRefusesWithoutOptions) {
    const Answer info = vxhost("get", "eDA_GET_ALL_INFO");
    EXPECT_TRUE(info.exited_0) << info.printed;
    EXPECT_NE(info.document.find("<ActivationState>Deactivated</ActivationState>"), std::string::npos)
        << info.document << info.printed;
    EXPECT_EQ(info.document.find("<UserPolicy"), std::string::npos);

    // Another domain's message: success, an empty answer, no result code.
    const Answer foreign = vxhost("set", "eDA_ACTIVATE_DOMAIN", activation("Other"));
    EXPECT_TRUE(foreign.exited_0) << foreign.printed;
    EXPECT_EQ(foreign.document, "");
    EXPECT_EQ(foreign.printed.find("plResult"), std::string::npos) << foreign.printed;

    // No activation options on this machine: refused before anything is
    // installed, as the host code of 0xE0800027 with its text.
    const Answer refused = vxhost("set", "eDA_ACTIVATE_DOMAIN", activation("KRD"));
    EXPECT_FALSE(refused.exited_0);
    EXPECT_NE(refused.printed.find("KRD error code: e0800027"), std::string::npos) << refused.printed;
    EXPECT_NE(vxhost("get", "eDA_GET_ALL_INFO").document.find("Deactivated"), std::string::npos);
}

}  // namespace
