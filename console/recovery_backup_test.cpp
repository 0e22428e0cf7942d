// The console's recovery file policy on a folder of the machine standing in
// for the medium: what fails, and that it leaves the medium as it was.

#include "recovery_backup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <optional>

#include "support/file_bytes.h"
#include "support/temp_machine.h"
#include "ui/message_box.h"
#include "ui/ui_test_hooks.h"
#include "vxlx/error.h"
#include "vxlx/recovery_file.h"
#include "win32/file_syscalls_test_hooks.h"

namespace {

namespace fs = std::filesystem;

// Records the status ids in order; their sequence tells which step a failing call had reached.
struct RecordingProgress : VXLX_recovery_progress_sink {
    std::vector<UINT> shown;
    void show_progress(UINT string_id) override { shown.push_back(string_id); }
};

class ConsoleRecoveryFile : public ::testing::Test {
protected:
    // The configuration text maps drive R: to the folder "medium" of the temporary machine, so the
    // tests can inspect the medium with ordinary file functions. OK is the standing answer, which
    // means an error code in these tests never comes from a cancelled question.
    ConsoleRecoveryFile() : machine_("[folders]\nR:\\ = medium\n") {
        fs::create_directories(medium());
        machine_key_.set_data("machine", 7);
        recovery_key_.set_data("recovery", 8);
        ui::test::clear_records();
        ui::test::set_responder(
            [](const ui::test::BoxRequest&) -> std::optional<int> { return IDOK; });
    }
    // The responder is set outside the fixture and would otherwise stay in force for later tests.
    ~ConsoleRecoveryFile() override { ui::test::set_responder({}); }

    fs::path medium() const { return machine_.path("medium"); }
    fs::path file(const std::string& ending = {}) const {
        return medium() / ("LxDriveEncryptionBackup.dat" + ending);
    }
    // Gives the error's code, or 0 when the file was written.
    std::uint32_t write(WCHAR letter = u'R') {
        try {
            write_recovery_file(letter, machine_key_, recovery_key_, progress_);
        } catch (const VXLX_error& e) {
            return e.code();
        }
        return 0;
    }
    // A file that does not open reads as an empty string.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Counts the top level only; what lies inside a folder is not included.
    std::size_t entries() const {
        return std::distance(fs::directory_iterator(medium()), fs::directory_iterator());
    }

    TempMachine machine_;
    VXLX_auth_data machine_key_, recovery_key_;
    RecordingProgress progress_;
};

TEST_F(ConsoleRecoveryFile, AFailedWriteClearsTheStatusAndLeavesNoFile) {
    {
        // The fault lives in its own block so that the second attempt below runs without it. The
        // statuses show that the first write call comes after 57409, when the file has already
        // been created.
        win32::FailNthCall fault(win32::FileFault::write, 1, EIO);
        EXPECT_EQ(write(), VXLX_ERROR_RECOVERY_FILE);
    }
    EXPECT_EQ(progress_.shown, (std::vector<UINT>{57407, 57408, 57409, 57415}));
    // The created file has to be gone again; if it stayed, the next attempt would find it and ask.
    EXPECT_EQ(entries(), 0u);
    ASSERT_EQ(write(), 0u) << "the next attempt asks nothing and writes";
    EXPECT_TRUE(ui::test::recorded_boxes().empty());
    EXPECT_EQ(fs::file_size(file()), 636u);
}

TEST_F(ConsoleRecoveryFile, WhatCannotBeKeptFailsAndKeepsTheMedium) {
    // No letter: nothing made, nothing asked.
    EXPECT_EQ(write(u'#'), VXLX_ERROR_RECOVERY_FILE);
    EXPECT_EQ(entries(), 0u);

    // A folder where the file goes: no question, the folder stays.
    fs::create_directories(file() / "inside");
    // The folder has something inside, so the check below also shows that its contents were left
    // alone.
    EXPECT_EQ(write(), VXLX_ERROR_RECOVERY_FILE);
    EXPECT_TRUE(ui::test::recorded_boxes().empty());
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    // Clears the path so that the next part meets a plain file there and not the folder.
    fs::remove_all(file());

    // Every backup number taken: asked, then nothing changes.
    for (int n = 1; n <= 1000; ++n) {
        char ending[8];
        // The format pads to three digits but does not cut, so 1000 becomes ".1000", which still
        // fits the buffer.
        std::snprintf(ending, sizeof ending, ".%03d", n);
        std::ofstream(file(ending)) << n;
    }
    write_file(file(), "earlier");
    EXPECT_EQ(write(), VXLX_ERROR_RECOVERY_FILE);
    // One box for the whole test: the two attempts before this one asked nothing.
    EXPECT_EQ(ui::test::recorded_boxes().size(), 1u);
    EXPECT_EQ(read_file(file()), "earlier");
    // The 1000 copies and the earlier file, with no probe file left behind.
    EXPECT_EQ(entries(), 1001u);
}

}  // namespace
