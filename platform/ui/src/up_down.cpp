// The up-down control: a position in a range, a buddy window that shows it
// (UDS_SETBUDDYINT) and whose arrow keys move it (UDS_ARROWKEYS, by
// subclassing the buddy), and the notifications of a user's step.

#include <algorithm>
#include <utility>
#include <map>

#include "control_state.h"
#include "ui/keys.h"

namespace ui::detail {

namespace {

// Holds a number within a range and moves it by arrow keys, clicks or messages, keeping a buddy
// window's text in step. The number can come from either side: get_position first takes what was
// typed into the buddy, and set_position writes the new value back to it. A step reads, computes,
// asks the parent and only then stores and reports. The buddy's key presses arrive through
// buddy_procedure, which finds its up-down in a map shared by the process under ui_mutex;
// set_buddy and release_buddy keep that map and the installed procedure together.
struct UpDownData final : ControlData {
    int low = 100, high = 0, position = 0;  // the platform's first range
    HWND buddy = nullptr;
    std::u16string describe(const Window&) const override {
        return u"position " + number_text(position) + u" of " + number_text(low) + u"-" +
               number_text(high);
    }
    // The range may run downwards, as the first one does from 100 to 0, while std::clamp needs its
    // bounds in order. The wide argument lets a step past the largest int arrive without overflow.
    int clamp(long long value) const {
        return static_cast<int>(std::clamp<long long>(value, std::min(low, high), std::max(low, high)));
    }
};

// Buddies whose arrow keys an up-down control takes: the buddy, its
// up-down and the procedure the buddy had (the window lock held).
struct Subclass {
    HWND up_down;
    WNDPROC previous;
};
std::map<HWND, Subclass>& subclassed() {
    static auto* buddies = new std::map<HWND, Subclass>;
    return *buddies;
}

template <class F>
auto with_up_down(HWND window, F use) {
    return with_control<UpDownData>(window, LRESULT{0},
                                    [&](UpDownData& data, Window&) -> LRESULT { return use(data); });
}

// A comma goes before each digit that has a multiple of three digits from itself to the end:
// 1234567 becomes 1,234,567. The sign is added last so that it is not counted, and widening before
// the negation keeps the smallest int from overflowing.
std::u16string position_text(int position, bool thousands) {
    const std::u16string digits = number_text(position < 0 ? -static_cast<long long>(position) : position);
    std::u16string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (thousands && i && (digits.size() - i) % 3 == 0) text += u',';
        text += digits[i];
    }
    return position < 0 ? u"-" + text : text;
}

// The buddy and position are copied out first, so the text is set after the access to the
// control's data has ended.
void show_position(HWND window) {
    const DWORD style = style_of(window);
    if (!(style & UDS_SETBUDDYINT)) return;
    HWND buddy = nullptr;
    const int position = static_cast<int>(with_up_down(window, [&](UpDownData& d) {
        buddy = d.buddy;
        return d.position;
    }));
    if (buddy)
        SetWindowTextW(buddy, position_text(position, !(style & UDS_NOTHOUSANDS)).c_str());
}

// The buddy's number (separators allowed), when it is one.
bool read_buddy(HWND window, int& value) {
    HWND buddy = nullptr;
    with_up_down(window, [&](UpDownData& d) { return (buddy = d.buddy) != nullptr; });
    if (!buddy || !(style_of(window) & UDS_SETBUDDYINT)) return false;
    WCHAR text[32];
    // A text of 32 characters or more is refused outright, since cut to the buffer it could read
    // as a different number.
    if (GetWindowTextLengthW(buddy) >= static_cast<int>(std::size(text))) return false;
    GetWindowTextW(buddy, text, static_cast<int>(std::size(text)));
    long long number = 0;
    bool negative = false, digits = false;
    for (const WCHAR* c = text; *c; ++c) {
        // A minus counts only as the first character. Commas are skipped anywhere after the first
        // digit without checking the groups, so 1,2 reads as 12.
        if (*c == u'-' && c == text) negative = true;
        else if (*c == u',' && digits) continue;
        else if (*c >= u'0' && *c <= u'9') {
            number = number * 10 + (*c - u'0');
            digits = true;
            // Checked at each digit, so the sum cannot overflow however many digits follow.
            if (number > 0x7FFFFFFFLL) return false;
        } else
            return false;
    }
    if (!digits) return false;
    value = static_cast<int>(negative ? -number : number);
    return true;
}

// A number typed into the buddy becomes the position when it lies in the range; otherwise the old
// position stays. The error is set only for a control that shows its number in a buddy, when the
// text is no number or differs from the position returned: 150 typed with a range of 0 to 100 is
// an error.
LRESULT get_position(HWND window, BOOL* error) {
    int value = 0;
    const bool read = read_buddy(window, value);
    const bool has_buddy_int = (style_of(window) & UDS_SETBUDDYINT) &&
                               with_up_down(window, [](UpDownData& d) { return d.buddy != nullptr; });
    const LRESULT position = with_up_down(window, [&](UpDownData& d) -> LRESULT {
        if (read && d.clamp(value) == value) d.position = value;
        return d.position;
    });
    if (error) *error = has_buddy_int && (!read || value != static_cast<int>(position));
    return position;
}

// Returns the position before the change; the new one is clamped, then shown in the buddy.
LRESULT set_position(HWND window, long long wanted) {
    const LRESULT previous = with_up_down(window, [&](UpDownData& d) -> LRESULT {
        return std::exchange(d.position, d.clamp(wanted));
    });
    show_position(window);
    return previous;
}

// A user's step towards max (+1) or min (-1).
void step(HWND window, int towards_max) {
    // Called for its effect: the step starts from what the user typed, not from the last stored
    // position.
    get_position(window, nullptr);
    const DWORD style = style_of(window);
    int position = 0, delta = 0, next = 0;
    with_up_down(window, [&](UpDownData& d) {
        position = d.position;
        // Up means towards high, whichever bound is larger. With low 100 and high 0, stepping up
        // from 50 gives 49.
        delta = d.high >= d.low ? towards_max : -towards_max;
        const long long wanted = static_cast<long long>(position) + delta;
        next = d.clamp(wanted);
        // The clamp changed the value, so the step left the range; with UDS_WRAP it goes on at the
        // other end. In a range of 0 to 100, 101 becomes 0 and -1 becomes 100.
        if (next != wanted && (style & UDS_WRAP))
            next = wanted > std::max(d.low, d.high) ? std::min(d.low, d.high) : std::max(d.low, d.high);
        return 0;
    });
    // At the end of the range without wrapping, the parent hears nothing.
    if (next == position) return;
    NMUPDOWN info{};
    info.iPos = position;
    info.iDelta = delta;
    // A nonzero answer from the parent cancels the step before anything is stored.
    if (notify_parent(window, info.hdr, UDN_DELTAPOS)) return;
    set_position(window, next);
    if (const HWND parent = GetParent(window))
        SendMessageW(parent, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(next)),
                     reinterpret_cast<LPARAM>(window));
}

