// The screen back end: one thread per process owns the X display. It keeps
// an X window for every shown top-level window of the layer, draws the
// window tree with the painter whenever what it would draw differs from
// what it drew (looked at 50 times a second, and at once on an expose), and
// turns X events into the layer's messages, posted to the window's thread:
// button 1 as WM_LBUTTONDOWN/UP to the control under the pointer (the
// release to the window the press went to), keys as WM_KEYDOWN/UP (WM_CHAR
// comes from the thread's TranslateMessage, or directly for characters it
// does not make) to the focused window, an expose as WM_PAINT, the window
// manager's close and the caption's close box as WM_CLOSE. A top-level
// window without a caption that is no dialog is a popup (a combo box's
// dropped list): placed by us alone (override-redirect), never given the
// keyboard, and holding the pointer while it shows, so that a press
// anywhere outside it sends it WM_CANCELMODE and goes no further. What a
// control does with all this stays the layer's.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "machine/machine.h"
#include "painter.h"
#include "ui/controls.h"
#include "ui/keys.h"
#include "ui/screen.h"
#include "ui/ui_test_hooks.h"
#include "ui_state.h"
#include "win32/text.h"

namespace ui::detail {

namespace {

constexpr int refresh_ms = 20;

struct Shown {
    ::Window id = 0;
    PaintNode drawn;
    bool viewable = false;  // exposed at least once: drawing now shows
    bool dirty = true;
    bool popup = false;  // see the top of the file
    RECT at{};
};

// A top-level window as it is now: its tree and its place on the screen.
struct Current {
    HWND handle;
    PaintNode tree;
    RECT at;
    bool enabled;
};

std::vector<Current> current_windows() {
    std::vector<Current> windows;
    Lock lock(ui_mutex());
    const HWND desktop = desktop_window();
    for (HWND handle : all_windows()) {
        const Window* w = find(handle);
        if (!w || handle == desktop || (w->style & WS_CHILD) || !(w->style & WS_VISIBLE)) continue;
        const POINT origin = screen_origin(*w);
        windows.push_back({handle, capture_tree(*w),
                           RECT{origin.x, origin.y, origin.x + (w->rect.right - w->rect.left),
                                origin.y + (w->rect.bottom - w->rect.top)},
                           !(w->style & WS_DISABLED)});
    }
    return windows;
}

// The control under a point of the top-level window (its outer
// coordinates): the deepest visible child containing it, statics and group
// boxes being transparent as they are to the platform's hit test.
const PaintNode* hit(const PaintNode& node, int x, int y) {
    for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) {
        const RECT& r = child->rect;
        if (x < r.left || y < r.top || x >= r.right || y >= r.bottom) continue;
        const bool transparent =
            (win32::equals_ignore_case(child->class_name, u"Static") && !(child->style & SS_NOTIFY)) ||
            (win32::equals_ignore_case(child->class_name, u"Button") &&
             (child->style & BS_TYPEMASK) == BS_GROUPBOX);
        if (const PaintNode* deeper = hit(*child, x, y)) return deeper;
        if (!transparent) return &*child;
    }
    return nullptr;
}

LPARAM point_in(const PaintNode& node, int x, int y) {
    return MAKELPARAM(static_cast<WORD>(static_cast<SHORT>(x - node.client.left)),
                      static_cast<WORD>(static_cast<SHORT>(y - node.client.top)));
}

int virtual_key(KeySym key) {
    if (key >= XK_a && key <= XK_z) return static_cast<int>('A' + (key - XK_a));
    if (key >= XK_A && key <= XK_Z) return static_cast<int>('A' + (key - XK_A));
    if (key >= XK_0 && key <= XK_9) return static_cast<int>('0' + (key - XK_0));
    switch (key) {
    case XK_space: return VK_SPACE;
    case XK_Return: case XK_KP_Enter: return VK_RETURN;
    case XK_Escape: return VK_ESCAPE;
    case XK_BackSpace: return VK_BACK;
    case XK_Tab: case XK_ISO_Left_Tab: return VK_TAB;
    case XK_Left: return VK_LEFT;
    case XK_Right: return VK_RIGHT;
    case XK_Up: return VK_UP;
    case XK_Down: return VK_DOWN;
    case XK_Home: return VK_HOME;
    case XK_End: return VK_END;
    case XK_Insert: return VK_INSERT;
    case XK_Delete: return VK_DELETE;
    case XK_F1: return VK_F1;
    case XK_F4: return VK_F4;
    case XK_Alt_L: case XK_Alt_R: return VK_MENU;
    case XK_Shift_L: case XK_Shift_R: return VK_SHIFT;
    case XK_Control_L: case XK_Control_R: return VK_CONTROL;
    default: return 0;
    }
}

class Screen {
public:
    explicit Screen(Display* display) : display_(display) {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        delete_window_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        motif_hints_ = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
        thread_ = std::thread([this] { run(); });
    }

