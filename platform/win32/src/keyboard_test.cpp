// The keyboard layout the machine reports: machine.ini's KeyboardLayout as
// the layout name and handle, the United States layout without one.

#include "win32/keyboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "support/temp_machine.h"
#include "win32/errors.h"

namespace {

// Checks the name and handle calls against a table of configurations, each given to a TempMachine
// that lives for one loop pass, and then the error for a null name. The name helper returns the
// whole buffer, terminator included, so the expected strings carry an explicit ninth character of
// zero.
std::u16string layout_name() {
    WCHAR name[KL_NAMELENGTH];
    // A filler other than zero shows that the call itself wrote the terminator and every digit.
    std::fill(std::begin(name), std::end(name), WCHAR(0xEEEE));
    EXPECT_TRUE(GetKeyboardLayoutNameW(name));
    return std::u16string(name, KL_NAMELENGTH);
}

std::uintptr_t layout_handle() { return reinterpret_cast<std::uintptr_t>(GetKeyboardLayout(0)); }

TEST(KeyboardLayout, TheMachineIniValueOrTheUnitedStatesLayout) {
    struct Case { const char* name; const char* ini; std::u16string text; std::uintptr_t handle; };
    const Case cases[] = {
        {"default", "", std::u16string(u"00000409\0", 9), 0x04090409},
        {"French", "[machine]\nKeyboardLayout = 0000040c\n", std::u16string(u"0000040C\0", 9),
         0x040C040C},
        {"a variant", "[machine]\nKeyboardLayout = 00010409\n", std::u16string(u"00010409\0", 9),
         0xF0010409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempMachine machine(c.ini);
        EXPECT_EQ(layout_name(), c.text);
        EXPECT_EQ(layout_handle(), c.handle);
    }
}

TEST(KeyboardLayout, ANullNameIsRefused) {
    // Cleared first, so a stale error cannot satisfy the last check.
    SetLastError(0);
    EXPECT_FALSE(GetKeyboardLayoutNameW(nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
