// The pre-boot keyboard: which key map file the client manager finds (the
// VXFS's choice once boot protection exists, else the machine's layout in the
// installation's Locale.ini), the misses that find none, and the password
// check over the map found or the built-in layout.

#include "manager/client_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/call_outcome.h"
#include "support/client_manager_fakes.h"
#include "support/file_bytes.h"
#include "support/host_double.h"
#include "support/key_map_file.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/identity_test_hooks.h"

namespace {

// Runs the client manager over a temporary machine tree, a host double and faked disk and pipe
// seams, and compares the key map path and keyboard name it finds with what the ini files written
// by the test call for. GoogleTest builds the fixture anew for each test, but the rows of one test
// share its tree and fakes, so the loops rewrite or remove files before they build a manager for
// the row. Tests that need a manager without local access first put this plain user identity in
// place; the others run with local access and answer from the files.
const win32::Identity kUser{1000, 1000, {}, 0};

// Three keyboards in the installation's and the VXFS's Locale.ini.
const char kKeyboards[] =
    "[Keyboards]\r\nUS = kbd_us\r\nGerman = kbd_de\r\nFrench = kbd_fr\r\n"
    "[kbd_us]\r\nName = United States\r\nMapFile = us.kbd\r\n"
    "[kbd_de]\r\nName = German\r\nMapFile = de.kbd\r\n"
    "[kbd_fr]\r\nName = French\r\nMapFile = fr.kbd\r\n";

class KeyboardMap : public ::testing::Test {
protected:
    // Declared before host_, whose constructor takes a path from it; members are built in
    // declaration order.
    TempMachine machine_{"[machine]\nKeyboardLayout = 00010409\n"};
    HostDouble host_{machine_.wide("inst")};
    ClientManagerFakes fakes_;

    void SetUp() override { fakes_.disk.vxfs_root = machine_.wide("vxfs"); }

    // The folder is the root a test stands in for: "inst" for the installation, "vxfs" for the
    // local VXFS, "remote" for the one the service names. An earlier Locale.ini there is replaced.
    void write_locale(const char* folder, const std::string& text) {
        write_file(machine_.path(folder) / "Locale" / "Locale.ini", text);
    }

    std::u16string map_path(const char* folder, const char* file) {
        return machine_.wide(folder) + u"\\Locale\\" +
               std::u16string(file, file + std::char_traits<char>::length(file));
    }