LRESULT buddy_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    Subclass subclass{};
    {
        Lock lock(ui_mutex());
        const auto found = subclassed().find(window);
        if (found == subclassed().end()) return DefWindowProcW(window, message, wparam, lparam);
        subclass = found->second;
        // WM_NCDESTROY is the last message a window gets, so the entry goes now; the copy still
        // leads this message to the previous procedure.
        if (message == WM_NCDESTROY) subclassed().erase(found);
    }
    // The two arrow keys are consumed here and do not reach the buddy's own procedure, unless the
    // up-down is already gone.
    if (message == WM_KEYDOWN && (wparam == VK_UP || wparam == VK_DOWN) && IsWindow(subclass.up_down)) {
        step(subclass.up_down, wparam == VK_UP ? 1 : -1);
        return 0;
    }
    return CallWindowProcW(subclass.previous, window, message, wparam, lparam);
}

void release_buddy(HWND window) {
    HWND buddy = nullptr;
    with_up_down(window, [&](UpDownData& d) { return (buddy = d.buddy) != nullptr; });
    Lock lock(ui_mutex());
    const auto found = subclassed().find(buddy);
    // Another up-down may have taken the same buddy since; its entry must stay.
    if (found == subclassed().end() || found->second.up_down != window) return;
    const WNDPROC previous = found->second.previous;
    subclassed().erase(found);
    lock.unlock();
    // Puts the old procedure back only while buddy_procedure is the current one, so a subclass
    // installed later is not cut out.
    if (GetWindowLongPtrW(buddy, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(buddy_procedure))
        SetWindowLongPtrW(buddy, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
}

// Takes a buddy: sits beside it, takes its arrow keys and shows the position.
LRESULT set_buddy(HWND window, HWND buddy) {
    release_buddy(window);
    const LRESULT previous = with_up_down(window, [&](UpDownData& d) {
        return reinterpret_cast<LRESULT>(std::exchange(d.buddy, buddy));
    });
    if (!buddy || !IsWindow(buddy)) return previous;
    const DWORD style = style_of(window);
    if (style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) {
        RECT own{}, other{};
        GetWindowRect(window, &own);
        GetWindowRect(buddy, &other);
        POINT origin{other.left, other.top};
        ScreenToClient(GetParent(buddy), &origin);
        // The pair shares the buddy's old space. A buddy 100 wide at x 10 with an up-down 20 wide
        // shrinks to 80; aligned right, the up-down goes to x 90, and aligned left it goes to 10
        // and the buddy to 30.
        const LONG width = own.right - own.left, buddy_width = other.right - other.left - width;
        const LONG height = other.bottom - other.top;
        const LONG buddy_x = (style & UDS_ALIGNLEFT) ? origin.x + width : origin.x;
        MoveWindow(buddy, buddy_x, origin.y, std::max<LONG>(buddy_width, 0), height, TRUE);
        MoveWindow(window, (style & UDS_ALIGNLEFT) ? origin.x : origin.x + buddy_width, origin.y,
                   width, height, TRUE);
    }
    if (style & UDS_ARROWKEYS) {
        const auto replaced = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(buddy, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(buddy_procedure)));
        Lock lock(ui_mutex());
        subclassed()[buddy] = Subclass{window, replaced};
    }
    show_position(window);
    return previous;
}

}  // namespace

