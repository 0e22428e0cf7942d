// The algorithm enumerator over installations of fake modules, and the
// piecewise copy of module files with its failures.

#include "env/algorithm_enumerator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "env/algorithm_file_copy.h"
#include "env/algorithm_test_installation.h"
#include "win32/file_syscalls_test_hooks.h"

namespace {

// Runs the enumerator over installations of fake modules and compares ids, error codes and copied
// bytes. The copy tests also look beneath the result: WriteSizes replaces the file layer's write
// hook to record piece sizes, and open_descriptors is compared before and after a failing copy.
// The hook and the recorded sizes are shared by the whole process, so a test using them must not
// overlap with other file work.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Counts the entries of /proc/self/fd, which needs Linux. The descriptor opened for the listing
// itself is counted each time, so it cancels out when two results are compared.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Records the size of every write of the file layer while alive.
class WriteSizes {
public:
    // Saves the hook table before changing it. Two recorders must not be alive together: the
    // second would store the first one's hook as the original, and that hook would then call
    // itself without end.
    WriteSizes() : saved_(win32::file_syscalls()) {
        sizes().clear();
        original() = saved_.pwrite;
        // The hook is a plain function pointer, so the lambda can capture nothing and reaches its
        // data through the static functions.
        win32::file_syscalls().pwrite = [](int fd, const void* buffer, size_t size, off_t offset) {
            // Recorded before the real call, so this is the size asked for, even if the write
            // fails or is short.
            sizes().push_back(size);
            return original()(fd, buffer, size, offset);
        };
    }
    ~WriteSizes() { win32::file_syscalls() = saved_; }
    WriteSizes(const WriteSizes&) = delete;
    WriteSizes& operator=(const WriteSizes&) = delete;

    static std::vector<std::size_t>& sizes() {
        static std::vector<std::size_t> recorded;
        return recorded;
    }

private:
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    static Pwrite& original() {
        static Pwrite function = nullptr;
        return function;
    }
    win32::FileSyscalls saved_;
};

}  // namespace

TEST(AlgorithmEnumerator, ListsAvailableIds) {
    AlgorithmInstallation installation;
    // The digits in the file names are hexadecimal, so VXALG12 is id 0x12. The file for 0x13 is
    // present, yet that id is expected to be unavailable: a matching name is not enough.
    installation.add("VxAlgs/VXALG12.DLL").add("VxAlgs/VXALG20.DLL").add("VxAlgs/VXALG13.DLL");
    VXLX_algorithm_enumerator enumerator(&installation.host);
    // A start value far out of range shows that a restart ignores the id passed in.
    DWORD id = 0xFFFF;
    ASSERT_TRUE(enumerator.next_available_algorithm(true, id));
    EXPECT_EQ(id, 0x12u);
    ASSERT_TRUE(enumerator.next_available_algorithm(false, id));
    EXPECT_EQ(id, 0x20u);
    EXPECT_FALSE(enumerator.next_available_algorithm(false, id));
    EXPECT_EQ(id, 0x20u);
    // 255 would continue at 256, past the last id. 0xFFFFFFFF must not wrap to 0, which would find
    // 0x12 again.
    for (DWORD start : {255u, 256u, 0xFFFFFFFFu}) {
        id = start;
        EXPECT_FALSE(enumerator.next_available_algorithm(false, id)) << start;
    }
    EXPECT_TRUE(enumerator.is_algorithm_available(0x20));
    EXPECT_FALSE(enumerator.is_algorithm_available(0x13));
    // The low byte of 0x112 is the available id 0x12, so cutting the id to a byte would show here.
    EXPECT_FALSE(enumerator.is_algorithm_available(0x112));
    EXPECT_FALSE(installation.is_loaded("VxAlgs/VXALG12.DLL")) << "temporary slots unload";
}

