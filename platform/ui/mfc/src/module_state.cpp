// The module's state, its window map and the per-thread parts: temporary
// window objects, the message being handled and the filter hook.

#include "module_state.h"

#include <memory>

#include "mfc/wnd.h"
#include "ui/dialogs.h"
#include "mfc/app.h"
#include "win32/module.h"

namespace mfc::detail {

namespace {

// The calling thread's temporary objects of this module.
struct Temporaries {
    std::unordered_map<HWND, std::unique_ptr<CWnd>> windows;

    ~Temporaries() {
        // Not bound permanently: the objects must not touch the windows.
        for (auto& [handle, object] : windows) object->m_hWnd = nullptr;
    }
    void drop_stale() {
        for (auto it = windows.begin(); it != windows.end();) {
            if (IsWindow(it->first)) {
                ++it;
                continue;
            }
            it->second->m_hWnd = nullptr;
            it = windows.erase(it);
        }
    }
};

Temporaries& temporaries() {
    thread_local Temporaries the_temporaries;
    return the_temporaries;
}

// PreTranslateMessage of the target's object, then of each parent's, up to
// the top-level window (owners are not asked).
bool pre_translate(MSG& msg) {
    for (HWND window = msg.hwnd; window && IsWindow(window);) {
        if (CWnd* object = permanent_window(window)) {
            BOOL taken = FALSE;
            try {
                taken = object->PreTranslateMessage(&msg);
            } catch (...) {
                CWinApp* app = AfxGetApp();
                if (!app) throw;
                app->ProcessWndProcException(&msg);
            }
            if (taken) return true;
        }
        if (!(GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD)) break;
        window = GetParent(window);
    }
    return false;
}

// Whether the calling thread's filter calls this module. Its destructor is
// what matters: a thread object with one pins the module in memory until
// the thread ends (the loader defers unloading it), so the filter's code
// stays there as long as the thread's filter may call it.
struct FilterHook {
    bool installed = false;
    ~FilterHook() { installed = false; }
};

}  // namespace

ModuleState& module_state() {
    static ModuleState the_state;
    return the_state;
}

bool map_window(HWND window, CWnd* object) {
    ModuleState& state = module_state();
    std::lock_guard lock(state.windows_mutex);
    return state.windows.emplace(window, object).second;
}

void unmap_window(HWND window, CWnd* object) {
    ModuleState& state = module_state();
    std::lock_guard lock(state.windows_mutex);
    const auto it = state.windows.find(window);
    if (it != state.windows.end() && it->second == object) state.windows.erase(it);
}

CWnd* permanent_window(HWND window) {
    ModuleState& state = module_state();
    std::lock_guard lock(state.windows_mutex);
    const auto it = state.windows.find(window);
    return it == state.windows.end() ? nullptr : it->second;
}

CWnd* temporary_window(HWND window) {
    Temporaries& temps = temporaries();
    if (const auto it = temps.windows.find(window); it != temps.windows.end())
        return it->second.get();
    temps.drop_stale();
    auto object = std::make_unique<CWnd>();
    object->m_hWnd = window;
    return temps.windows.emplace(window, std::move(object)).first->second.get();
}

CurrentMessage& current_message() {
    thread_local CurrentMessage the_message;
    return the_message;
}

HWND& notify_lockout() {
    thread_local HWND the_window = nullptr;
    return the_window;
}

void hook_thread_filter() {
    thread_local FilterHook hook;
    if (hook.installed) return;
    hook.installed = true;
    auto previous = std::make_shared<ui::MessageFilter>();
    *previous = ui::set_thread_message_filter([previous](MSG& msg) {
        return pre_translate(msg) || (*previous && (*previous)(msg));
    });
}

}  // namespace mfc::detail

using mfc::detail::module_state;

namespace {

// Lies inside whichever module this copy of the library was linked into.
const char module_anchor = 0;

}  // namespace

HINSTANCE AfxGetInstanceHandle() {
    static const HINSTANCE instance = [] {
        HMODULE module = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&module_anchor), &module);
        return static_cast<HINSTANCE>(module);
    }();
    return instance;
}

HINSTANCE AfxGetResourceHandle() {
    const auto& state = module_state();
    return state.resource_set.load() ? state.resource.load() : AfxGetInstanceHandle();
}

void AfxSetResourceHandle(HINSTANCE resource) {
    auto& state = module_state();
    state.resource.store(resource);
    state.resource_set.store(true);
}

CWinApp* AfxGetApp() { return module_state().app.load(); }