    // find_keyboard_map's answer, path and name ("" when it found none).
    struct Found {
        DWORD result;
        std::u16string path, name;
    };
    // Both buffers start full of '#', so an output the manager failed to empty or terminate shows
    // up in the comparison instead of passing as an empty string. The path size must be above
    // zero: with zero the manager writes no terminator for the path to be read back by.
    Found find(VXLX_client_manager& manager, DWORD path_size = 260) {
        std::vector<WCHAR> path(path_size, u'#');
        WCHAR name[64];
        std::fill(std::begin(name), std::end(name), u'#');
        const DWORD result = manager.find_keyboard_map(path.data(), path_size, name, 64);
        return {result, path.data(), name};
    }
};

// The layout 00010409 is looked up as "10409.Keyboard", then cut to its low byte 0x09 and looked
// up as "0009.Keyboard". The second row's 0409 entry is a decoy: that key is not tried, so German
// wins over French.
TEST_F(KeyboardMap, NotActivatedTheLayoutIdThenItsLowByte) {
    struct Case { const char* name; const char* map; const char* keyboard; };
    const Case cases[] = {
        {"the whole id first", "10409.Keyboard = French\r\n0009.Keyboard = German\r\n", "French"},
        {"then the low byte", "0409.Keyboard = French\r\n0009.Keyboard = German\r\n", "German"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_locale("inst", std::string("[LanguageIdMap]\r\n") + c.map + kKeyboards);
        VXLX_client_manager manager(host_, host_, fakes_);
        const Found found = find(manager);
        EXPECT_EQ(found.result, 1u);
        const std::u16string keyboard(c.keyboard, c.keyboard + std::strlen(c.keyboard));
        EXPECT_EQ(found.name, keyboard);
        EXPECT_EQ(found.path, map_path("inst", c.keyboard[0] == 'F' ? "fr.kbd" : "de.kbd"));
    }
    // Before activation the root is the module directory, so the VXFS root set in SetUp must not
    // even be asked for.
    EXPECT_FALSE(fakes_.called("disk.get_vxfs_root"));
}

// Reloading with empty text drops the configured layout. The map holds just the 0409 key and no
// 0009 to fall back on, so the test passes only if the default layout is exactly 0x0409.
TEST_F(KeyboardMap, TheDefaultLayoutIsTheUnitedStates) {
    machine_.reload("");
    write_locale("inst", std::string("[LanguageIdMap]\r\n0409.Keyboard = US\r\n") + kKeyboards);
    VXLX_client_manager manager(host_, host_, fakes_);
    EXPECT_EQ(find(manager).path, map_path("inst", "us.kbd"));
}

TEST_F(KeyboardMap, ActivatedBootcodeIniThenTheLocaleDefault) {
    // The installation's file names a third keyboard, US, so a manager that read the wrong tree
    // could not pass by luck.
    write_locale("inst", std::string("[LanguageIdMap]\r\n10409.Keyboard = US\r\n") + kKeyboards);
    write_locale("vxfs", std::string("[Settings]\r\nDefaultKeyboard = French\r\n") + kKeyboards);
    struct Case { const char* name; const char* boot_code; const char* file; };
    const Case cases[] = {
        {"Bootcode.ini names it", "[Locale]\r\nKeyboard = German\r\n", "de.kbd"},
        {"empty: Locale.ini's default", "[Locale]\r\nKeyboard =\r\n", "fr.kbd"},
        {"no Bootcode.ini", nullptr, "fr.kbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pending installation: the manager abandons it when it goes.
        fakes_.disk.partially_installed = true;
        // Clears the previous row's file, so that the last row really runs without one; removing a
        // file that is not there is no error.
        std::filesystem::remove(machine_.path("vxfs/Boot/Bootcode.ini"));
        if (c.boot_code) write_file(machine_.path("vxfs/Boot/Bootcode.ini"), c.boot_code);
        VXLX_client_manager manager(host_, host_, fakes_);
        EXPECT_EQ(find(manager).path, map_path("vxfs", c.file));
    }
}

TEST_F(KeyboardMap, WithoutLocalAccessTheRootComesFromTheService) {
    // Must come before the manager, which then has no local access, and stays in force until after
    // the manager is destroyed.
    win32::ScopedProcessIdentity user(kUser);
    fakes_.pipe.activation_state = 2;
    fakes_.pipe.vxfs_root = machine_.wide("remote");
    write_locale("remote", std::string("[Settings]\r\nDefaultKeyboard = German\r\n") + kKeyboards);
    VXLX_client_manager manager(host_, host_, fakes_);
    ASSERT_FALSE(manager.has_local_access());
    // Drops the calls made during construction, so the list below holds just what the lookup asks
    // of the service, in order: the state first, as it decides whether a VXFS root is needed.
    fakes_.calls.clear();
    EXPECT_EQ(find(manager).path, map_path("remote", "de.kbd"));
    EXPECT_EQ(fakes_.seam_calls(),
              (std::vector<std::string>{"pipe.get_activation_state", "pipe.get_vxfs_root"}));
}

TEST_F(KeyboardMap, MissesFindNothing) {
    const std::string long_name(300, 'k');
    struct Case { const char* name; std::string locale; DWORD path_size; };
    const Case cases[] = {
        {"no Locale.ini", "", 260},
        {"no map entry", kKeyboards, 260},
        {"keyboard not in [Keyboards]", "[LanguageIdMap]\r\n0009.Keyboard = Swiss\r\n", 260},
        {"path does not fit", "[LanguageIdMap]\r\n0009.Keyboard = US\r\n" + std::string(kKeyboards), 20},
        {"MapFile over the path size",
         "[LanguageIdMap]\r\n0009.Keyboard = L\r\n[Keyboards]\r\nL = kbd_l\r\n[kbd_l]\r\n"
         "MapFile = " + long_name.substr(0, 250) + "\r\n", 260},
        {"MapFile cut by its buffer",
         "[LanguageIdMap]\r\n0009.Keyboard = L\r\n[Keyboards]\r\nL = kbd_l\r\n[kbd_l]\r\n"
         "MapFile = " + long_name + "\r\n", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(machine_.path("inst/Locale"));
        if (!c.locale.empty()) write_locale("inst", c.locale);
        VXLX_client_manager manager(host_, host_, fakes_);
        const Found found = find(manager, c.path_size);
        EXPECT_EQ(found.result, 0u);
        EXPECT_EQ(found.name, u"") << "the name is emptied first";
        EXPECT_EQ(found.path, u"");
    }
}

// The name is German in every row, even without a map file, because the lookup reads only
// Locale.ini and never opens the map. Loading it comes afterwards, and when that fails the
// built-in layout takes over. Sharp s tells the two apart: typeable with the German map, not with
// the built-in layout.
TEST_F(KeyboardMap, ThePasswordCheckUsesTheMapFoundOrTheBuiltInLayout) {
    write_locale("inst", std::string("[LanguageIdMap]\r\n0009.Keyboard = German\r\n") + kKeyboards);
    KeyMapFile german;
    german.flags = 0x4;  // acute
    german.b = {{0xDB, u'\u00DF'}};
    struct Case { const char* name; std::string map; std::u16string password; DWORD typeable; };
    const Case cases[] = {
        {"sharp s on the German map", german.bytes(), u"stra\u00DFe", 1},
        {"acute dead key of the German map", german.bytes(), u"caf\u00E9", 1},
        {"built-in layout behind it", german.bytes(), u"Passw0rd!@#$\u20AC", 1},
        {"a refused map: the built-in layout decides", "not a key map", u"stra\u00DFe", 0},
        {"no map file: the built-in layout decides", "", u"Passw0rd", 1},
        {"empty password", "", u"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(machine_.path("inst/Locale/de.kbd"));
        if (!c.map.empty()) write_file(machine_.path("inst/Locale/de.kbd"), c.map);
        VXLX_client_manager manager(host_, host_, fakes_);
        WCHAR name[16] = {};
        EXPECT_EQ(manager.check_password_keyboard(c.password.c_str(), name, 16), c.typeable);
        EXPECT_EQ(std::u16string(name), u"German");
    }

    // Now the lookup itself fails, not just the load, and the built-in layout must decide again.
    // The null name with size 0 also shows that the name is optional, while a null password
    // throws.
    std::filesystem::remove_all(machine_.path("inst/Locale"));
    VXLX_client_manager manager(host_, host_, fakes_);
    EXPECT_EQ(manager.check_password_keyboard(u"Passw0rd", nullptr, 0), 1u);
    EXPECT_EQ(manager.check_password_keyboard(u"stra\u00DFe", nullptr, 0), 0u);
    EXPECT_EQ(thrown([&] { manager.check_password_keyboard(nullptr, nullptr, 0); }),
              DWORD(ERROR_INVALID_PARAMETER));
}

// A plain user's manager reads nothing of the VXFS for the check: the
// service answers, whatever the map there says.
TEST_F(KeyboardMap, access_WithoutLocalAccessTheServiceChecksThePassword) {
    win32::ScopedProcessIdentity user(kUser);
    fakes_.pipe.activation_state = 2;
    VXLX_client_manager manager(host_, host_, fakes_);
    ASSERT_FALSE(manager.has_local_access());
    // Both answers are tried with the same password, so a result worked out locally could match at
    // most one of them. The name is emptied because the service call returns no keyboard name, and
    // the single pipe call shows that no activation state or VXFS root is fetched on the way.
    for (const DWORD typeable : {0u, 1u}) {
        SCOPED_TRACE(typeable);
        fakes_.pipe.password_typeable = typeable;
        fakes_.calls.clear();
        WCHAR name[16] = {u'x'};
        EXPECT_EQ(manager.check_password_keyboard(u"stra\u00DFe", name, 16), typeable);
        EXPECT_EQ(name[0], 0);
        EXPECT_EQ(fakes_.seam_calls(), std::vector<std::string>{"pipe.check_password_keyboard"});
    }
}

}  // namespace