    ~Screen() {
        stop_ = true;
        wake();
        thread_.join();
        for (auto& [handle, shown] : shown_) XDestroyWindow(display_, shown.id);
        XCloseDisplay(display_);
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }

    bool wait_until_drawn(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const std::vector<Current> now = current_windows();
            {
                std::unique_lock lock(mutex_);
                bool all = now.size() == drawn_.size();
                for (const Current& c : now) {
                    const auto found = drawn_.find(c.handle);
                    all = all && found != drawn_.end() && found->second == c.tree;
                }
                if (all) return true;
                if (std::chrono::steady_clock::now() >= deadline) return false;
            }
            wake();
            std::unique_lock lock(mutex_);
            turned_.wait_for(lock, std::chrono::milliseconds(refresh_ms));
        }
    }

    bool sync_input(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        const std::uint64_t asked = ++sync_asked_;
        lock.unlock();
        wake();
        lock.lock();
        return turned_.wait_for(lock, bound, [&] { return sync_done_ >= asked; });
    }

private:
    void wake() {
        const char byte = 1;
        if (wake_[1] >= 0) [[maybe_unused]] auto written = write(wake_[1], &byte, 1);
    }

    void run() {
        while (!stop_) {
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, refresh_ms);
            char drain[64];
            while (wake_[0] >= 0 && read(wake_[0], drain, sizeof drain) > 0) {
            }
            std::uint64_t asked;
            {
                std::lock_guard lock(mutex_);
                asked = sync_asked_;
            }
            // A round trip: every event the server made before is queued here now.
            if (asked) XSync(display_, False);
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            refresh();
            std::lock_guard lock(mutex_);
            sync_done_ = asked;
            turned_.notify_all();
        }
    }

    Shown* shown_by_id(::Window id) {
        for (auto& [handle, shown] : shown_)
            if (shown.id == id) return &shown;
        return nullptr;
    }

    HWND handle_by_id(::Window id) {
        for (auto& [handle, shown] : shown_)
            if (shown.id == id) return handle;
        return nullptr;
    }

    // The popup on screen holding the pointer, if any.
    std::pair<HWND, const Shown*> open_popup() const {
        for (const auto& [handle, shown] : shown_)
            if (shown.popup && shown.viewable) return {handle, &shown};
        return {nullptr, nullptr};
    }

    void make(HWND handle, const Current& c) {
        Shown shown;
        shown.at = c.at;
        const int screen = DefaultScreen(display_);
        shown.id = XCreateSimpleWindow(display_, RootWindow(display_, screen), c.at.left, c.at.top,
                                       static_cast<unsigned>(std::max<LONG>(c.at.right - c.at.left, 1)),
                                       static_cast<unsigned>(std::max<LONG>(c.at.bottom - c.at.top, 1)), 0,
                                       0, 0);
        XSelectInput(display_, shown.id,
                     ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                         StructureNotifyMask);
        shown.popup = (c.tree.style & WS_CAPTION) != WS_CAPTION &&
                      !win32::equals_ignore_case(c.tree.class_name, u"#32770");
        if (shown.popup) {
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            XChangeWindowAttributes(display_, shown.id, CWOverrideRedirect, &attributes);
        }
        XSetWMProtocols(display_, shown.id, &delete_window_, 1);
        // The layer draws the frame and caption itself: no decorations.
        const long hints[5] = {2, 0, 0, 0, 0};
        XChangeProperty(display_, shown.id, motif_hints_, motif_hints_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(hints), 5);
        XSizeHints size{};
        size.flags = PPosition | USPosition;
        size.x = c.at.left;
        size.y = c.at.top;
        XSetWMNormalHints(display_, shown.id, &size);
        const std::string title = win32::utf16_to_utf8(c.tree.text);
        Xutf8SetWMProperties(display_, shown.id, title.c_str(), title.c_str(), nullptr, 0, &size, nullptr,
                             nullptr);
        XMapRaised(display_, shown.id);
        shown_[handle] = std::move(shown);
    }

    void refresh() {
        const std::vector<Current> now = current_windows();
        for (auto it = shown_.begin(); it != shown_.end();) {
            const bool still = std::any_of(now.begin(), now.end(), [&](const Current& c) { return c.handle == it->first; });
            if (still) {
                ++it;
                continue;
            }
            XDestroyWindow(display_, it->second.id);
            std::lock_guard lock(mutex_);
            drawn_.erase(it->first);
            it = shown_.erase(it);
        }
        bool painted = false;
        for (const Current& c : now) {
            if (!shown_.count(c.handle)) make(c.handle, c);
            Shown& shown = shown_[c.handle];
            if (!(shown.at == c.at)) {
                XMoveResizeWindow(display_, shown.id, c.at.left, c.at.top,
                                  static_cast<unsigned>(std::max<LONG>(c.at.right - c.at.left, 1)),
                                  static_cast<unsigned>(std::max<LONG>(c.at.bottom - c.at.top, 1)));
                shown.at = c.at;
                shown.dirty = true;
            }
            if (!shown.viewable || (!shown.dirty && shown.drawn == c.tree)) continue;
            draw(shown, c.tree);
            painted = true;
        }
        if (painted) XSync(display_, False);
        std::lock_guard lock(mutex_);
        for (const Current& c : now)
            if (const auto found = shown_.find(c.handle); found != shown_.end() && found->second.viewable)
                drawn_[c.handle] = found->second.drawn;
    }

    // Drawn into an image first and put on the window whole, so the screen
    // shows exactly the pixels a snapshot has.
    void draw(Shown& shown, const PaintNode& tree) {
        const int width = std::max<int>(tree.rect.right - tree.rect.left, 1);
        const int height = std::max<int>(tree.rect.bottom - tree.rect.top, 1);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_t* cr = cairo_create(surface);
        paint_tree(cr, tree);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const int screen = DefaultScreen(display_);
        XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(cairo_image_surface_get_data(surface)),
                                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                                     cairo_image_surface_get_stride(surface));
        if (image) {
            XPutImage(display_, shown.id, DefaultGC(display_, screen), image, 0, 0, 0, 0,
                      static_cast<unsigned>(width), static_cast<unsigned>(height));
            image->data = nullptr;  // the surface's
            XDestroyImage(image);
        }
        cairo_surface_destroy(surface);
        shown.drawn = tree;
        shown.dirty = false;
    }

    void handle(XEvent& event) {
        const HWND top = handle_by_id(event.xany.window);
        Shown* shown = shown_by_id(event.xany.window);
        if (!top || !shown) return;
        switch (event.type) {
        case Expose:
            if (event.xexpose.count) return;
            shown->dirty = true;
            if (!shown->viewable && shown->popup)
                XGrabPointer(display_, shown->id, True, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                             GrabModeAsync, 0, 0, CurrentTime);
            else if (!shown->viewable)
                XSetInputFocus(display_, shown->id, RevertToParent, CurrentTime);
            shown->viewable = true;
            PostMessageW(top, WM_PAINT, 0, 0);
            return;
        case ClientMessage:
            if (event.xclient.message_type == protocols_ &&
                static_cast<Atom>(event.xclient.data.l[0]) == delete_window_)
                PostMessageW(top, WM_CLOSE, 0, 0);
            return;
        case ButtonPress:
        case ButtonRelease: {
            // The grab reports a press outside our windows to the popup,
            // at a point outside it.
            const auto [popup, open] = open_popup();
            const bool inside = open && event.xbutton.window == open->id && event.xbutton.x >= 0 &&
                                event.xbutton.y >= 0 && event.xbutton.x < open->at.right - open->at.left &&
                                event.xbutton.y < open->at.bottom - open->at.top;
            if (popup && !inside) {
                if (event.type == ButtonPress) PostMessageW(popup, WM_CANCELMODE, 0, 0);
                pressed_ = nullptr;
                return;
            }
            if (event.xbutton.button == Button1) button(top, *shown, event.xbutton);
            return;
        }
        case KeyPress:
        case KeyRelease: {
            // A popup never has the keyboard; should keys reach it anyway,
            // they are its owner's.
            const HWND owner = shown->popup ? GetWindow(top, GW_OWNER) : nullptr;
            key(owner ? owner : top, event.xkey);
            return;
        }
        default: return;
        }
    }

    void button(HWND top, const Shown& shown, const XButtonEvent& event) {
        const int x = event.x, y = event.y;
        const PaintNode& tree = shown.drawn;
        if (event.type == ButtonRelease) {
            const HWND target = std::exchange(pressed_, nullptr);
            if (!target) return;
            if (const PaintNode* node = find_node(tree, target))
                PostMessageW(target, WM_LBUTTONUP, 0, point_in(*node, x, y));
            return;
        }
        if (!IsWindowEnabled(top)) return;  // a modal window of its own is up
        const Frame frame = frame_of(tree.style);
        if ((tree.style & WS_SYSMENU) && frame.caption && y >= frame.border + 2 && y < frame.border + 16 &&
            x >= tree.rect.right - frame.border - 18 && x < tree.rect.right - frame.border - 2) {
            PostMessageW(top, WM_CLOSE, 0, 0);
            return;
        }
        const PaintNode* node = hit(tree, x, y);
        if (!node && shown.popup) node = &tree;  // a popup answers the mouse itself
        if (!node || (node->style & WS_DISABLED)) return;
        pressed_ = node->handle;
        PostMessageW(node->handle, WM_LBUTTONDOWN, MK_LBUTTON, point_in(*node, x, y));
    }

    static const PaintNode* find_node(const PaintNode& node, HWND handle) {
        if (node.handle == handle) return &node;
        for (const PaintNode& child : node.children)
            if (const PaintNode* found = find_node(child, handle)) return found;
        return nullptr;
    }

    void key(HWND top, XKeyEvent& event) {
        char text[16] = {};
        KeySym key = NoSymbol;
        const int length = XLookupString(&event, text, sizeof text - 1, &key, nullptr);
        const bool down = event.type == KeyPress;
        const bool alt = (event.state & Mod1Mask) != 0;
        ui::test::set_key_state(VK_SHIFT, (event.state & ShiftMask) != 0);
        ui::test::set_key_state(VK_CONTROL, (event.state & ControlMask) != 0);
        ui::test::set_key_state(VK_MENU, alt);
        const int vk = virtual_key(key);
        if (vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU) {
            ui::test::set_key_state(vk, down);
            return;
        }
        if (!IsWindowEnabled(top)) return;
        HWND target = top;
        {
            Lock lock(ui_mutex());
            const Window* w = find(top);
            const auto queue = w ? queue_of(w->thread) : nullptr;
            if (queue && queue->focus && is_descendant(queue->focus, top)) target = queue->focus;
        }
        const LPARAM flags = static_cast<LPARAM>(1 | (event.keycode & 0xFF) << 16 | (alt ? 0x20000000u : 0) |
                                                 (down ? 0 : 0xC0000000u));
        if (vk && alt) {
            PostMessageW(target, down ? WM_SYSKEYDOWN : WM_SYSKEYUP, static_cast<WPARAM>(vk), flags);
            return;
        }
        if (vk) {
            PostMessageW(target, down ? WM_KEYDOWN : WM_KEYUP, static_cast<WPARAM>(vk), flags);
            return;
        }
        // A character TranslateMessage does not make from a key.
        if (down && !alt && length == 1 && static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7F)
            PostMessageW(target, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(text[0])), flags);
    }

    Display* display_;
    int wake_[2] = {-1, -1};
    Atom delete_window_, protocols_, motif_hints_;
    std::map<HWND, Shown> shown_;  // the screen thread's own
    HWND pressed_ = nullptr;
    std::mutex mutex_;
    std::condition_variable turned_;
    std::map<HWND, PaintNode> drawn_;
    std::uint64_t sync_asked_ = 0, sync_done_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::mutex& screen_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

