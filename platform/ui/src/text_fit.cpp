// Whether each text of a window fits where its control draws it, measured
// with the painter's own fonts and layout: the check behind a table of every
// dialog a product ships.

#include "control_state.h"
#include "paint_model.h"
#include "ui/controls.h"
#include "ui/ui_test_hooks.h"
#include "win32/text.h"

namespace ui::detail {
namespace {

LONG width(const RECT& r) { return r.right - r.left; }
LONG height(const RECT& r) { return r.bottom - r.top; }

bool is(const PaintNode& n, std::u16string_view name) { return win32::equals_ignore_case(n.class_name, name); }

void check(const PaintNode& n, std::u16string_view text, SIZE needed, SIZE room,
           std::vector<test::TextMisfit>& out) {
    if (needed.cx <= room.cx && needed.cy <= room.cy) return;
    out.push_back({n.handle, static_cast<int>(GetDlgCtrlID(n.handle)), std::u16string(text), needed, room});
}

// The room each kind of control gives its text, as painter.cpp draws it.
void check_static(const PaintNode& n, std::vector<test::TextMisfit>& out) {
    const DWORD type = n.style & SS_TYPEMASK;
    if (n.text.empty() || (type != SS_LEFT && type != SS_CENTER && type != SS_RIGHT)) return;
    const LONG edge = (n.style & SS_SUNKEN) ? 2 : 0;
    const SIZE room{width(n.rect) - edge, height(n.rect) - edge};
    check(n, n.text, measure_text(n.font.font, n.text, true, room.cx), room, out);
}

void check_button(const PaintNode& n, std::vector<test::TextMisfit>& out) {
    if (n.text.empty()) return;
    const DWORD type = n.style & BS_TYPEMASK;
    const SIZE needed = measure_text(n.font.font, n.text, true);
    if (type == BS_GROUPBOX) {
        check(n, n.text, needed, SIZE{width(n.rect) - 2 * 8 - 4, height(n.rect)}, out);
    } else if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) {
        check(n, n.text, needed, SIZE{width(n.rect) - 6, height(n.rect) - 6}, out);
    } else {
        const SIZE room{width(n.rect) - check_side - 4, height(n.rect)};
        check(n, n.text, (n.style & BS_MULTILINE) ? measure_text(n.font.font, n.text, true, room.cx) : needed, room,
              out);
    }
}

void check_tabs(const PaintNode& n, std::vector<test::TextMisfit>& out) {
    const std::vector<RECT> tabs = tab_rects(n.font.font, n.view.items);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        // A tab past the control's edge is cut off however wide it is.
        const LONG room = std::min(width(tabs[i]), width(n.rect) - tabs[i].left) - 2 * tab_padding;
        check(n, n.view.items[i], measure_text(n.font.font, n.view.items[i], true),
              SIZE{room, tab_row_height}, out);
    }
}

void check_tree(const PaintNode& n, std::vector<test::TextMisfit>& out) {
    if (is(n, u"Static")) check_static(n, out);
    if (is(n, u"Button")) check_button(n, out);
    if (is(n, u"SysTabControl32")) check_tabs(n, out);
    for (const PaintNode& child : n.children) check_tree(child, out);
}

}  // namespace
}  // namespace ui::detail

std::vector<ui::test::TextMisfit> ui::test::text_misfits(HWND window) {
    using namespace ui::detail;
    PaintNode tree;
    {
        Lock lock(ui_mutex());
        const Window* w = find(window);
        if (!w) return {};
        tree = capture_tree(*w);
    }
    std::vector<TextMisfit> out;
    check_tree(tree, out);
    return out;
}
