#pragma once
// The product program through the real COM boundary on a running machine:
// vxhost as the host, the program registered and started by COM as a local
// server, its real handlers behind the four objects.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "support/file_bytes.h"

class ProductProgramMachine : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PATH; }
    // The driver needs a cipher to load, the client manager a boot disk.
    std::string machine_ini() const override {
        return "[boot]\nAlg00 = builtin:test\n"
               "[disk.0]\nImage = disks/disk0.img\n"
               "[letter.C]\nDisk = 0\nPartition = 1\n";
    }
    void prepare(TempMachine& m) override {
        std::filesystem::create_directories(m.path("disks"));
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
    // vxhost `method` (get or set) on `object` (activator, policy, token,
    // authentication) with `command`, the document `input` for a set.
    Answer call(const char* method, const char* object, const char* command,
                const std::string& input = {}) {
        static int run = 0;
        const std::string tag = std::to_string(++run);
        const std::filesystem::path log = machine().path("vxhost-" + tag + ".log");
        const std::filesystem::path out = machine().path("vxhost-" + tag + ".out");
        std::vector<std::string> argv = {VXHOST_PATH, method, object, command, "--local", "--out",
                                         out.string()};
        if (!input.empty()) {
            const std::filesystem::path in = machine().path("vxhost-" + tag + ".in");
            write_file(in, input);
            argv.insert(argv.end(), {"--in", in.string()});
        }
        Answer answer;
        answer.exited_0 = run_child(argv, {}, log);
        answer.printed = read(log);
        answer.document = read(out);
        return answer;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};
