// The window table, the class list and the thread queue table of the
// process. A handle is a slot index and the slot's generation, so a handle
// whose window is gone never reaches the window that reuses its slot.

#include "ui_state.h"

#include "control_state.h"  // a window owns its control's state

#include <algorithm>

#include "win32/errors.h"
#include "win32/threads.h"

namespace ui::detail {

// Keeps the process-wide window table, class list and per-thread message queues, and the small
// helpers that read and change them. A handle from allocate_window is resolved again by find on
// each use, so code holds handles across unlocks and Window pointers only while locked. The
// functions that touch the shared state expect ui_mutex to be held already; the cleanup at thread
// end takes it itself, and call_unlocked gives it up while a procedure runs. A queue enters the
// table on its thread's first use and leaves in the destructor of a thread-local object.
LRESULT button_procedure(HWND, UINT, WPARAM, LPARAM);
LRESULT edit_procedure(HWND, UINT, WPARAM, LPARAM);
LRESULT static_procedure(HWND, UINT, WPARAM, LPARAM);
LRESULT list_box_procedure(HWND, UINT, WPARAM, LPARAM);
LRESULT combo_box_procedure(HWND, UINT, WPARAM, LPARAM);
LRESULT combo_list_procedure(HWND, UINT, WPARAM, LPARAM);
LRESULT list_view_procedure(HWND, UINT, WPARAM, LPARAM);
LRESULT progress_procedure(HWND, UINT, WPARAM, LPARAM);
LRESULT up_down_procedure(HWND, UINT, WPARAM, LPARAM);
LRESULT tab_control_procedure(HWND, UINT, WPARAM, LPARAM);

namespace {

// The generation outlives the window: free_window raises it, so the next window in the slot gets a
// different handle.
struct Slot {
    std::uint32_t generation = 1;
    std::unique_ptr<Window> window;
};

// Half the bits of a pointer: with 8-byte pointers the shift is 32 and the low 32 bits hold the
// index.
constexpr unsigned generation_shift = sizeof(std::uintptr_t) * 4;
constexpr std::uintptr_t index_mask = (std::uintptr_t(1) << generation_shift) - 1;

// The index is stored plus one, so that a null handle names no slot. With 8-byte pointers, index 4
// and generation 2 give 0x200000005.
HWND encode(std::size_t index, std::uint32_t generation) {
    return reinterpret_cast<HWND>((std::uintptr_t(generation) << generation_shift) | (index + 1));
}

struct State {
    std::vector<Slot> slots;
    std::vector<std::size_t> free_slots;
    std::vector<std::shared_ptr<const WindowClass>> classes;
    // Atoms count up from here and must stay below 0x10000, where find_class tells them from name
    // pointers.
    ATOM next_atom = 0xC000;
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    std::uint64_t window_changes = 0;

