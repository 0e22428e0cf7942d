// Every dialog and property page the console and the dialog library carry,
// made from their modules' resources and measured in the screen's fonts:
// each static text, button, check box, radio button and tab label fits the
// rectangle its control has, also with the longest texts the pages put in
// their blank fields.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ui/common_controls.h"
#include "ui/dialogs.h"
#include "ui/resources.h"
#include "ui/ui_test_hooks.h"
#include "ui/windows.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

struct Module {
    const char* name;
    const char* file;
    const char* resources;  // the folder of its resource sources
};

const Module modules[] = {
    {"console", VX_CONSOLE_MODULE, VX_SOURCE_DIR "/console/resources"},
    {"dialog library", VX_UILIB_MODULE, VX_SOURCE_DIR "/uilib/resources"},
};

// What a page writes into a field the resources leave blank, at its longest.
struct Filled {
    WORD dialog;
    int control;
    const char16_t* text;
};
const Filled filled[] = {
    {3201, 3274, u"{80CB0C71-5E25-4748-9D5B-2F0A3C6E7D11}"},  // the machine ID
    {3201, 3203, u"Deactivating"},
    {3201, 3272, u"Version 5.2.0.0"},
    {3202, 3203, u"Deactivating"},
};

// The property sheets the pages are shown in: their tab labels side by side
// above pages of this width (dialog units).
struct Sheet {
    const char* name;
    WORD page;
    std::vector<const char16_t*> tabs;
};
const Sheet sheets[] = {
    {"the console", 3201, {u"Drive Encryption", u"Encryption Management", u"Backup and Recovery"}},
};

std::vector<WORD> dialog_ids(const std::string& folder) {
    std::vector<WORD> ids;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".vxrc") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string word;
            int id = 0;
            if (words >> word >> id && word == "dialog") ids.push_back(static_cast<WORD>(id));
        }
    }
    return ids;
}

INT_PTR plain_dialog(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

std::string describe(WORD dialog, const ui::test::TextMisfit& m) {
    return "dialog " + std::to_string(dialog) + ", control " + std::to_string(m.id) + " \"" +
           win32::utf16_to_utf8(m.text) + "\" needs " + std::to_string(m.needed.cx) + " x " +
           std::to_string(m.needed.cy) + " pixels, has " + std::to_string(m.room.cx) + " x " +
           std::to_string(m.room.cy);
}

// The dialog as the screen shows it (a page on its own, as a popup).
HWND make(HMODULE module, WORD id) {
    ui::DialogTemplate t;
    if (ui::load_dialog_template(module, MAKEINTRESOURCEW(id), t) != ERROR_SUCCESS) return nullptr;
    t.style = (t.style & ~WS_CHILD) | WS_POPUP;
    return CreateDialogIndirectParamW(module, &t, nullptr, plain_dialog, 0);
}

TEST(newcomer_text_fit, EveryTextOfEveryDialogFitsItsControl) {
    std::size_t measured = 0;
    for (const Module& m : modules) {
        SCOPED_TRACE(m.name);
        const HMODULE module =
            LoadLibraryExW(win32::utf8_to_utf16(m.file).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << m.file;
        const std::vector<WORD> ids = dialog_ids(m.resources);
        EXPECT_GT(ids.size(), 5u);
        for (const WORD id : ids) {
            const HWND dialog = make(module, id);
            ASSERT_NE(dialog, nullptr) << "dialog " << id;
            for (const Filled& f : filled)
                if (f.dialog == id) SetDlgItemTextW(dialog, f.control, f.text);
            for (const auto& misfit : ui::test::text_misfits(dialog)) ADD_FAILURE() << describe(id, misfit);
            DestroyWindow(dialog);
            ++measured;
        }
        FreeLibrary(module);
    }
    EXPECT_EQ(measured, 36u);
}

TEST(newcomer_text_fit, EveryTabLabelFitsItsSheet) {
    const HMODULE module = LoadLibraryExW(win32::utf8_to_utf16(VX_CONSOLE_MODULE).c_str(), nullptr,
                                          LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    for (const Sheet& s : sheets) {
        SCOPED_TRACE(s.name);
        const HWND page = make(module, s.page);
        ASSERT_NE(page, nullptr);
        RECT area{};
        GetClientRect(page, &area);
        // The sheet's tab control spans its widest page.
        const HWND tabs = CreateWindowExW(0, u"SysTabControl32", u"", WS_CHILD | WS_VISIBLE, 0, 0,
                                          area.right, area.bottom, page, nullptr, nullptr, nullptr);
        ASSERT_NE(tabs, nullptr);
        for (std::size_t i = 0; i < s.tabs.size(); ++i) {
            TCITEMW item{};
            item.mask = TCIF_TEXT;
            item.pszText = const_cast<LPWSTR>(s.tabs[i]);
            SendMessageW(tabs, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
        }
        for (const auto& misfit : ui::test::text_misfits(page))
            if (misfit.control == tabs) ADD_FAILURE() << describe(s.page, misfit);
        DestroyWindow(page);
    }
    FreeLibrary(module);
}

}  // namespace
