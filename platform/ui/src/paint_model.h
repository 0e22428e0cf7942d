#pragma once
// What the painter draws: a window tree copied under the window lock (so
// nothing is drawn while it is held), and the geometry that drawing and the
// controls' mouse handling share, so a click lands where the row or tab was
// drawn.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ui/common_controls.h"
#include "ui/gdi.h"
#include "ui/windows.h"

namespace ui::detail {

struct Window;

// A control's own state beyond its class, styles, text and check.
struct ControlView {
    struct Column {
        std::u16string text;
        int width = 0;
        int format = 0;
        bool operator==(const Column&) const = default;
    };
    struct Row {
        std::vector<std::u16string> texts;
        int image = -1;
        bool selected = false;
        bool checked = false;
        std::vector<BYTE> picture;  // its image's, when the image list has one
        bool operator==(const Row&) const = default;
    };

    std::vector<std::u16string> items;  // list box, combo box, tabs
    int selected = -1;
    bool editable = false;  // a combo box whose field is its edit child
    std::size_t anchor = 0, caret = 0;  // edit
    int low = 0, high = 0, position = 0;  // progress bar
    std::vector<Column> columns;  // list view
    std::vector<Row> rows;
    bool check_boxes = false;
    bool images = false;
    bool image = false;  // a static's icon or bitmap
    LONG image_cx = 0, image_cy = 0;
    std::vector<BYTE> picture;  // the image's enhanced metafile, when it has one
    bool operator==(const ControlView&) const = default;
};

inline bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

struct NodeFont {
    LOGFONTW font{};
    bool operator==(const NodeFont& other) const {
        return std::memcmp(&font, &other.font, sizeof font) == 0;
    }
};

// One window as the painter sees it; positions relative to the top-level
// window's outer top-left corner.
struct PaintNode {
    HWND handle = nullptr;
    std::u16string class_name;
    DWORD style = 0, ex_style = 0;
    RECT rect{};    // the window
    RECT client{};  // its client area
    std::u16string text;  // as a snapshot shows it (a password masked)
    UINT check = 0;
    NodeFont font;
    bool focused = false;
    bool active = false;  // a top-level window: its caption in the active colour
    ControlView view;
    std::vector<PaintNode> children;
    bool operator==(const PaintNode&) const = default;
};

// The window and its visible descendants (the lock held).
PaintNode capture_tree(const Window& top);

// The font a window is drawn in: its own, else its nearest ancestor's, else
// the dialog font (MS Shell Dlg 8).
LOGFONTW font_for(const Window& w);

// ---- Geometry shared by the painter and the controls' mouse handling.
// The height of a list row (list box, list view, a combo box's list).
int row_height(const LOGFONTW& font);
// A list view's header row in report mode (0 without one).
int header_height(const LOGFONTW& font, DWORD style);
// The pixels a text takes in the font, laid out as the painter lays it out
// ("&x" mnemonics taken out when asked); with a `wrap_width` (>= 0) broken
// into lines between words at that width, a word wider than it overflowing.
// Thread-safe.
SIZE measure_text(const LOGFONTW& font, std::u16string_view text, bool mnemonic, LONG wrap_width = -1);
// The picture (an enhanced metafile) of image `index` of an image list;
// empty when it has none. Thread-safe.
std::vector<BYTE> image_list_picture(HIMAGELIST list, int index);
// The tab row's height and each tab's rectangle in the control, its width
// from its label as drawn.
inline constexpr int tab_row_height = 21;
inline constexpr int tab_padding = 6;  // each side of a tab's label
std::vector<RECT> tab_rects(const LOGFONTW& font, const std::vector<std::u16string>& tabs);
// The side of a check box's square and of a list view row's check box.
inline constexpr int check_side = 13;
// The character index nearest to x in a single-line text of `length`.
std::size_t index_at(const LOGFONTW& font, int x, std::size_t length);

// A mouse message's point in the control's window rectangle (the client
// point and the frame), with the font and size the control is drawn in.
struct MousePoint {
    int x, y;
    LOGFONTW font;
    int width, height;
};
MousePoint mouse_point(HWND window, LPARAM lparam);

}  // namespace ui::detail
