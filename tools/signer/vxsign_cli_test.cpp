// The vxsign program end to end on a copy of a built binary: make a key,
// export its header, sign, verify against the key and the header, then
// change one byte.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

struct ProgramRun {
    int status;
    std::string output;
};

ProgramRun run(const std::string& arguments) {
    const std::string command = std::string(VXSIGN_PROGRAM) + " " + arguments + " 2>&1";
    ProgramRun result{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 256> chunk;
    while (std::fgets(chunk.data(), chunk.size(), pipe)) result.output += chunk.data();
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

TEST(VxsignProgram, SignsAndVerifiesABuiltBinary) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vxsign-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    const std::string key = (folder / "key.pem").string();
    const std::string header = (folder / "key.h").string();
    const std::string module = (folder / "module.bin").string();
    std::filesystem::copy_file(VXSIGN_PROGRAM, module);

    ASSERT_EQ(run("genkey " + key).status, 0);
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(run("genkey " + key).status, 1) << "an existing key is never replaced";
    ASSERT_EQ(run("export-public " + key + " --out " + header).status, 0);

    EXPECT_EQ(run("verify --pub " + key + " " + module).status, 1) << "not signed yet";
    ASSERT_EQ(run("sign --key " + key + " " + module).status, 0);
    for (const std::string& pub : {key, header}) {
        const ProgramRun verified = run("verify --pub " + pub + " " + module);
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_NE(verified.output.find("signature OK"), std::string::npos);
    }
    {
        std::fstream file(module, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        file.put('\x5a');
    }
    const ProgramRun changed = run("verify --pub " + header + " " + module);
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.output.find("FAILED"), std::string::npos);

    EXPECT_EQ(run("sign --type 2 --key " + key + " " + module).status, 1) << "ranges missing";
    EXPECT_EQ(run("sign --range 1:x --key " + key + " " + module).status, 2);
    EXPECT_EQ(run("frobnicate").status, 2);
    std::filesystem::remove_all(folder);
}

}  // namespace
