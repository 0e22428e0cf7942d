#pragma once
// Virtual keys and the key state. There is no keyboard: the state is what a
// test set (ui/ui_test_hooks.h).

#include "win32/types.h"

inline constexpr int VK_BACK = 0x08;
inline constexpr int VK_TAB = 0x09;
inline constexpr int VK_RETURN = 0x0D;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_MENU = 0x12;
inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_SPACE = 0x20;

// The high bit (a negative value) while the key is down.
SHORT GetKeyState(int virtual_key);
