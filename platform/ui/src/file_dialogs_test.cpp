// The file dialogs: the request the responder sees, the chosen path and its
// offsets, the default extension, the existence checks and the overwrite
// question, small buffers, and the unattended cancel.

#include "ui/file_dialogs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ui/message_box.h"
#include "ui_driver.h"

namespace {

// Every test gets a new temporary folder holding KEY.SPK, removed again at the end, and a
// structure whose lpstrFile is the fixture's own buffer. Most tests queue the expected dialogs and
// message boxes on a UiDriver in the order they should come, run the real function through it, and
// then look at the buffer, the offsets and the error. The last test uses no driver, to see what
// happens when nobody answers.
class FileDialogs : public ::testing::Test {
protected:
    FileDialogs() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/vx_file_dialogs_XXXXXX";
        root_ = ::mkdtemp(pattern);
        std::ofstream(root_ / "KEY.SPK") << "key";
    }
    ~FileDialogs() override { std::filesystem::remove_all(root_); }

    std::u16string path(const char* relative) const {
        const std::string text = (root_ / relative).string();
        // Widens byte by byte, which is right only for ASCII paths.
        return std::u16string(text.begin(), text.end());
    }

    // Also puts "*.SPK" back into buffer_, so each call starts a test step from the same text and
    // drops the path an earlier step left there.
    OPENFILENAMEW dialog(DWORD flags) {
        OPENFILENAMEW d{};
        d.lStructSize = sizeof(d);
        // The literal's own terminator is the second zero that closes the list.
        d.lpstrFilter = u"Server Keys (*.SPK)\0*.SPK\0All Files (*.*)\0*.*\0";
        d.nFilterIndex = 1;
        d.lpstrFile = buffer_;
        d.nMaxFile = static_cast<DWORD>(std::size(buffer_));
        d.lpstrDefExt = u"SPK";
        d.Flags = flags;
        // Six units: five characters and the terminator.
        std::char_traits<char16_t>::copy(buffer_, u"*.SPK", 6);
        return d;
    }

    std::filesystem::path root_;
    WCHAR buffer_[260]{};
};

TEST_F(FileDialogs, OpenSeesTheRequestAndReturnsThePath) {
    UiDriver driver;
    ui::test::FileDialogRequest seen;
    driver.expect_file_dialog(
        [&](const ui::test::FileDialogRequest& request) {
            seen = request;
            // Accepts the dialog only if it is asked as an open dialog.
            return !request.save;
        },
        path("KEY"));  // the default extension completes it
    OPENFILENAMEW d = dialog(OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY);
    EXPECT_TRUE(driver.run([&] { return GetOpenFileNameW(&d); }));
    EXPECT_EQ(std::u16string(buffer_), path("KEY.SPK"));
    // path("") ends in a separator, so its length is where the file name begins.
    EXPECT_EQ(d.nFileOffset, path("").size());
    EXPECT_EQ(std::u16string(buffer_ + d.nFileExtension), u"SPK");
    ASSERT_EQ(seen.filters.size(), 2u);
    EXPECT_EQ(seen.filters[0].first, u"Server Keys (*.SPK)");
    EXPECT_EQ(seen.filters[1].second, u"*.*");
    EXPECT_EQ(seen.file_name, u"*.SPK");
    EXPECT_EQ(seen.default_extension, u"SPK");
    ASSERT_EQ(driver.calls().size(), 1u);
    EXPECT_EQ(driver.calls()[0].function, "GetOpenFileNameW");
}

TEST_F(FileDialogs, ChecksAskAgain) {
    UiDriver driver;
    const auto any = [](const ui::test::FileDialogRequest&) { return true; };
    // A missing file is told and the user chooses again.
    driver.expect_file_dialog(any, path("MISSING.SPK"));
    driver.expect_box([](const ui::test::BoxRequest& box) { return box.text.find(u"File not found") != std::u16string::npos; }, IDOK);
    driver.expect_file_dialog(any, path("KEY.SPK"));
    // OFN_FILEMUSTEXIST alone, with a folder that exists, gets past the folder check and reaches
    // the one for the file.
    OPENFILENAMEW open = dialog(OFN_FILEMUSTEXIST);
    EXPECT_TRUE(driver.run([&] { return GetOpenFileNameW(&open); }));
    EXPECT_EQ(std::u16string(buffer_), path("KEY.SPK"));

    // Saving over an existing file: No chooses again, Yes takes it.
    const std::u16string question = path("KEY.SPK") + u" already exists.\nDo you want to replace it?";
    driver.expect_file_dialog(any, path("KEY.SPK"));
    driver.expect_box(question, IDNO);
    // The folder is missing, so this answer fails before the overwrite question could come up.
    driver.expect_file_dialog(any, path("missing-folder/NEW.TXT"));
    driver.expect_box([](const ui::test::BoxRequest& box) { return box.text.find(u"Path does not exist") != std::u16string::npos; }, IDOK);
    driver.expect_file_dialog(any, path("KEY.SPK"));
    driver.expect_box(question, IDYES);
    OPENFILENAMEW save = dialog(OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST);
    EXPECT_TRUE(driver.run([&] { return GetSaveFileNameW(&save); }));
    EXPECT_EQ(std::u16string(buffer_), path("KEY.SPK"));
    // One box for the missing file, two overwrite questions and one for the missing path.
    EXPECT_EQ(driver.boxes().size(), 4u);

    // No path stands for a cancel, which leaves the error at zero.
    driver.expect_file_dialog(any, std::nullopt);
    EXPECT_FALSE(driver.run([&] { return GetSaveFileNameW(&save); }));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
}

TEST_F(FileDialogs, SmallBuffersAndBadSizesFail) {
    UiDriver driver;
    // Both sizes are refused before a file is asked for, so no dialog is queued.
    for (const DWORD size : {0u, 1u}) {
        OPENFILENAMEW d = dialog(0);
        d.nMaxFile = size;
        // The lambda gives true if the call succeeds or the error is a different one, so one
        // EXPECT_FALSE covers both. The error is kept per thread and is read on the thread that
        // made the call.
        EXPECT_FALSE(driver.run([&] { return GetOpenFileNameW(&d) || CommDlgExtendedError() != FNERR_BUFFERTOOSMALL; }));
        EXPECT_EQ(std::u16string(buffer_), u"*.SPK") << "untouched";
    }
    driver.expect_file_dialog([](const auto&) { return true; }, path("KEY.SPK"));
    OPENFILENAMEW short_buffer = dialog(0);
    // Six passes the first size check but is too short for the path, so here a dialog is asked and
    // queued; the failure comes before anything is copied.
    short_buffer.nMaxFile = 6;
    EXPECT_FALSE(driver.run([&] { return GetOpenFileNameW(&short_buffer) || CommDlgExtendedError() != FNERR_BUFFERTOOSMALL; }));
    EXPECT_EQ(std::u16string(buffer_), u"*.SPK");

    OPENFILENAMEW bad = dialog(0);
    bad.lStructSize = 20;
    EXPECT_FALSE(driver.run([&] { return GetOpenFileNameW(&bad) || CommDlgExtendedError() != CDERR_STRUCTSIZE; }));
}

TEST_F(FileDialogs, UnattendedIsCancelled) {
    OPENFILENAMEW d = dialog(OFN_OVERWRITEPROMPT);
    // With no responder set and no screen chosen, the call returns at once as a cancel.
    EXPECT_FALSE(GetSaveFileNameW(&d));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    EXPECT_EQ(std::u16string(buffer_), u"*.SPK");
}

}  // namespace
