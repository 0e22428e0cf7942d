// Buttons that check and click, statics that hold text or an image, and what
// every built-in control shares: its notifications and its snapshot text.

#include <algorithm>
#include <charconv>
#include <string>

#include "control_state.h"
#include "gdi_objects.h"
#include "ui/keys.h"
#include "win32/resources.h"
#include "win32/text.h"

namespace ui::detail {

// Defined here, where ControlData is a complete type, so that destroying a window can run the
// virtual destructor of the data in its `control`.
Window::~Window() = default;

DWORD style_of(HWND window) { return static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)); }

std::u16string text_of(HWND window) {
    // The pointer from find is used only while the lock is held; the caller gets its own copy of
    // the text.
    Lock lock(ui_mutex());
    Window* w = find(window);
    return w ? w->text : std::u16string();
}

// The identifier travels in the low word, cut to 16 bits, and the code in the high word.
// SendMessageW returns only after the parent has handled the message, and its handler may change
// or destroy the control, so callers should look the control up again afterwards.
void notify_command(HWND control, WORD code) {
    const HWND parent = GetParent(control);
    if (parent)
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code),
                     reinterpret_cast<LPARAM>(control));
}

// The parent gets the address of the caller's own header, so what its handler writes there is
// visible to the caller on return. Without a parent the header is still filled and the answer is
// 0.
LRESULT notify_parent(HWND control, NMHDR& header, UINT code) {
    header.hwndFrom = control;
    header.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(control));
    header.code = code;
    const HWND parent = GetParent(control);
    return parent ? SendMessageW(parent, WM_NOTIFY, header.idFrom,
                                 reinterpret_cast<LPARAM>(&header))
                  : 0;
}

std::u16string quoted(std::u16string_view text) {
    return u"\"" + std::u16string(text) + u"\"";
}