LRESULT up_down_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const auto packed = static_cast<DWORD>(lparam);
    switch (message) {
    case WM_CREATE:
        with_up_down(window, [](UpDownData&) { return 0; });
        if (style_of(window) & UDS_AUTOBUDDY) set_buddy(window, GetWindow(window, GW_HWNDPREV));
        return 0;
    case WM_DESTROY: release_buddy(window); return 0;
    case UDM_SETRANGE:
        return with_up_down(window, [&](UpDownData& d) {
            // The upper bound travels in the low word and the lower one in the high word, both
            // signed 16-bit: 0x00000064 means 0 to 100.
            d.high = static_cast<SHORT>(LOWORD(packed));
            d.low = static_cast<SHORT>(HIWORD(packed));
            return 0;
        });
    case UDM_GETRANGE:
        return with_up_down(window, [](UpDownData& d) -> LRESULT {
            return MAKELONG(static_cast<WORD>(d.high), static_cast<WORD>(d.low));
        });
    case UDM_SETRANGE32:
        return with_up_down(window, [&](UpDownData& d) {
            d.low = static_cast<INT>(wparam);
            d.high = static_cast<INT>(lparam);
            return 0;
        });
    case UDM_GETRANGE32:
        return with_up_down(window, [&](UpDownData& d) {
            if (auto* low = reinterpret_cast<int*>(wparam)) *low = d.low;
            if (auto* high = reinterpret_cast<int*>(lparam)) *high = d.high;
            return 0;
        });
    case UDM_SETPOS:
        return static_cast<SHORT>(set_position(window, static_cast<SHORT>(LOWORD(packed))));
    case UDM_SETPOS32: return set_position(window, static_cast<INT>(lparam));
    case UDM_GETPOS: {
        BOOL error = FALSE;
        const LRESULT position = get_position(window, &error);
        // The low word carries the position and the high word is 1 on error, so only 16 bits of
        // the position survive; UDM_GETPOS32 returns it whole.
        return MAKELONG(static_cast<WORD>(position), error ? 1 : 0);
    }
    case UDM_GETPOS32: return get_position(window, reinterpret_cast<BOOL*>(lparam));
    case UDM_SETBUDDY: return set_buddy(window, reinterpret_cast<HWND>(wparam));
    case UDM_GETBUDDY:
        return with_up_down(window, [](UpDownData& d) { return reinterpret_cast<LRESULT>(d.buddy); });
    case WM_KEYDOWN:
        if ((style_of(window) & UDS_ARROWKEYS) && (wparam == VK_UP || wparam == VK_DOWN))
            step(window, wparam == VK_UP ? 1 : -1);
        return 0;
    case WM_LBUTTONDOWN: {
        // The upper arrow steps up, the lower one down.
        const MousePoint point = mouse_point(window, lparam);
        step(window, point.y < point.height / 2 ? 1 : -1);
        return 0;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace ui::detail
