// The console's recovery file on FAT volumes of the in-process kernel: E: is
// FAT16 on the boot disk, and a test may attach a write-protected disk. The
// renaming question is answered by the test. Failing writes and a medium
// whose every backup number is taken are the unit program's (a folder of
// the machine as the medium).

#include "recovery_backup.h"

#include "drive_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "machine/drive_table.h"
#include "support/disk_manager_fixture.h"
#include "support/platform_file_io.h"
#include "ui/message_box.h"
#include "ui/messages.h"
#include "ui/ui_test_hooks.h"
#include "ui/windows.h"
#include "vxlx/error.h"
#include "vxlx/recovery_file.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/errors.h"
#include "win32/find.h"
#include "win32/volumes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the string ids in the order they were shown, so a test can compare the exact steps a call
// went through and see where it stopped.
struct RecordingProgress : VXLX_recovery_progress_sink {
    std::vector<UINT> shown;
    void show_progress(UINT string_id) override { shown.push_back(string_id); }
};

// One directory entry: name, size, attributes.
using Entry = std::tuple<std::u16string, DWORD, DWORD>;

// Lists the root in the order the search returns it. A failed search gives an empty list, so an
// empty medium and a drive that cannot be searched look the same here.
std::vector<Entry> listing(WCHAR letter) {
    std::vector<Entry> entries;
    const std::u16string pattern = std::u16string(1, letter) + u":\\*";
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        entries.emplace_back(found.cFileName, found.nFileSizeLow, found.dwFileAttributes);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

std::u16string file_on(WCHAR letter) { return vxlx::recovery_file_path(letter); }

// Number 1 gives the ending ".001". The digits are plain ASCII, so each char can be widened to one
// UTF-16 unit by itself.
std::u16string numbered(WCHAR letter, int number) {
    char ending[8];
    std::snprintf(ending, sizeof ending, ".%03d", number);
    return file_on(letter) + std::u16string(ending, ending + std::char_traits<char>::length(ending));
}

// Takes the string's whole length, embedded zeros included, which the 16-byte signature check
// relies on.
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool read_only(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A missing file must count as not read-only; INVALID_FILE_ATTRIBUTES has all bits set and
    // would otherwise pass the bit test.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

class ConsoleRecoveryFileKernel : public DiskManagerFixture {
protected:
    void SetUp() override {
        DiskManagerFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before going on.
        if (HasFatalFailure()) return;
        machine_key_.set_data("machine key", 11);
        recovery_key_.set_data("recovery key", 12);
        ui::test::clear_records();
    }
    void TearDown() override {
        // The responder may hold references to a test's local variables, which are gone by now, so
        // it is dropped first.
        ui::test::set_responder({});
        DiskManagerFixture::TearDown();
    }

    // Every question is answered with `answer` (after `on_question`, when set).
    void answer_with(int answer) {
        // Captures the answer by value because the responder is called after this function has
        // returned.
        ui::test::set_responder([answer](const ui::test::BoxRequest&) -> std::optional<int> {
            return answer;
        });
    }
    // Turns the thrown error into its code, with 0 for success, so that tests can compare results
    // directly. Exceptions of other types go on to the test framework.
    std::uint32_t write(WCHAR letter) {
        try {
            write_recovery_file(letter, machine_key_, recovery_key_, progress_);
        } catch (const VXLX_error& e) {
            return e.code();
        }
        return 0;
    }
    // An earlier recovery file, read-only as the writer leaves it.
    void earlier_file(WCHAR letter, const std::string& text) {
        ASSERT_TRUE(write_platform_file(file_on(letter), text_bytes(text)));
        // The attribute is set only after the text is written, since a read-only file cannot be
        // opened for writing.
        ASSERT_TRUE(SetFileAttributesW(file_on(letter).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    void expect_new_file(WCHAR letter) {
        const Bytes bytes = read_platform_file(file_on(letter));
        // Stops here on a wrong size, because the checks below index into the bytes.
        ASSERT_EQ(bytes.size(), 636u);
        // The explicit length of 16 keeps the zero after the 15 characters as part of the
        // comparison.
        EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 20), text_bytes(std::string("LxKrdRecovery_1\0", 16)));
        // The letter 'r' occurs in "recovery key" but not in "machine key", so the machine key's
        // text at this place would fail the check.
        EXPECT_EQ(bytes[232], 'r');
        EXPECT_TRUE(read_only(file_on(letter)));
    }

    VXLX_auth_data machine_key_, recovery_key_;
    RecordingProgress progress_;
};

TEST_F(ConsoleRecoveryFileKernel, AnEmptyMediumIsWrittenWithoutAQuestion) {
    answer_with(IDOK);
    ASSERT_EQ(write(u'E'), 0u);
    expect_new_file(u'E');
    // An answer was prepared, yet no box may be recorded: a question would otherwise be answered
    // with OK and go unnoticed.
    EXPECT_TRUE(ui::test::recorded_boxes().empty());
    EXPECT_EQ(progress_.shown, (std::vector<UINT>{57407, 57408, 57409, 57410}));
    // The probe file went again: only the new file is there.
    const auto entries = listing(u'E');
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::get<0>(entries[0]), u"LxDriveEncryptionBackup.dat");
}

TEST_F(ConsoleRecoveryFileKernel, AfterOkTheEarlierFileIsKeptUnderTheNextNumber) {
    earlier_file(u'E', "earlier");
    // With .001 already taken, the earlier file has to land on .002 and the first copy must keep
    // its contents.
    ASSERT_TRUE(write_platform_file(numbered(u'E', 1), text_bytes("first copy")));
    answer_with(IDOK);
    ASSERT_EQ(write(u'E'), 0u);

    const auto boxes = ui::test::recorded_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              u"A recovery file has been found on this media.\n\nClicking OK will automatically "
              u"rename the file and create a new one.\nClick CANCEL to go back and select a "
              u"different drive.");
    // The mask compares just the button, icon and default-button bits and ignores other flags the
    // box may carry.
    EXPECT_EQ(boxes[0].type & (MB_TYPEMASK | MB_ICONWARNING | MB_DEFMASK),
              MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2);
    // 57414 stands between checking and creating, as it is shown once the question is answered
    // with OK.
    EXPECT_EQ(progress_.shown, (std::vector<UINT>{57407, 57414, 57408, 57409, 57410}));
    EXPECT_EQ(read_platform_file(numbered(u'E', 2)), text_bytes("earlier"));
    // The read-only attribute has to survive the move to the new name.
    EXPECT_TRUE(read_only(numbered(u'E', 2)));
    EXPECT_EQ(read_platform_file(numbered(u'E', 1)), text_bytes("first copy"));
    expect_new_file(u'E');
}

TEST_F(ConsoleRecoveryFileKernel, CancelChangesNothing) {
    earlier_file(u'E', "earlier");
    const auto before = listing(u'E');
    answer_with(IDCANCEL);
    EXPECT_EQ(write(u'E'), VXLX_ERROR_USER_CANCELLED);
    EXPECT_EQ(ui::test::recorded_boxes().size(), 1u);
    // Compares names, sizes and attributes, so a leftover probe file or a changed attribute would
    // show as well as a rename.
    EXPECT_EQ(listing(u'E'), before);
    EXPECT_EQ(read_platform_file(file_on(u'E')), text_bytes("earlier"));
    // Only the checking status appears: neither the renaming nor the creating step was reached.
    EXPECT_EQ(progress_.shown, (std::vector<UINT>{57407}));
}

TEST_F(ConsoleRecoveryFileKernel, AWriteProtectedMediumFailsBeforeAnyQuestion) {
    attach_disk(2, partition_first, {}, BusTypeUsb, 64 * 2048, /*read_only=*/true);
    ASSERT_FALSE(HasFatalFailure());
    answer_with(IDOK);
    // 19 comes from the probe and passes through as the system code. Since OK is the prepared
    // answer, the failure cannot stem from a cancelled question.
    EXPECT_EQ(write(u'G'), 19u);
    EXPECT_TRUE(ui::test::recorded_boxes().empty());
    EXPECT_TRUE(listing(u'G').empty());
    // A letter without a drive, and one that is no letter at all.
    EXPECT_EQ(write(u'Q'), 3u);
    EXPECT_EQ(write(u'?'), VXLX_ERROR_RECOVERY_FILE);
}

TEST_F(ConsoleRecoveryFileKernel, ACopyHeldOpenIsTakenAndKept) {
    earlier_file(u'E', "earlier");
    ASSERT_TRUE(write_platform_file(numbered(u'E', 1), text_bytes("held copy")));
    // Share mode 0 keeps others from opening the copy while the handle is held. The search for a
    // free number must still count .001 as taken and move on to .002.
    const HANDLE held = CreateFileW(numbered(u'E', 1).c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    answer_with(IDOK);
    EXPECT_EQ(write(u'E'), 0u);
    // Closed before the copy is read back, because the handle shares nothing and reading would
    // fail.
    CloseHandle(held);
    EXPECT_EQ(read_platform_file(numbered(u'E', 1)), text_bytes("held copy"));
    EXPECT_EQ(read_platform_file(numbered(u'E', 2)), text_bytes("earlier"));
    expect_new_file(u'E');
}

// A page's notification that arrives while the question shows asks for the
// same step again; it must do nothing.
LRESULT renaming_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The message carries the address of the test's counter. It receives 1 plus the number of
    // status lines shown, so 0 still means "not handled yet" and 1 means "handled, nothing shown".
    if (message == WM_APP) {
        RecordingProgress inner;
        rename_existing_recovery_file(inner, file_on(u'E').c_str());
        *reinterpret_cast<std::size_t*>(lparam) = inner.shown.size() + 1;
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

TEST_F(ConsoleRecoveryFileKernel, ARenameAskedForWhileTheQuestionShowsDoesNothing) {
    // A static runs the registration once per process; registering the same class name again would
    // fail if the test were repeated.
    static const bool registered = [] {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = renaming_procedure;
        c.lpszClassName = u"VxRenamingPage";
        return RegisterClassExW(&c) != 0;
    }();
    ASSERT_TRUE(registered);
    const HWND page = CreateWindowExW(0, u"VxRenamingPage", u"page", 0, 0, 0, 10, 10, nullptr,
                                      nullptr, nullptr, nullptr);
    ASSERT_NE(page, nullptr);
    earlier_file(u'E', "earlier");

    std::size_t handled = 0;  // 1 + the inner call's status lines, once handled
    // The first call posts the message and gives no answer, so the question stays up and its
    // message loop can deliver the message to the page. Once the counter has changed, the answer
    // is OK and the outer call goes on.
    ui::test::set_responder([&](const ui::test::BoxRequest&) -> std::optional<int> {
        if (handled == 0) {
            PostMessageW(page, WM_APP, 0, reinterpret_cast<LPARAM>(&handled));
            return std::nullopt;  // shows on until the posted message was handled
        }
        return IDOK;
    });
    ASSERT_EQ(write(u'E'), 0u);
    DestroyWindow(page);
    EXPECT_EQ(handled, 1u) << "the inner call showed nothing";
    EXPECT_EQ(ui::test::recorded_boxes().size(), 1u);
    EXPECT_EQ(read_platform_file(numbered(u'E', 1)), text_bytes("earlier"));
    // No .002 exists, so the earlier file was moved once, by the outer call alone.
    EXPECT_EQ(GetFileAttributesW(numbered(u'E', 2).c_str()), INVALID_FILE_ATTRIBUTES);
    expect_new_file(u'E');
}

TEST_F(ConsoleRecoveryFileKernel, DriveStatesOfFatLettersAndOfADriveWithoutMedium) {
    ULONGLONG free = 0;
    std::u16string name;
    EXPECT_EQ(Vxlx_test_drive_state(u'E', free, name), VXLX_DRIVE_USABLE);
    EXPECT_EQ(name, u"FAT");
    EXPECT_GT(free, VXLX_RECOVERY_SPACE_NEEDED);
    EXPECT_EQ(Vxlx_test_drive_state(u'F', free, name), VXLX_DRIVE_USABLE);
    EXPECT_EQ(name, u"FAT32");

    // A removable drive whose medium is out keeps its letter.
    machine::DriveTable drives = machine::current_drives();
    drives['R'] = machine::DriveEntry{7, 1, true, false};
    std::string error;
    ASSERT_TRUE(machine::publish_drives(*machine().machine(), drives, error)) << error;
    // A known text put in beforehand shows that the missing medium leaves the name untouched.
    name = u"kept";
    EXPECT_EQ(Vxlx_test_drive_state(u'R', free, name), VXLX_DRIVE_NO_VOLUME);
    EXPECT_EQ(name, u"kept");
    EXPECT_FALSE(GetVolumeInformationW(u"R:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    // Read straight after the failed call, before another system call can replace the code.
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    answer_with(IDOK);
    // The same system code reaches the caller of the writer, although OK was prepared for a
    // question.
    EXPECT_EQ(write(u'R'), ERROR_NOT_READY);
}

}  // namespace