TEST(AlgorithmEnumerator, FindsTheDefault) {
    struct Case {
        const char* name;
        bool with_modules;
        const char* settings;
        DWORD expected;  // 0: none, throws
    };
    // Default.ID is read as hexadecimal: "20" selects 0x20. An id without a module, such as 0x30,
    // falls back to the lowest available one.
    const Case cases[] = {
        {"the setting names 0x20", true, "[Algorithm]\r\nDefault.ID=20\r\n", 0x20},
        {"without the setting the first available", true, "", 0x12},
        {"the setting names a missing id", true, "[Algorithm]\r\nDefault.ID=30\r\n", 0x12},
        {"no module", false, "[Algorithm]\r\nDefault.ID=20\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlgorithmInstallation installation;
        if (c.with_modules) installation.add("VxAlgs/VXALG12.DLL").add("VxAlgs/VXALG20.DLL");
        installation.settings(c.settings);
        VXLX_algorithm_enumerator enumerator(&installation.host);
        if (c.expected == 0) {
            EXPECT_EQ(thrown_code([&] { enumerator.find_default_algorithm(); }), 0xE0060001u);
        } else {
            EXPECT_EQ(enumerator.find_default_algorithm(), c.expected);
        }
    }
}

TEST(AlgorithmEnumerator, InstallsEveryAvailableModule) {
    AlgorithmInstallation installation;
    // The .DLL makes the id available, while the .DLM is the file that gets installed.
    installation.add("VxAlgs/VXALG12.DLL").add("VxAlgs/VXALG12.DLM");
    // Just the target folder is made here; its VxAlgs subfolder has to come from the installation.
    std::filesystem::create_directories(installation.path("target"));
    VXLX_algorithm_enumerator enumerator(&installation.host);
    enumerator.install_algorithm_modules(installation.wide("target").c_str());
    EXPECT_EQ(read_file(installation.path("target/VxAlgs/VXALG12.DLM")),
              read_file(installation.path("VxAlgs/VXALG12.DLM")));

    // VXALG20 has no .DLM to install: the failure ends the installation.
    installation.add("VxAlgs/VXALG20.DLL");
    EXPECT_EQ(thrown_code([&] {
                  enumerator.install_algorithm_modules(installation.wide("target").c_str());
              }),
              0xE0060002u);
    EXPECT_EQ(thrown_code([&] {
                  enumerator.install_algorithm_modules(installation.wide("missing/target").c_str());
              }),
              0xE0060002u)
        << "a target folder that cannot be made";
}

TEST(AlgorithmFileCopy, CopiesInPiecesOf64KiB) {
    AlgorithmInstallation installation;
    std::string content(150000, '\0');
    // i * 31 repeats after 256 bytes, so i / 251 is added to tell the pieces apart: bytes 65,536
    // apart differ by 5 or 6, and a repeated or swapped piece would be noticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 31 + i / 251);
    installation.installation.install.write_file("source.bin", content);
    {
        // The inner block restores the hook before the copy is read back. The sizes are compared
        // inside it: 150,000 = 2 * 65,536 + 18,928.
        WriteSizes writes;
        copy_algorithm_file(installation.wide("source.bin").c_str(),
                            installation.wide("copy.bin").c_str());
        EXPECT_EQ(WriteSizes::sizes(), (std::vector<std::size_t>{65536, 65536, 18928}));
    }
    EXPECT_EQ(read_file(installation.path("copy.bin")), content);
}

TEST(AlgorithmFileCopy, FailuresThrowAndCloseBothFiles) {
    AlgorithmInstallation installation;
    // 70,000 bytes need two pieces, 65,536 and 4,464, so that a second write exists to fail.
    installation.installation.install.write_file("source.bin", std::string(70000, 'x'));
    std::filesystem::create_directories(installation.path("folder"));
    const std::u16string source = installation.wide("source.bin");
    const std::u16string target = installation.wide("copy.bin");
    struct Case {
        const char* name;
        std::u16string from, to;
        bool fail_second_write;
    };
    const Case cases[] = {
        {"missing source", installation.wide("missing.bin"), target, false},
        {"a folder as source", installation.wide("folder"), target, false},
        {"target in a missing folder", source, installation.wide("none/copy.bin"), false},
        {"a folder as target", source, installation.wide("folder"), false},
        {"a write fails", source, target, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = open_descriptors();
        // Left empty except in the last case. There the disk-full error comes after one piece was
        // written, with both files open, and the fault ends with the loop pass.
        std::optional<win32::FailNthCall> fault;
        if (c.fail_second_write) fault.emplace(win32::FileFault::write, 2, ENOSPC);
        EXPECT_EQ(thrown_code([&] { copy_algorithm_file(c.from.c_str(), c.to.c_str()); }),
                  0xE0060002u);
        EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_EQ(thrown_code([&] { copy_algorithm_file(nullptr, target.c_str()); }), 0xE0060002u);
}