    // The desktop takes slot 0 for good. Its thread stays 0, which keeps it out of all_windows and
    // so out of the cleanup of any thread, and its class is not in the list, so find_class does
    // not return it.
    State() {
        auto desktop = std::make_shared<WindowClass>();
        desktop->name = u"#32769";
        desktop->procedure = DefWindowProcW;
        auto window = std::make_unique<Window>();
        window->handle = encode(0, 1);
        window->window_class = desktop;
        window->procedure = DefWindowProcW;
        window->style = WS_VISIBLE;
        window->rect = {0, 0, 1024, 768};
        slots.push_back(Slot{1, std::move(window)});
    }
};

State& state() {
    static auto* the_state = new State;  // outlives every thread
    return *the_state;
}

std::condition_variable& changed() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

void add_class(State& s, std::u16string name, WNDPROC procedure, int extra) {
    auto c = std::make_shared<WindowClass>();
    c->atom = s.next_atom++;
    c->name = std::move(name);
    c->procedure = procedure;
    c->window_extra = extra;
    s.classes.push_back(std::move(c));
}

// The empty list marks the first call. As register_class looks a name up first, these classes are
// in place before a program's own, and their names are taken.
void ensure_builtin_classes(State& s) {
    if (!s.classes.empty()) return;
    add_class(s, u"Button", button_procedure, 0);
    add_class(s, u"Edit", edit_procedure, 0);
    add_class(s, u"Static", static_procedure, 0);
    add_class(s, u"ListBox", list_box_procedure, 0);
    add_class(s, u"ComboBox", combo_box_procedure, 0);
    add_class(s, u"ComboLBox", combo_list_procedure, 0);
    add_class(s, u"SysListView32", list_view_procedure, 0);
    add_class(s, u"msctls_progress32", progress_procedure, 0);
    add_class(s, u"msctls_updown32", up_down_procedure, 0);
    add_class(s, u"SysTabControl32", tab_control_procedure, 0);
    // The extra bytes reach to the end of the DWLP_USER value, the last of the dialog's own slots.
    add_class(s, u"#32770", DefDlgProcW, DWLP_USER + static_cast<int>(sizeof(LONG_PTR)));
}

// The calling thread's queue; it leaves the table when the thread ends, and
// takes the thread's windows with it.
struct ThreadQueue {
    std::shared_ptr<Queue> queue;
    ~ThreadQueue() {
        if (!queue) return;
        std::deque<MSG> left;
        {
            Lock lock(ui_mutex());
            // Others may still hold this queue through a shared_ptr; the flag makes post_locked
            // refuse it.
            queue->ended = true;
            // Whoever waits for one of these sends would wait for ever, since no thread is left to
            // serve it.
            for (auto& send : queue->sends) {
                send->done = true;
                if (send->sender) send->sender->wake.notify_all();
            }
            queue->sends.clear();
            // Comes before the queue leaves the table, because free_window finds the queue through
            // queue_of to clear its messages, focus and active window.
            drop_thread_windows(queue->thread);
            auto found = state().queues.find(queue->thread);
            if (found != state().queues.end() && found->second == queue) state().queues.erase(found);
            left.swap(queue->messages);
            changed().notify_all();
        }
        // The messages were swapped out under the lock and are dropped after it is released, so
        // nothing they own is destroyed under ui_mutex.
        for (const MSG& msg : left) drop_message(msg);
        queue.reset();
    }
};
thread_local ThreadQueue own;

void free_tree(HWND window) {
    Window* w = find(window);
    if (!w) return;
    // Walks a copy, since freeing a child erases it from this window's children.
    for (HWND child : std::vector<HWND>(w->children)) free_tree(child);
    free_window(window);
}

}  // namespace

std::mutex& ui_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// The whole handle is compared, not just the index: 0x200000005 leads to slot 4, but matches only
// while the window there carries generation 2.
Window* find(HWND window) {
    const auto value = reinterpret_cast<std::uintptr_t>(window);
    const std::size_t index = (value & index_mask);
    if (index == 0) return nullptr;
    State& s = state();
    if (index - 1 >= s.slots.size()) return nullptr;
    Slot& slot = s.slots[index - 1];
    if (!slot.window || slot.window->handle != window) return nullptr;
    return slot.window.get();
}

Window* find_or_fail(HWND window) {
    Window* w = find(window);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Reuses the slot freed last, else appends one. The returned reference stays good when the table
// grows, as the Window lives on the heap; a Slot reference would not.
Window& allocate_window() {
    State& s = state();
    std::size_t index;
    if (!s.free_slots.empty()) {
        index = s.free_slots.back();
        s.free_slots.pop_back();
    } else {
        index = s.slots.size();
        s.slots.emplace_back();
    }
    Slot& slot = s.slots[index];
    slot.window = std::make_unique<Window>();
    slot.window->handle = encode(index, slot.generation);
    slot.window->thread = GetCurrentThreadId();
    return *slot.window;
}

// Unlinks the window from its parent, owned windows, timers and queue while it can still be read,
// and only then frees it. Children are not freed here; free_tree does that first.
void free_window(HWND window) {
    Window* w = find(window);
    if (!w) return;
    if (Window* parent = find(w->parent)) std::erase(parent->children, window);
    for (Slot& slot : state().slots)
        if (slot.window && slot.window->owner == window) slot.window->owner = nullptr;
    drop_timers(window);
    if (auto queue = queue_of(w->thread)) {
        std::erase_if(queue->messages, [&](const MSG& msg) { return msg.hwnd == window; });
        if (queue->focus == window) queue->focus = nullptr;
        if (queue->active == window) queue->active = nullptr;
    }
    const std::size_t index = (reinterpret_cast<std::uintptr_t>(window) & index_mask) - 1;
    Slot& slot = state().slots[index];
    slot.window.reset();
    // On overflow the generation skips 0, so the upper half of a handle is never zero.
    if (++slot.generation == 0) slot.generation = 1;
    state().free_slots.push_back(index);
    note_window_change();
}

std::vector<HWND> all_windows() {
    std::vector<HWND> windows;
    for (const Slot& slot : state().slots)
        if (slot.window && slot.window->thread != 0) windows.push_back(slot.window->handle);
    return windows;
}

HWND desktop_window() { return state().slots[0].window->handle; }

void note_window_change() {
    ++state().window_changes;
    changed().notify_all();
}

std::uint64_t window_changes() { return state().window_changes; }
std::condition_variable& changes() { return changed(); }

// Starts only at windows whose parent is missing or belongs to another thread, as free_tree takes
// the rest along, children of other threads included. Each handle is looked up again because an
// earlier tree may have held it.
void drop_thread_windows(DWORD thread) {
    for (HWND window : all_windows()) {
        Window* w = find(window);
        if (!w || w->thread != thread) continue;
        Window* parent = find(w->parent);
        if (!parent || parent->thread != thread) free_tree(window);
    }
}

Queue& own_queue() { return *own_queue_shared(); }

// The table and the thread-local object share the queue. Until this has run on a thread, queue_of
// gives null for it and posting to it fails.
std::shared_ptr<Queue> own_queue_shared() {
    if (!own.queue) {
        own.queue = std::make_shared<Queue>();
        own.queue->thread = GetCurrentThreadId();
        state().queues[own.queue->thread] = own.queue;
    }
    return own.queue;
}

std::shared_ptr<Queue> queue_of(DWORD thread) {
    auto found = state().queues.find(thread);
    return found == state().queues.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Queue>> all_queues() {
    std::vector<std::shared_ptr<Queue>> queues;
    for (auto& [thread, queue] : state().queues) queues.push_back(queue);
    return queues;
}

bool post_locked(DWORD thread, const MSG& msg) {
    const std::shared_ptr<Queue> queue = queue_of(thread);
    if (!queue || queue->ended) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    queue->messages.push_back(msg);
    queue->wake.notify_all();
    return true;
}

// The procedure may destroy any window, so callers must look up their Window pointers again
// afterwards. A null procedure gives 0 and the lock is kept throughout.
LRESULT call_unlocked(Lock& lock, WNDPROC procedure, HWND window, UINT message, WPARAM wparam,
                      LPARAM lparam) {
    if (!procedure) return 0;
    lock.unlock();
    const LRESULT result = procedure(window, message, wparam, lparam);
    lock.lock();
    return result;
}

HWND top_level_of(HWND window) {
    Window* w = find(window);
    while (w && (w->style & WS_CHILD)) {
        Window* parent = find(w->parent);
        if (!parent) break;
        w = parent;
    }
    return w ? w->handle : nullptr;
}

bool is_descendant(HWND window, HWND ancestor) {
    for (Window* w = find(window); w; w = find(w->parent))
        if (w->parent == ancestor) return true;
    return false;
}

// Changes a to z only, so class names that differ in the case of other letters stay different.
std::u16string upper(std::u16string_view text) {
    std::u16string result(text);
    for (char16_t& c : result)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return result;
}

// A value from 1 to 0xFFFF is taken as an atom, so 0xC000 finds Button, the first class added.
// Anything larger is read as a name and compared without regard to ASCII case; null matches
// nothing.
std::shared_ptr<const WindowClass> find_class(LPCWSTR name) {
    State& s = state();
    ensure_builtin_classes(s);
    const auto value = reinterpret_cast<std::uintptr_t>(name);
    for (const auto& c : s.classes) {
        if (value != 0 && value < 0x10000) {
            if (c->atom == value) return c;
        } else if (name && upper(c->name) == upper(name)) {
            return c;
        }
    }
    return nullptr;
}

ATOM register_class(const WNDCLASSEXW& window_class) {
    if (find_class(window_class.lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    State& s = state();
    add_class(s, window_class.lpszClassName, window_class.lpfnWndProc,
              std::max(0, window_class.cbWndExtra));
    // The cast is allowed because add_class made the object non-const, and the lock keeps others
    // from seeing it half filled.
    auto& added = const_cast<WindowClass&>(*s.classes.back());
    added.instance = window_class.hInstance;
    return added.atom;
}

// With size 4, "Hello" is stored as "Hel" and a terminator, and 3 is returned. A null buffer or a
// size below 1 leaves everything untouched.
int copy_text(const std::u16string& text, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    const int count = std::min<int>(static_cast<int>(text.size()), size - 1);
    std::copy_n(text.begin(), count, buffer);
    buffer[count] = 0;
    return count;
}

std::u16string text_or_empty(LPCWSTR text) { return text ? std::u16string(text) : u""; }

}  // namespace ui::detail
