#pragma once
// The module's own state behind mfc/module_state.h, and the window map. This
// library is compiled with hidden symbols, so every module that links it
// keeps its own copy of everything here, whatever the loader binds between
// modules.

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "mfc/module_state.h"
#include "ui/messages.h"

class CWnd;

namespace mfc::detail {

struct ModuleState {
    std::atomic<HINSTANCE> resource{nullptr};
    std::atomic<bool> resource_set{false};
    std::atomic<CWinApp*> app{nullptr};

    // The permanent objects of windows.
    std::mutex windows_mutex;
    std::unordered_map<HWND, CWnd*> windows;
};

ModuleState& module_state();

// Window map: false when the window already has an object.
bool map_window(HWND window, CWnd* object);
void unmap_window(HWND window, CWnd* object);
CWnd* permanent_window(HWND window);

// The temporary object of a window without a permanent one, kept for the
// calling thread while the window lives (stale ones are dropped as new ones
// come).
CWnd* temporary_window(HWND window);

// What a handler's Default() passes on: the message the calling thread's
// innermost window procedure of this module is running.
struct CurrentMessage {
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
};
CurrentMessage& current_message();

// The window whose control notifications UpdateData holds back on the
// calling thread (null: none).
HWND& notify_lockout();

// Makes PreTranslateMessage of this module's objects part of the calling
// thread's message filter (once per thread; the filter installed before
// keeps its turn after ours).
void hook_thread_filter();

}  // namespace mfc::detail
