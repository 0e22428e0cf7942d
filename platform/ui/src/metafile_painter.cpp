// Draws an enhanced metafile's shapes with cairo: the records the pictures
// of the resources are made of (solid brushes and pens, rectangles, rounded
// rectangles, ellipses, polygons), scaled from the metafile's bounds to a
// box. Other records are passed over; a damaged metafile draws what came
// before the damage.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "painter.h"

namespace ui::detail {
namespace {

// Walks a metafile record by record and paints each shape as it comes, keeping a current brush and
// a current pen. Create records fill a table of tools by handle, and select records copy a tool
// from the table, or a stock one, into the current pair. Shape records map their corners into the
// target box, build a cairo path and hand it on to be filled, then outlined. Reads outside the
// data give zero, and a record with an impossible size ends the walk, leaving what was painted so
// far.
enum Record : DWORD {
    emr_header = 1, emr_eof = 14, emr_select_object = 37, emr_create_pen = 38,
    emr_create_brush_indirect = 39, emr_delete_object = 40, emr_ellipse = 42, emr_rectangle = 43,
    emr_round_rect = 44, emr_polygon16 = 86,
};
constexpr DWORD stock = 0x80000000;
constexpr DWORD white_brush = stock | 0, black_brush = stock | 4, null_brush = stock | 5;
constexpr DWORD white_pen = stock | 6, black_pen = stock | 7, null_pen = stock | 8;

// The pen flag decides which of the two current tools a select replaces; none marks a tool that
// paints nothing. The width is in metafile units and is scaled when drawn.
struct Tool {
    bool pen = false;
    bool none = true;
    DWORD colour = 0;  // 0x00BBGGRR
    double width = 1;
};

class Reader {
public:
    explicit Reader(const std::vector<BYTE>& bytes) : bytes_(bytes) {}
    // Subtracting only after the first test keeps the sum at + size from wrapping round with huge
    // values.
    bool has(std::size_t at, std::size_t size) const { return at <= bytes_.size() && size <= bytes_.size() - at; }
    template <class T>
    T get(std::size_t at) const {
        T value{};
        // The copy allows values at any alignment.
        if (has(at, sizeof value)) std::memcpy(&value, bytes_.data() + at, sizeof value);
        return value;
    }

private:
    const std::vector<BYTE>& bytes_;
};

Tool stock_tool(DWORD handle) {
    switch (handle) {
    case white_brush: return Tool{false, false, 0xFFFFFF, 1};
    case black_brush: return Tool{false, false, 0, 1};
    case white_pen: return Tool{true, false, 0xFFFFFF, 1};
    case black_pen: return Tool{true, false, 0, 1};
    case null_pen: return Tool{true, true, 0, 1};
    // An unknown stock handle has its pen flag off, so selecting it turns filling off and leaves
    // the pen alone.
    default: return Tool{false, true, 0, 1};  // null_brush and any other
    }
}

void use(cairo_t* cr, DWORD colour) {
    // Red is the lowest byte: 0x0000FF becomes 1, 0, 0.
    cairo_set_source_rgb(cr, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, ((colour >> 16) & 0xFF) / 255.0);
}

// Fills with the brush, then strokes with the pen, the path made.
void finish(cairo_t* cr, const Tool& brush, const Tool& pen, double scale) {
    if (!brush.none) {
        use(cr, brush.colour);
        cairo_fill_preserve(cr);
    }
    if (!pen.none) {
        use(cr, pen.colour);
        // Lines never get thinner than one unit: a pen of width 10 at scale 0.05 would come to 0.5
        // and is drawn at 1.
        cairo_set_line_width(cr, std::max(1.0, pen.width * scale));
        cairo_stroke_preserve(cr);
    }
    // Both paint calls keep the path, so it must be cleared here or the next shape would be added
    // to it.
    cairo_new_path(cr);
}

void rounded(cairo_t* cr, double l, double t, double r, double b, double rx, double ry) {
    // Radii stop at half the side, so opposite corners can meet but not overlap.
    rx = std::min(rx, (r - l) / 2), ry = std::min(ry, (b - t) / 2);
    cairo_save(cr);
    cairo_new_sub_path(cr);
    // Centre and starting angle of each corner, clockwise from the top right. Each arc covers a
    // quarter turn, and cairo joins one arc to the next with a straight side.
    const double corners[4][3] = {{r - rx, t + ry, -M_PI / 2}, {r - rx, b - ry, 0}, {l + rx, b - ry, M_PI / 2},
                                  {l + rx, t + ry, M_PI}};
    for (const auto& c : corners) {
        cairo_save(cr);
        cairo_translate(cr, c[0], c[1]);
        // Scaling a unit circle gives an elliptical corner. The floor of 0.01 avoids a zero scale,
        // which cairo treats as an error. The scale is undone before the outline is stroked, so it
        // doesn't distort the line's width.
        cairo_scale(cr, std::max(rx, 0.01), std::max(ry, 0.01));
        cairo_arc(cr, 0, 0, 1, c[2], c[2] + M_PI / 2);
        cairo_restore(cr);
    }
    cairo_close_path(cr);
    cairo_restore(cr);
}

}  // namespace

void draw_metafile(cairo_t* cr, const std::vector<BYTE>& bytes, const RECT& box) {
    const Reader in(bytes);
    if (in.get<DWORD>(0) != emr_header || !in.has(0, 88)) return;
    const LONG left = in.get<LONG>(8), top = in.get<LONG>(12);
    // The bounds include their last unit: 0 to 99 is 100 wide.
    const double from_w = in.get<LONG>(16) - left + 1.0, from_h = in.get<LONG>(20) - top + 1.0;
    if (from_w <= 0 || from_h <= 0) return;
    const double sx = (box.right - box.left) / from_w, sy = (box.bottom - box.top) / from_h;
    // With a box starting at 10 and a scale of 2, a point 50 units from the left bound lands at 10
    // + 50 * 2 = 110.
    const auto x = [&](LONG v) { return box.left + (v - left) * sx; };
    const auto y = [&](LONG v) { return box.top + (v - top) * sy; };
    std::map<DWORD, Tool> table;
    // Shapes drawn before any select get a white fill and a black outline.
    Tool brush = stock_tool(white_brush), pen = stock_tool(black_pen);
    cairo_save(cr);
    cairo_rectangle(cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
    cairo_clip(cr);
    // Starts after the header, whose own size is stored at offset 4.
    for (std::size_t at = in.get<DWORD>(4); in.has(at, 8);) {
        const DWORD type = in.get<DWORD>(at), size = in.get<DWORD>(at + 4);
        // A size below 8 can't hold the record's type and size, and a size of 0 would keep the
        // walk in the same place forever.
        if (size < 8 || size % 4 || !in.has(at, size) || type == emr_eof) break;
        const std::size_t p = at + 8;
        switch (type) {
        case emr_create_brush_indirect:
            if (size >= 24) table[in.get<DWORD>(p)] = Tool{false, in.get<DWORD>(p + 4) == 1, in.get<DWORD>(p + 8), 1};
            break;
        case emr_create_pen:
            if (size >= 28)
                table[in.get<DWORD>(p)] = Tool{true, in.get<DWORD>(p + 4) == 5, in.get<DWORD>(p + 16),
                                               static_cast<double>(in.get<LONG>(p + 8))};
            break;
        case emr_select_object: {
            const DWORD handle = in.get<DWORD>(p);
            Tool tool;
            if (handle & stock) {
                tool = stock_tool(handle);
            } else if (const auto found = table.find(handle); found != table.end()) {
                tool = found->second;
            } else {
                // Leaves the switch with the current tools unchanged when the handle isn't in the
                // table.
                break;
            }
            (tool.pen ? pen : brush) = tool;
            break;
        }
        // The current brush and pen are copies, so deleting a selected object doesn't affect later
        // shapes.
        case emr_delete_object: table.erase(in.get<DWORD>(p)); break;
        case emr_rectangle:
        case emr_ellipse:
        case emr_round_rect: {
            const double l = x(in.get<LONG>(p)), t = y(in.get<LONG>(p + 4));
            const double r = x(in.get<LONG>(p + 8)), b = y(in.get<LONG>(p + 12));
            if (type == emr_rectangle) cairo_rectangle(cr, l, t, r - l, b - t);
            // With radii of half the box the straight sides shrink to nothing and the four arcs
            // form the ellipse.
            if (type == emr_ellipse) rounded(cr, l, t, r, b, (r - l) / 2, (b - t) / 2);
            if (type == emr_round_rect && size >= 32)
                rounded(cr, l, t, r, b, in.get<LONG>(p + 16) * sx / 2, in.get<LONG>(p + 20) * sy / 2);
            finish(cr, brush, pen, std::min(sx, sy));
            break;
        }
        case emr_polygon16: {
            const DWORD points = in.get<DWORD>(p + 16);
            // The points must fit this record, not just the data: 3 points take 20 + 12 = 32 bytes
            // after the first 8, so the record must be at least 40 long.
            if (points < 2 || !in.has(p + 20, std::size_t{points} * 4) || 20 + std::size_t{points} * 4 > size - 8) break;
            for (DWORD i = 0; i < points; ++i) {
                const double px = x(in.get<SHORT>(p + 20 + 4 * i)), py = y(in.get<SHORT>(p + 22 + 4 * i));
                if (i == 0) cairo_move_to(cr, px, py);
                else cairo_line_to(cr, px, py);
            }
            cairo_close_path(cr);
            finish(cr, brush, pen, std::min(sx, sy));
            break;
        }
        default: break;
        }
        at += size;
    }
    // Reached after damage as well, so the caller gets its clip and drawing state back.
    cairo_restore(cr);
}

}  // namespace ui::detail
