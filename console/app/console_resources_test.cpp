// What the plug-in takes from module files: its file version text and its
// metafiles; and the activation status dialog's two remaining handlers.

#include <gtest/gtest.h>

#include "activation_status_dialog.h"
#include "console_test_installation.h"
#include "file_version.h"
#include "metafile.h"
#include "ui/ui_test_hooks.h"
#include "ui_driver.h"

namespace {

using namespace console_test;

// Checks the version text and the metafile loader against the test program's own resources,
// reached through a null module, and against a module or ids that have nothing to give. The dialog
// test drives a modal dialog from outside through UiDriver: it waits for the window, sends F1's
// message and closes it.
TEST(FileVersion, TheFixedVersionOrNothing) {
    // The program carries the product's version block; the fake module none.
    EXPECT_EQ(get_file_version_string(nullptr), u"5.2.0.0");
    ConsoleInstallation installation;
    EXPECT_EQ(get_file_version_string(installation.module), u"");
}

TEST(Metafile, LoadsReplacesAndRefusesWhatIsNoMetafile) {
    VXLX_metafile metafile;
    EXPECT_EQ(metafile.get(), nullptr);
    ASSERT_TRUE(metafile.load(nullptr, 3300));
    const HENHMETAFILE first = metafile.get();
    EXPECT_GT(GetEnhMetaFileBits(first, 0, nullptr), 0u);
    ASSERT_TRUE(metafile.load(nullptr, 3300));
    // The first one was freed when the second came.
    EXPECT_EQ(GetEnhMetaFileBits(first, 0, nullptr), 0u);
    // A failed load also gives up the metafile held before, since the old one is released first.
    EXPECT_FALSE(metafile.load(nullptr, 3301));
    EXPECT_EQ(metafile.get(), nullptr);
    EXPECT_FALSE(metafile.load(nullptr, 3302));
}

TEST(ActivationStatusDialog, FreesItsFontsAndOpensItsHelp) {
    ConsoleInstallation installation;
    UiDriver driver;
    auto shown = driver.start([] {
        CActivationStatusDialog dialog;
        dialog.step_font.CreateFont(-11, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, u"MS Shell Dlg");
        dialog.current_step_font.CreateFont(-11, 0, 0, 0, 700, 0, 0, 0, 0, 0, 0, 0, 0,
                                            u"MS Shell Dlg");
        dialog.DoModal();
        // Read after DoModal but before the dialog object is destroyed, so it is the closing of
        // the dialog that must have freed the fonts, not their destructors.
        return dialog.step_font.GetSafeHandle() == nullptr &&
               dialog.current_step_font.GetSafeHandle() == nullptr;
    });
    const HWND dialog = driver.wait_for_window(3135);
    EXPECT_EQ(driver.text(dialog), u"Drive Encryption for LX Guardwell");
    HELPINFO help{};
    help.cbSize = sizeof help;
    driver.send(dialog, WM_HELP, 0, reinterpret_cast<LPARAM>(&help));
    bool helped = false;
    for (const auto& call : driver.calls()) {
        // With several help calls the last one decides.
        if (call.function == "HtmlHelpW")
            helped = std::get<std::u16string>(call.arguments[1]).ends_with(
                u"DriveEncryption.chm::/index.html");
    }
    EXPECT_TRUE(helped);
    // DoModal returns only once the dialog has closed, so this must come before the result is
    // asked for.
    driver.send(dialog, WM_CLOSE);
    EXPECT_TRUE(shown.result());
}

}  // namespace