Screen*& the_screen() {
    static Screen* screen = nullptr;
    return screen;
}

bool& screen_tried() {
    static bool tried = false;
    return tried;
}

void stop_at_exit() { ui::test::stop_screen(); }

// A request that fails on a window going away meanwhile is no reason to end
// the process (Xlib's default handler would).
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

void start_screen() {
    if (!ui::screen_chosen()) return;
    std::lock_guard lock(screen_mutex());
    if (screen_tried()) return;
    screen_tried() = true;
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        const char* name = std::getenv("DISPLAY");
        std::fprintf(stderr, "vx_ui: cannot open the display \"%s\"; nothing is shown\n", name ? name : "");
        return;
    }
    XSetErrorHandler(ignore_error);
    the_screen() = new Screen(display);
    std::atexit(stop_at_exit);
}

}  // namespace ui::detail

bool ui::screen_chosen() {
    static const bool chosen = [] {
        if (const char* value = std::getenv("VX_UI"); value && *value) return std::strcmp(value, "screen") == 0;
        return machine::current_config().ui.screen;
    }();
    return chosen;
}

bool ui::screen_running() {
    std::lock_guard lock(ui::detail::screen_mutex());
    return ui::detail::the_screen() != nullptr;
}

bool ui::test::wait_until_drawn(std::chrono::milliseconds bound) {
    using namespace ui::detail;
    Screen* screen;
    {
        std::lock_guard lock(screen_mutex());
        screen = the_screen();
    }
    return screen && screen->wait_until_drawn(bound);
}

bool ui::test::sync_screen_input(std::chrono::milliseconds bound) {
    using namespace ui::detail;
    Screen* screen;
    {
        std::lock_guard lock(screen_mutex());
        screen = the_screen();
    }
    return screen && screen->sync_input(bound);
}

void ui::test::stop_screen() {
    using namespace ui::detail;
    Screen* screen;
    {
        std::lock_guard lock(screen_mutex());
        screen = std::exchange(the_screen(), nullptr);
    }
    delete screen;
}