// The digits and the minus sign are ASCII, so widening each char gives the right UTF-16 text: -12
// becomes u"-12".
std::u16string number_text(long long value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

int compare_items(std::u16string_view a, std::u16string_view b) {
    return win32::compare_ordinal_ignore_case(a, b);
}

// An empty prefix matches every text. For "Open" and "OP" the slice "Op" is compared.
bool starts_with_ignore_case(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           win32::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

namespace {

// Holds no state of its own: the check mark lives in the window's `check`, which describe turns
// into words for the types that can carry one.
struct ButtonData final : ControlData {
    std::u16string describe(const Window& w) const override {
        const DWORD type = w.style & BS_TYPEMASK;
        if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_GROUPBOX) return {};
        return w.check == BST_CHECKED         ? u"checked"
               : w.check == BST_INDETERMINATE ? u"indeterminate"
                                              : u"unchecked";
    }
};

void set_check(HWND button, UINT check) {
    Lock lock(ui_mutex());
    // Called for its side effect: it attaches the ButtonData that describe needs. WM_CREATE comes
    // through here, so a button has it from the start.
    control_data<ButtonData>(button);
    if (Window* w = find(button)) w->check = check;
}

UINT check_of(HWND button) {
    Lock lock(ui_mutex());
    Window* w = find(button);
    // A stale window reads as 0, the same value as BST_UNCHECKED.
    return w ? w->check : 0;
}

// An automatic radio button clears the others of its group (the siblings
// from the last WS_GROUP before it up to the next WS_GROUP).
void check_radio(HWND button) {
    const HWND parent = GetParent(button);
    std::vector<HWND> group;
    for (HWND sibling = GetWindow(parent, GW_CHILD); sibling;
         sibling = GetWindow(sibling, GW_HWNDNEXT)) {
        // The test comes before the push, so a button that has WS_GROUP itself starts its own
        // group. With siblings A (WS_GROUP), B, C (WS_GROUP), D, a click on B stops at C with A
        // and B collected; a click on D drops those two at C and ends with C and D.
        if (style_of(sibling) & WS_GROUP) {
            if (std::find(group.begin(), group.end(), button) != group.end()) break;
            group.clear();
        }
        group.push_back(sibling);
    }
    // Other controls standing in the group, such as labels or plain radio buttons, keep their
    // state.
    for (HWND member : group)
        if ((style_of(member) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
            set_check(member, member == button ? BST_CHECKED : BST_UNCHECKED);
}

struct StaticData final : ControlData {
    // Not owned: nothing here frees the handle, and replacing it hands the old one back to the
    // sender of STM_SETIMAGE.
    HANDLE image = nullptr;
    std::u16string describe(const Window&) const override {
        return image ? u"image" : u"";
    }
    void view(const Window&, ControlView& out) const override {
        if (!image) return;
        // The window lock is already held here, so the order is window lock first, then GDI lock.
        // Code that needs both must take them in that order or risk a deadlock.
        std::lock_guard lock(gdi_mutex());
        // A handle the GDI table does not know leaves `out` as it was, so no image is reported to
        // the painter.
        if (const GdiObject* object = find_gdi_object(image)) {
            out.image = true;
            out.image_cx = object->cx;
            out.image_cy = object->cy;
            out.picture = object->bytes;
        }
    }
};

// An icon or bitmap static of a dialog template names its image in its text,
// "#<id>" for a numbered one, in the resources of the module that made the
// dialog. A name that finds nothing leaves the static empty.
void show_named_image(HWND window, const CREATESTRUCTW& create) {
    const DWORD type = static_cast<DWORD>(create.style) & SS_TYPEMASK;
    if ((type != SS_ICON && type != SS_BITMAP) || !create.lpszName || !create.lpszName[0]) return;
    const std::u16string_view text = create.lpszName;
    LPCWSTR name = create.lpszName;
    if (text[0] == u'#') {
        unsigned long id = 0;
        const std::string digits(text.begin() + 1, text.end());
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        // The whole rest of the text must be a number from 1 to 0xFFFF: "#101" gives resource 101,
        // while "#", "#0", "#12x" and "#70000" load nothing.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || id == 0 || id > 0xFFFF)
            return;
        name = MAKEINTRESOURCEW(static_cast<WORD>(id));
    }
    // With LR_SHARED the system keeps ownership of the loaded image, which fits a static that
    // never frees its handle. The zero sizes ask for the resource's own size.
    if (const HANDLE image = LoadImageW(create.hInstance, name, type == SS_ICON ? IMAGE_ICON : IMAGE_BITMAP, 0, 0,
                                        LR_SHARED))
        SendMessageW(window, STM_SETIMAGE, type == SS_ICON ? IMAGE_ICON : IMAGE_BITMAP,
                     reinterpret_cast<LPARAM>(image));
}

}  // namespace

LRESULT button_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const DWORD type = style_of(window) & BS_TYPEMASK;
    switch (message) {
    case WM_CREATE: set_check(window, BST_UNCHECKED); return 0;
    case WM_GETDLGCODE:
        if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON)
            return DLGC_BUTTON | DLGC_RADIOBUTTON;
        return type == BS_GROUPBOX ? DLGC_STATIC : DLGC_BUTTON;
    case BM_GETCHECK: return check_of(window);
    case BM_GETSTATE: return check_of(window);
    case BM_SETCHECK: set_check(window, static_cast<UINT>(wparam)); return 0;
    case BM_SETSTYLE: {
        const DWORD style = style_of(window);
        // Only the low 16 bits, the button's own styles, are replaced; the window styles above
        // them, such as WS_CHILD, WS_VISIBLE and WS_GROUP, stay. For example, 0x50010000 with a
        // wParam of 1 becomes 0x50010001.
        SetWindowLongPtrW(window, GWL_STYLE, (style & ~0xFFFFu) | (wparam & 0xFFFF));
        return 0;
    }
    case BM_CLICK:
        // A hidden button takes no click; one in a dialog not shown yet does.
        if (!IsWindowEnabled(window) || !(style_of(window) & WS_VISIBLE) || type == BS_GROUPBOX)
            return 0;
        // Only the automatic types change their own state; a three-state box goes 0, 1, 2 and back
        // to 0. Plain check boxes and radio buttons just notify and leave the check to the
        // program.
        if (type == BS_AUTOCHECKBOX)
            set_check(window, check_of(window) ? BST_UNCHECKED : BST_CHECKED);
        else if (type == BS_AUTO3STATE)
            set_check(window, (check_of(window) + 1) % 3);
        else if (type == BS_AUTORADIOBUTTON)
            check_radio(window);
        // Sent after the state has changed, so a parent that asks BM_GETCHECK in its handler reads
        // the new value.
        notify_command(window, BN_CLICKED);
        return 0;
    case WM_KEYDOWN:
        // Goes through BM_CLICK, so the keyboard meets the same enabled and visible tests as the
        // mouse.
        if (wparam == VK_SPACE) SendMessageW(window, BM_CLICK, 0, 0);
        return 0;
    // The screen delivers the release to the window the press went to: a
    // release inside it is a click.
    case WM_LBUTTONDOWN:
        if (type != BS_GROUPBOX) SetFocus(window);
        return 0;
    case WM_LBUTTONUP: {
        const MousePoint point = mouse_point(window, lparam);
        // The far edges are exclusive: in a button 80 wide, x = 79 is a click and x = 80 is not.
        if (point.x >= 0 && point.y >= 0 && point.x < point.width && point.y < point.height)
            SendMessageW(window, BM_CLICK, 0, 0);
        return 0;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

LRESULT static_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE: show_named_image(window, *reinterpret_cast<const CREATESTRUCTW*>(lparam)); return 0;
    case WM_GETDLGCODE: return DLGC_STATIC;
    // STM_SETICON carries its handle in wParam, STM_SETIMAGE in lParam, hence the move. Both
    // messages use the same single image slot.
    case STM_SETICON: return static_procedure(window, STM_SETIMAGE, IMAGE_ICON, static_cast<LPARAM>(wparam));
    case STM_GETICON: return static_procedure(window, STM_GETIMAGE, IMAGE_ICON, 0);
    case STM_SETIMAGE:
        return with_control<StaticData>(window, LRESULT{0}, [&](StaticData& data, Window&) {
            const HANDLE previous = data.image;
            data.image = reinterpret_cast<HANDLE>(lparam);
            return reinterpret_cast<LRESULT>(previous);
        });
    case STM_GETIMAGE:
        return with_control<StaticData>(window, LRESULT{0}, [&](StaticData& data, Window&) {
            return reinterpret_cast<LRESULT>(data.image);
        });
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace ui::detail
