// The painter: a window tree copied under the lock, drawn in the classic
// three-dimensional look with cairo, texts laid out by pango in the faces
// the fonts name (mapped to the Liberation faces, whose metrics are those of
// the dialog faces the resources were laid out for). Drawing is
// deterministic: no hinting, grey antialiasing, fixed colours.

#include "painter.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "control_state.h"
#include "gdi_objects.h"
#include "win32/text.h"

namespace ui::detail {

namespace {

// Channels run from 0.0 to 1.0, the range cairo takes.
struct Rgb {
    double r, g, b;
};

// Dividing by 255.0 rather than 255 keeps the fraction: 128 becomes about 0.502, where an integer
// division would give 0.
constexpr Rgb rgb(int r, int g, int b) { return Rgb{r / 255.0, g / 255.0, b / 255.0}; }

constexpr Rgb face = rgb(212, 208, 200);
constexpr Rgb light = rgb(255, 255, 255);
constexpr Rgb shadow = rgb(128, 128, 128);
constexpr Rgb dark = rgb(64, 64, 64);
constexpr Rgb black = rgb(0, 0, 0);
constexpr Rgb white = rgb(255, 255, 255);
constexpr Rgb highlight = rgb(10, 36, 106);
constexpr Rgb caption_active = rgb(10, 36, 106);
constexpr Rgb caption_active_end = rgb(166, 202, 240);
constexpr Rgb caption_inactive = rgb(128, 128, 128);
constexpr Rgb caption_inactive_end = rgb(192, 192, 192);

// Shared by paint_rows and by the list view's first column, so labels start equally far in from
// the left in both.
constexpr int list_text_indent = 2;

LONG width(const RECT& r) { return r.right - r.left; }
LONG height(const RECT& r) { return r.bottom - r.top; }
// A negative `by` grows the rectangle, which text() uses for embossing. A rectangle narrower than
// twice `by` comes out inverted; fill, ring, focus_rect and text each test the size and draw
// nothing then.
RECT inset(RECT r, LONG by) { return RECT{r.left + by, r.top + by, r.right - by, r.bottom - by}; }
RECT at(LONG x, LONG y, LONG cx, LONG cy) { return RECT{x, y, x + cx, y + cy}; }

void set(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void fill(cairo_t* cr, const RECT& r, Rgb c) {
    // An inset can turn a small rectangle inside out, and cairo would still fill a rectangle of
    // negative width, on the wrong side of its corner. The test must come before the path is made.
    if (width(r) <= 0 || height(r) <= 0) return;
    set(cr, c);
    cairo_rectangle(cr, r.left, r.top, width(r), height(r));
    cairo_fill(cr);
}

// A one-pixel line along pixel centres, from (x0, y0) to (x1, y1) inclusive.
void line(cairo_t* cr, double x0, double y0, double x1, double y1, Rgb c) {
    set(cr, c);
    // The stroke is centred on its path, so a path on whole coordinates would smear half-strength
    // over two pixel rows. The added 0.5 puts it on one row exactly.
    cairo_set_line_width(cr, 1);
    // Equal y means horizontal, anything else is taken as vertical; slanted lines are not catered
    // for. From x 2 to 5 at y 3 the path runs from (2, 3.5) to (6, 3.5) and covers pixels 2, 3, 4
    // and 5. A single point takes this branch and gives one pixel, which paint_tabs relies on for
    // a tab's corner.
    if (y0 == y1) {
        cairo_move_to(cr, x0, y0 + 0.5);
        cairo_line_to(cr, x1 + 1, y1 + 0.5);
    } else {
        cairo_move_to(cr, x0 + 0.5, y0);
        cairo_line_to(cr, x1 + 0.5, y1 + 1);
    }
    cairo_stroke(cr);
}

// One ring of an edge: top and left in one colour, bottom and right in the other.
void ring(cairo_t* cr, const RECT& r, Rgb top_left, Rgb bottom_right) {
    // The top and left lines stop two short of the far edge, so a smaller rectangle would have
    // them running backwards.
    if (width(r) < 2 || height(r) < 2) return;
    // The bottom and right lines own the two shared corners. For a 10 by 10 box at 0, the top line
    // covers x 0 to 8 and the right line covers x 9 from y 0 to 9, so the top-right pixel has the
    // bottom-right colour.
    line(cr, r.left, r.top, r.right - 2, r.top, top_left);
    line(cr, r.left, r.top, r.left, r.bottom - 2, top_left);
    line(cr, r.left, r.bottom - 1, r.right - 1, r.bottom - 1, bottom_right);
    line(cr, r.right - 1, r.top, r.right - 1, r.bottom - 1, bottom_right);
}

// Light falls from the top left: bright edges there, dark ones opposite. Both edge styles take two
// pixels on each side and leave the inside alone, so callers fill the background themselves and
// inset their contents by 2.
void raised(cairo_t* cr, const RECT& r) {
    ring(cr, r, light, dark);
    ring(cr, inset(r, 1), face, shadow);
}

// The reverse of raised, with the dark colours at the top left so that the inside looks lower than
// its surroundings.
void sunken(cairo_t* cr, const RECT& r) {
    ring(cr, r, shadow, light);
    ring(cr, inset(r, 1), dark, face);
}

void frame_rect(cairo_t* cr, const RECT& r, Rgb c) { ring(cr, r, c, c); }

void focus_rect(cairo_t* cr, const RECT& r) {
    if (width(r) < 2 || height(r) < 2) return;
    // The dash pattern is part of cairo's state; without the save and restore, later strokes
    // within the same control would come out dotted too.
    cairo_save(cr);
    set(cr, black);
    cairo_set_line_width(cr, 1);
    // One length serves for both dash and gap, so pixels alternate on and off.
    const double dash[] = {1.0};
    cairo_set_dash(cr, dash, 1, 0);
    // Half a pixel in and one pixel smaller keeps the stroke inside the rectangle: for 0 to 10 the
    // path runs from 0.5 to 9.5 and marks pixels 0 and 9.
    cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// ---- Text.

std::u16string face_name(const LOGFONTW& font) {
    // The name sits in a fixed array that may be filled to its end without a terminator, so the
    // array's size goes along as the limit.
    return std::u16string(font.lfFaceName, win32::text_length(font.lfFaceName, LF_FACESIZE));
}

using Description = std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)>;

// Reduces the font to what drawing needs: fixed or proportional family, size, weight and slant.
// The requested face decides the family here, while the size and weight come from
// ui::font_metrics, the same source the controls take their text heights from.
Description describe_font(const LOGFONTW& font) {
    Description description(pango_font_description_new(), &pango_font_description_free);
    const std::u16string face = face_name(font);
    // The low two bits hold the pitch and the rest the family. A font may name a monospaced face
    // without setting the pitch, hence the check by name as well.
    bool fixed = (font.lfPitchAndFamily & 3) == FIXED_PITCH;
    for (std::u16string_view name : {u"Courier New", u"Courier", u"Lucida Console", u"Consolas"})
        fixed = fixed || win32::equals_ignore_case(face, name);
    // The resources measure their texts in the platform's dialog faces; the
    // Liberation faces share those widths, DejaVu (wider) only stands in for
    // characters they lack.
    pango_font_description_set_family(description.get(),
                                      fixed ? "Liberation Mono,DejaVu Sans Mono" : "Liberation Sans,DejaVu Sans");
    const TEXTMETRICW metrics = ui::font_metrics(font);
    // The em is the cell height without its internal leading: a cell of 13 with a leading of 2
    // gives 11 pixels, passed on as 11 * 1024 = 11264 Pango units. The floor of 1 below keeps a
    // degenerate font from asking for a size of zero or less.
    const LONG em = metrics.tmHeight - metrics.tmInternalLeading;
    pango_font_description_set_absolute_size(description.get(), std::max<LONG>(em, 1) * PANGO_SCALE);
    // Two weights are told apart: 600 and above is drawn bold, 500 is drawn normal.
    pango_font_description_set_weight(description.get(),
                                      metrics.tmWeight >= FW_SEMIBOLD ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    if (font.lfItalic) pango_font_description_set_style(description.get(), PANGO_STYLE_ITALIC);
    return description;
}

using Layout = std::unique_ptr<PangoLayout, decltype(&g_object_unref)>;

// One font map for the process; drawing and measuring are serialised
// (paint_mutex, which the painter holds while the geometry it asks for
// measures), as pango's font maps are not made to be shared between threads
// at once.
PangoFontMap* font_map() {
    // Created on first use and kept until the process ends, so fonts once loaded are reused by
    // later layouts.
    static PangoFontMap* map = pango_cairo_font_map_new();
    return map;
}

// It has to be recursive: paint_tree holds it while paint_button and paint_list_view call
// text_width, which locks it again in measure_text. A plain mutex would deadlock there.
std::recursive_mutex& paint_mutex() {
    // Allocated and not destroyed, so the mutex still exists if something paints while static
    // objects are being torn down at exit.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

// Drawing and measuring both build their layouts here, which is what makes their widths agree. The
// caller must hold paint_mutex, since the font map is shared.
Layout make_layout(cairo_t* cr, const LOGFONTW& font) {
    using Context = std::unique_ptr<PangoContext, decltype(&g_object_unref)>;
    const Context made(pango_font_map_create_context(font_map()), &g_object_unref);
    pango_cairo_update_context(cr, made.get());
    Layout layout(pango_layout_new(made.get()), &g_object_unref);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // With hinting of shapes and metrics off, advances are not rounded to whole pixels, so a
    // text's width follows from the outlines alone.
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    PangoContext* context = pango_layout_get_context(layout.get());
    pango_cairo_context_set_font_options(context, options);
    pango_cairo_context_set_resolution(context, 96);
    cairo_font_options_destroy(options);
    // The layout was made before the options and the resolution were set on its context; this
    // tells it to drop whatever it worked out from the earlier settings.
    pango_layout_context_changed(layout.get());
    const Description description = describe_font(font);
    pango_layout_set_font_description(layout.get(), description.get());
    if (font.lfUnderline) {
        PangoAttrList* attributes = pango_attr_list_new();
        // A new attribute spans the whole text by default. The list takes ownership of the
        // attribute and the layout takes its own reference to the list, so just the list is
        // released here.
        pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        pango_layout_set_attributes(layout.get(), attributes);
        pango_attr_list_unref(attributes);
    }
    return layout;
}

enum class Align { left, center, right };

// Callers name the fields that differ from these defaults; `{}` therefore means black text on one
// line, at the left and centred vertically, with "&" drawn as it stands.
struct TextStyle {
    Align align = Align::left;
    bool middle = true;     // centred vertically, else from the top
    bool wrap = false;      // broken into lines at the box's width
    bool mnemonic = false;  // "&x" underlines x, "&&" is "&"
    Rgb color = black;
};

// The text laid out (mnemonics taken out and underlined); `index_map` gets
// the byte offset of each UTF-16 unit when asked for.
void set_text(PangoLayout* layout, std::u16string_view text, bool mnemonic,
              std::vector<int>* index_map = nullptr) {
    std::u16string shown;
    int underlined = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An ampersand at the very end has nothing to mark and stays as text. "&Save && exit&" is
        // shown as "Save & exit&" with index 0 underlined. If several letters are marked, the last
        // one wins.
        if (mnemonic && text[i] == u'&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != u'&') underlined = static_cast<int>(shown.size());
        }
        shown += text[i];
    }
    std::string utf8;
    std::vector<int> offsets;
    // Converted character by character so that the byte position of each UTF-16 unit is known, as
    // pango counts in UTF-8 bytes while the callers count in UTF-16 units.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        offsets.push_back(static_cast<int>(utf8.size()));
        const bool pair = i + 1 < shown.size() && shown[i] >= 0xD800 && shown[i] < 0xDC00;
        utf8 += win32::utf16_to_utf8(std::u16string_view(shown).substr(i, pair ? 2 : 1));
        // The second unit of a pair gets the offset after the pair, so no offset falls inside a
        // character. For "a", an emoji and "b" the offsets are 0, 1, 5, 5 and, with the closing
        // entry, 6.
        if (pair) offsets.push_back(static_cast<int>(utf8.size())), ++i;
    }
    // The closing entry gives an index at the end of the text a position, and lets the underline
    // below read the entry after its own even for the last letter. It also means the map is not
    // empty for an empty text.
    offsets.push_back(static_cast<int>(utf8.size()));
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    if (underlined >= 0) {
        // The layout may already carry the underline of an underlined font. Its list belongs to
        // the layout, so the list is copied and added to; starting afresh would lose that
        // underline.
        PangoAttrList* attributes = pango_layout_get_attributes(layout);
        attributes = attributes ? pango_attr_list_copy(attributes) : pango_attr_list_new();
        PangoAttribute* underline = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
        underline->start_index = static_cast<guint>(offsets[static_cast<std::size_t>(underlined)]);
        underline->end_index = static_cast<guint>(offsets[static_cast<std::size_t>(underlined) + 1]);
        pango_attr_list_insert(attributes, underline);
        pango_layout_set_attributes(layout, attributes);
        pango_attr_list_unref(attributes);
    }
    if (index_map) *index_map = std::move(offsets);
}

// Positions the laid-out text in the box and returns its top-left corner.
std::pair<double, double> place(PangoLayout* layout, const RECT& box, const TextStyle& style) {
    // A width of -1 turns wrapping off. Otherwise the width must be in Pango units and at least
    // one pixel, as a negative one would mean no wrapping.
    pango_layout_set_width(layout, style.wrap ? std::max<LONG>(width(box), 1) * PANGO_SCALE : -1);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, style.align == Align::center  ? PANGO_ALIGN_CENTER
                                       : style.align == Align::right ? PANGO_ALIGN_RIGHT
                                                                     : PANGO_ALIGN_LEFT);
    int text_width = 0, text_height = 0;
    pango_layout_get_pixel_size(layout, &text_width, &text_height);
    double x = box.left;
    // Without a layout width pango has no box to align a single line in, so the shift is worked
    // out here. Wrapped text has a width and pango aligns its lines itself; shifting it too would
    // move it twice.
    if (!style.wrap) {
        if (style.align == Align::center) x += std::floor((width(box) - text_width) / 2.0);
        if (style.align == Align::right) x += width(box) - text_width;
    }
    // Floor keeps the start on a whole pixel, and rounds upwards on the page when the text is too
    // tall: a 16-pixel text in a box of 21 starts 2 down, in a box of 13 it starts 2 above the box
    // and is clipped.
    const double y = style.middle ? box.top + std::floor((height(box) - text_height) / 2.0) : box.top;
    return {x, y};
}

void draw_layout(cairo_t* cr, PangoLayout* layout, const RECT& clip, std::pair<double, double> origin, Rgb c) {
    // The clip adds to the one paint_node has set and must end with this text, or later drawing in
    // the same control would be cut to its box.
    cairo_save(cr);
    cairo_rectangle(cr, clip.left, clip.top, width(clip), height(clip));
    cairo_clip(cr);
    set(cr, c);
    cairo_move_to(cr, origin.first, origin.second);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

// Draws the text in the box; a disabled control's text is embossed.
void text(cairo_t* cr, const LOGFONTW& font, std::u16string_view value, const RECT& box,
          TextStyle style, bool disabled = false) {
    if (value.empty() || width(box) <= 0 || height(box) <= 0) return;
    const Layout layout = make_layout(cr, font);
    set_text(layout.get(), value, style.mnemonic);
    const auto origin = place(layout.get(), box, style);
    if (disabled) {
        // The light copy goes first, one pixel right and down, so that the grey text lies over it.
        // Its clip is a pixel larger on each side, or the copy's last row and column could be cut
        // off.
        draw_layout(cr, layout.get(), inset(box, -1), {origin.first + 1, origin.second + 1}, light);
        draw_layout(cr, layout.get(), box, origin, shadow);
        return;
    }
    draw_layout(cr, layout.get(), box, origin, style.color);
}

}  // namespace

// Returns whole pixels. A negative wrap_width measures the text on its own line breaks; zero or
// more wraps it, with zero treated as one pixel.
SIZE measure_text(const LOGFONTW& font, std::u16string_view value, bool mnemonic, LONG wrap_width) {
    std::lock_guard lock(paint_mutex());
    // Laid out on a surface as a window's image is, so a measure is what
    // the painter draws.
    static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(surface);
    const Layout layout = make_layout(cr, font);
    set_text(layout.get(), value, mnemonic);
    if (wrap_width >= 0) {
        pango_layout_set_width(layout.get(), std::max<LONG>(wrap_width, 1) * PANGO_SCALE);
        // Breaks come between words, so a single word wider than wrap_width stays whole and the
        // returned width can exceed the limit.
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
    }
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout.get(), &w, &h);
    cairo_destroy(cr);
    return SIZE{w, h};
}

namespace {

int text_width(const LOGFONTW& font, std::u16string_view value, bool mnemonic) {
    return measure_text(font, value, mnemonic).cx;
}

// ---- Shapes.

void arrow(cairo_t* cr, const RECT& box, bool down, bool enabled) {
    const double cx = box.left + width(box) / 2.0, cy = box.top + height(box) / 2.0;
    set(cr, enabled ? black : shadow);
    // The sign of dy flips the triangle about the centre: pointing down, the base lies 2 above it
    // and the tip 2 below; pointing up, the reverse.
    const double dy = down ? 2 : -2;
    cairo_move_to(cr, cx - 4, cy - dy);
    cairo_line_to(cr, cx + 4, cy - dy);
    cairo_line_to(cr, cx, cy + dy);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void check_mark(cairo_t* cr, const RECT& box, Rgb c) {
    set(cr, c);
    cairo_set_line_width(cr, 2);
    // The offsets count from the box's top-left corner and do not scale, so the tick fits boxes of
    // check_side and would sit off-centre in larger ones.
    cairo_move_to(cr, box.left + 3, box.top + 6.5);
    cairo_line_to(cr, box.left + 5.5, box.top + 9);
    cairo_line_to(cr, box.left + 10, box.top + 3.5);
    cairo_stroke(cr);
}

void check_box(cairo_t* cr, const RECT& box, UINT state, bool enabled) {
    // The two-pixel edge comes after the fill, which leaves that margin free. The indeterminate
    // state shows as a grey tick on the face colour, enabled or not.
    fill(cr, inset(box, 2), enabled && state != BST_INDETERMINATE ? white : face);
    sunken(cr, box);
    if (state == BST_CHECKED) check_mark(cr, box, enabled ? black : shadow);
    if (state == BST_INDETERMINATE) check_mark(cr, box, shadow);
}

void radio(cairo_t* cr, const RECT& box, bool checked, bool enabled) {
    const double cx = box.left + 6.5, cy = box.top + 6.5;
    cairo_set_line_width(cr, 1);
    cairo_arc(cr, cx, cy, 5.5, 0, 2 * M_PI);
    set(cr, enabled ? white : face);
    // The path is preserved so that the outline that follows runs along the very circle just
    // filled.
    cairo_fill_preserve(cr);
    set(cr, shadow);
    cairo_stroke(cr);
    // Angles grow clockwise on the page because y points down, so this arc goes from the lower
    // left over the top to the upper right and shades the inside of the circle's upper-left half.
    cairo_arc(cr, cx, cy, 4.5, M_PI * 0.75, M_PI * 1.75);
    set(cr, dark);
    cairo_stroke(cr);
    if (!checked) return;
    cairo_arc(cr, cx, cy, 2, 0, 2 * M_PI);
    set(cr, enabled ? black : shadow);
    cairo_fill(cr);
}

// An image whose resource carries its size only: a tile of the size with a
// mark in it.
void image_tile(cairo_t* cr, const RECT& box) {
    fill(cr, box, rgb(90, 120, 180));
    frame_rect(cr, box, dark);
    const double cx = box.left + width(box) / 2.0, cy = box.top + height(box) / 2.0;
    // A quarter of the shorter side keeps the mark inside narrow tiles: 32 by 16 gives a radius of
    // 4.
    const double radius = std::min(width(box), height(box)) / 4.0;
    cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
    set(cr, white);
    cairo_fill(cr);
}

// ---- Controls.

bool disabled(const PaintNode& n) { return (n.style & WS_DISABLED) != 0; }
// The rectangle is already in the coordinates of the drawn tree, since capture takes the same base
// off each node. The painters must not add a parent's origin to it.
RECT local(const PaintNode& n) { return n.rect; }
bool is(const PaintNode& n, std::u16string_view name) { return win32::equals_ignore_case(n.class_name, name); }

// Group boxes and push buttons are drawn and left early; the remaining types fall through to a box
// with a label, round for the radio types and square for the others.
void paint_button(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    const LOGFONTW& font = n.font.font;
    const DWORD type = n.style & BS_TYPEMASK;
    const bool enabled = !disabled(n);
    if (type == BS_GROUPBOX) {
        const TEXTMETRICW m = ui::font_metrics(font);
        // The frame starts half a text height down, so its top line runs level with the middle of
        // the label: with a height of 13 it lies 6 pixels down.
        const RECT box{r.left, r.top + m.tmHeight / 2, r.right, r.bottom};
        // Two frames one pixel apart, grey and then white over it, make an etched groove.
        frame_rect(cr, RECT{box.left, box.top, box.right - 1, box.bottom - 1}, shadow);
        frame_rect(cr, RECT{box.left + 1, box.top + 1, box.right, box.bottom}, light);
        if (!n.text.empty()) {
            const int w = text_width(font, n.text, true);
            // The label's patch of background interrupts the frame's top line. It is 4 wider than
            // the centred text, leaving a gap of 2 on each side, and must be filled after the
            // frame and before the text.
            const RECT label = at(r.left + 8, r.top, w + 4, m.tmHeight);
            fill(cr, label, face);
            text(cr, font, n.text, label, {.align = Align::center, .mnemonic = true}, !enabled);
        }
        return;
    }
    if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) {
        fill(cr, r, face);
        RECT edge = r;
        if (type == BS_DEFPUSHBUTTON || n.focused) {
            // The black ring takes the outermost pixel, and the raised edge moves one pixel in so
            // that the two do not cover each other.
            frame_rect(cr, r, black);
            edge = inset(r, 1);
        }
        raised(cr, edge);
        text(cr, font, n.text, inset(r, 3), {.align = Align::center, .mnemonic = true}, !enabled);
        if (n.focused) focus_rect(cr, inset(r, 4));
        return;
    }
    const bool round = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
    const LONG mid = r.top + (height(r) - check_side) / 2;
    const RECT box = at(r.left, mid, check_side, check_side);
    if (round)
        radio(cr, box, n.check == BST_CHECKED, enabled);
    else
        check_box(cr, box, n.check, enabled);
    const RECT label{r.left + check_side + 4, r.top, r.right, r.bottom};
    text(cr, font, n.text, label, {.wrap = (n.style & BS_MULTILINE) != 0, .mnemonic = true}, !enabled);
    if (n.focused && !n.text.empty()) {
        const int w = text_width(font, n.text, true);
        const TEXTMETRICW m = ui::font_metrics(font);
        const LONG top = r.top + (height(r) - m.tmHeight) / 2;
        // The width is capped at the label's, so that the dotted frame of a long text stays inside
        // the control and its right side is not clipped away.
        focus_rect(cr, at(label.left - 1, top - 1, std::min<LONG>(w + 3, width(label)), m.tmHeight + 2));
    }
}

void paint_static(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    const DWORD type = n.style & SS_TYPEMASK;
    if (type == SS_ICON || type == SS_BITMAP || type == SS_ENHMETAFILE) {
        // A metafile fills the control; an icon or bitmap keeps its size.
        RECT tile = r;
        // Without an image there is no size to draw at, so an icon or bitmap control stays blank.
        // The size is otherwise the image's own, placed at the top left or, with SS_CENTERIMAGE,
        // in the middle.
        if (type != SS_ENHMETAFILE) {
            if (!n.view.image) return;
            tile = at(r.left, r.top, n.view.image_cx, n.view.image_cy);
            if (n.style & SS_CENTERIMAGE)
                tile = at(r.left + (width(r) - n.view.image_cx) / 2, r.top + (height(r) - n.view.image_cy) / 2,
                          n.view.image_cx, n.view.image_cy);
        }
        if (!n.view.picture.empty())
            draw_metafile(cr, n.view.picture, tile);
        else
            image_tile(cr, tile);
        return;
    }
    if (type == SS_ETCHEDHORZ) {
        line(cr, r.left, r.top, r.right - 1, r.top, shadow);
        line(cr, r.left, r.top + 1, r.right - 1, r.top + 1, light);
        return;
    }
    if (type == SS_BLACKFRAME) {
        frame_rect(cr, r, black);
        return;
    }
    RECT box = r;
    if (n.style & SS_SUNKEN) {
        ring(cr, r, shadow, light);
        box = inset(r, 1);
    }
    // Types that are neither centred nor right-aligned and were not handled above are drawn as
    // left-aligned text. For text, SS_CENTERIMAGE means centred vertically.
    const Align align = type == SS_CENTER ? Align::center : type == SS_RIGHT ? Align::right : Align::left;
    text(cr, n.font.font, n.text, box,
         {.align = align, .middle = (n.style & SS_CENTERIMAGE) != 0, .wrap = true, .mnemonic = true},
         disabled(n));
}

void paint_edit(cairo_t* cr, const PaintNode& n) {
    RECT r = local(n);
    const bool plain = (n.style & ES_READONLY) || disabled(n);
    fill(cr, r, plain ? face : white);
    if ((n.style & WS_BORDER) || (n.ex_style & WS_EX_CLIENTEDGE)) {
        sunken(cr, r);
        r = inset(r, 2);
    }
    const RECT box{r.left + 1, r.top, r.right - 1, r.bottom};
    const bool multiline = (n.style & ES_MULTILINE) != 0;
    const Align align = (n.style & 3) == ES_CENTER ? Align::center : (n.style & 3) == ES_RIGHT ? Align::right : Align::left;
    const TextStyle style{.align = align, .middle = !multiline, .wrap = multiline};
    const Layout layout = make_layout(cr, n.font.font);
    std::vector<int> offsets;
    // With mnemonics off the shown text equals the stored one, so the UTF-16 positions of caret
    // and selection index `offsets` directly.
    set_text(layout.get(), n.text, false, &offsets);
    const auto origin = place(layout.get(), box, style);
    draw_layout(cr, layout.get(), box, origin, disabled(n) ? shadow : black);
    if (!n.focused) return;
    const auto offset_of = [&](std::size_t index) {
        // Positions past the end are drawn at the end. The subtraction cannot wrap, as set_text
        // stores at least the closing entry.
        return offsets[std::min(index, offsets.size() - 1)];
    };
    // The anchor lies after the caret when the selection was made backwards, so the two are put in
    // order first.
    const std::size_t start = std::min(n.view.anchor, n.view.caret), end = std::max(n.view.anchor, n.view.caret);
    if (start != end) {
        // The selection per line it covers: highlighted, its text in white.
        PangoRectangle a, b;
        pango_layout_index_to_pos(layout.get(), offset_of(start), &a);
        pango_layout_index_to_pos(layout.get(), offset_of(end), &b);
        const double top = origin.second + a.y / double(PANGO_SCALE);
        const double bottom = origin.second + (b.y + b.height) / double(PANGO_SCALE);
        const double left = origin.first + a.x / double(PANGO_SCALE);
        const double right = origin.first + b.x / double(PANGO_SCALE);
        cairo_save(cr);
        cairo_rectangle(cr, box.left, box.top, width(box), height(box));
        cairo_clip(cr);
        // With both ends on one line the band runs from one to the other. Across lines it spans
        // the box's whole width, from the top of the first line to the bottom of the last.
        if (a.y == b.y)
            cairo_rectangle(cr, std::round(left), top, std::round(right) - std::round(left), bottom - top);
        else
            cairo_rectangle(cr, box.left, top, width(box), bottom - top);
        // Clipping to the band, within the box's clip, lets the whole text be drawn again in white
        // at the same origin: just the selected part changes, and its letters stay exactly where
        // they were.
        cairo_clip(cr);
        set(cr, highlight);
        cairo_paint(cr);
        set(cr, white);
        cairo_move_to(cr, origin.first, origin.second);
        pango_cairo_show_layout(cr, layout.get());
        cairo_restore(cr);
    }
    // A focused read-only edit shows its selection but has no caret.
    if (n.style & ES_READONLY) return;
    PangoRectangle caret;
    pango_layout_index_to_pos(layout.get(), offset_of(n.view.caret), &caret);
    const double x = std::round(origin.first + caret.x / double(PANGO_SCALE));
    const double y = origin.second + caret.y / double(PANGO_SCALE);
    // The caret is drawn outside any clip to the text box, so one beyond the box has to be skipped
    // or it would land on the edge.
    if (x < box.left || x >= box.right) return;
    set(cr, black);
    cairo_rectangle(cr, x, std::round(y), 1, caret.height / PANGO_SCALE);
    cairo_fill(cr);
}

// Rows of texts from the top of the box, the selected one highlighted.
void paint_rows(cairo_t* cr, const PaintNode& n, const RECT& box, const std::vector<std::u16string>& rows,
                int selected) {
    const int row = row_height(n.font.font);
    cairo_save(cr);
    cairo_rectangle(cr, box.left, box.top, width(box), height(box));
    cairo_clip(cr);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RECT line_box = at(box.left, box.top + static_cast<LONG>(i) * row, width(box), row);
        // Rows follow one another downwards, so once one starts below the box the rest do too. A
        // row partly inside is still drawn and clipped.
        if (line_box.top >= box.bottom) break;
        // A `selected` of -1 matches no row, so nothing is highlighted.
        const bool chosen = static_cast<int>(i) == selected;
        if (chosen) fill(cr, line_box, highlight);
        text(cr, n.font.font, rows[i], RECT{line_box.left + list_text_indent, line_box.top, line_box.right, line_box.bottom},
             {.color = chosen ? white : black}, disabled(n));
        if (chosen && n.focused) focus_rect(cr, line_box);
    }
    cairo_restore(cr);
}

void paint_list_box(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    fill(cr, r, white);
    sunken(cr, r);
    paint_rows(cr, n, inset(r, 2), n.view.items, n.view.selected);
}

void paint_combo_box(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    fill(cr, r, disabled(n) ? face : white);
    sunken(cr, r);
    const RECT inner = inset(r, 2);
    // The button is as wide as the inside is high, up to 16 pixels: an inner height of 12 gives
    // 12, one of 20 gives 16.
    const LONG button = std::min<LONG>(height(inner), 16);
    const RECT drop{inner.right - button, inner.top, inner.right, inner.bottom};
    fill(cr, drop, face);
    raised(cr, drop);
    arrow(cr, drop, true, !disabled(n));
    if (n.view.editable) return;  // the edit child shows the text
    const RECT field{inner.left + 1, inner.top + 1, drop.left - 1, inner.bottom - 1};
    // The sign is tested before the cast, as a negative selection would turn into a huge index.
    // Without a valid selection the field stays empty, though focus still highlights it.
    const bool valid = n.view.selected >= 0 && static_cast<std::size_t>(n.view.selected) < n.view.items.size();
    if (n.focused) fill(cr, field, highlight);
    if (valid)
        text(cr, n.font.font, n.view.items[static_cast<std::size_t>(n.view.selected)],
             RECT{field.left + 1, field.top, field.right, field.bottom}, {.color = n.focused ? white : black},
             disabled(n));
    if (n.focused) focus_rect(cr, field);
}

// A combo box's dropped list, a top-level window of its own: the items from
// the first shown, the marked one highlighted.
void paint_drop_list(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    fill(cr, r, white);
    frame_rect(cr, r, black);
    paint_rows(cr, n, inset(r, 1), n.view.items, n.view.selected);
}

void paint_list_view(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    fill(cr, r, white);
    sunken(cr, r);
    const RECT box = inset(r, 2);
    const LOGFONTW& font = n.font.font;
    cairo_save(cr);
    cairo_rectangle(cr, box.left, box.top, width(box), height(box));
    cairo_clip(cr);
    const bool report = (n.style & LVS_TYPEMASK) == LVS_REPORT;
    std::vector<int> widths;
    if (report)
        for (const auto& column : n.view.columns) widths.push_back(column.width);
    // Views other than the report, and reports without columns, are drawn as one column across the
    // whole box. The loops below can then rely on at least one width.
    if (widths.empty()) widths.push_back(width(box));
    const int header = header_height(font, n.style);
    if (report && header > 0) {
        LONG x = box.left;
        for (std::size_t c = 0; c < n.view.columns.size(); ++c) {
            const RECT cell = at(x, box.top, widths[c], header);
            fill(cr, cell, face);
            raised(cr, cell);
            text(cr, font, n.view.columns[c].text, RECT{cell.left + 6, cell.top, cell.right - 4, cell.bottom}, {});
            x += widths[c];
        }
        // The header carries on to the right edge past the last column. The piece is drawn 2
        // pixels too wide so that its right-hand edge falls outside the clip and the strip seems
        // to run on.
        if (x < box.right) {
            fill(cr, RECT{x, box.top, box.right, box.top + header}, face);
            raised(cr, RECT{x, box.top, box.right + 2, box.top + header});
        }
    }
    const int row = row_height(font);
    for (std::size_t i = 0; i < n.view.rows.size(); ++i) {
        const auto& item = n.view.rows[i];
        const LONG top = box.top + header + static_cast<LONG>(i) * row;
        if (top >= box.bottom) break;
        LONG x = box.left;
        // The first label's start moves right past whatever precedes it: a check box takes
        // check_side plus 6 instead of the plain indent, and a 16-pixel image adds 18.
        LONG label_left = x + list_text_indent;
        if (n.view.check_boxes) {
            check_box(cr, at(x + 2, top + (row - check_side) / 2, check_side, check_side),
                      item.checked ? BST_CHECKED : BST_UNCHECKED, !disabled(n));
            label_left = x + check_side + 6;
        }
        if (n.view.images) {
            const RECT image = at(label_left, top + (row - 16) / 2, 16, 16);
            if (!item.picture.empty())
                draw_metafile(cr, item.picture, image);
            else
                image_tile(cr, image);
            label_left += 18;
        }
        // Texts beyond the last column have no width to go by and are left out.
        for (std::size_t c = 0; c < item.texts.size() && c < widths.size(); ++c) {
            const LONG left = c == 0 ? label_left : x + 6;
            const RECT cell{left, top, x + widths[c] - 2, top + row};
            // The selection marks the first column alone, and there just the text's width, capped
            // at the cell's right edge.
            const bool chosen = c == 0 && item.selected;
            if (chosen) {
                const int w = text_width(font, item.texts[c], false);
                fill(cr, RECT{cell.left - 1, cell.top, std::min<LONG>(cell.left + w + 2, cell.right), cell.bottom},
                     highlight);
            }
            // The low two bits of a column's format hold its alignment, 1 for right and 2 for
            // centre. The size test comes first because a view can have no columns.
            const Align align = n.view.columns.size() > c && (n.view.columns[c].format & 3) == 1 ? Align::right
                                : n.view.columns.size() > c && (n.view.columns[c].format & 3) == 2 ? Align::center
                                                                                                  : Align::left;
            text(cr, font, item.texts[c], cell, {.align = align, .color = chosen ? white : black}, disabled(n));
            x += widths[c];
        }
    }
    cairo_restore(cr);
}

void paint_progress(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    fill(cr, r, face);
    ring(cr, r, shadow, light);
    const RECT inner = inset(r, 2);
    // Worked out in 64 bits: a range from -2,000,000,000 to 2,000,000,000 spans 4,000,000,000,
    // more than 32 signed bits hold. An empty or reversed range ends here, before the division by
    // the span.
    const long long span = static_cast<long long>(n.view.high) - n.view.low;
    if (span <= 0 || width(inner) <= 0) return;
    const long long done = std::clamp<long long>(static_cast<long long>(n.view.position) - n.view.low, 0, span);
    // With a range of 0 to 100, position 37 and 200 pixels inside, 37 * 200 / 100 fills 74.
    // Multiplying before dividing keeps the fraction from being lost.
    const LONG filled = static_cast<LONG>(done * width(inner) / span);
    const LONG block = std::max<LONG>(height(inner) * 2 / 3, 2);
    // Blocks stand 2 pixels apart and the last is cut at the filled length. At an inner height of
    // 12 a block is 8 wide, so 74 pixels hold seven whole blocks and one of 4 pixels, from 70 to
    // 74.
    for (LONG x = inner.left; x < inner.left + filled; x += block + 2)
        fill(cr, RECT{x, inner.top, std::min(x + block, inner.left + filled), inner.bottom}, highlight);
}

void paint_up_down(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    // The lower half starts where the upper ends and takes the odd pixel: 15 splits into 7 and 8.
    const RECT up{r.left, r.top, r.right, r.top + height(r) / 2};
    const RECT down{r.left, up.bottom, r.right, r.bottom};
    for (const RECT& half : {up, down}) {
        fill(cr, half, face);
        raised(cr, half);
    }
    arrow(cr, up, false, !disabled(n));
    arrow(cr, down, true, !disabled(n));
}

void paint_tabs(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    // The body is drawn before the tabs, so that a tab reaching down to it covers its top edge
    // there.
    const RECT body{r.left, r.top + tab_row_height - 1, r.right, r.bottom};
    fill(cr, body, face);
    raised(cr, body);
    const std::vector<RECT> tabs = tab_rects(n.font.font, n.view.items);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const bool current = static_cast<int>(i) == n.view.selected;
        RECT tab = tabs[i];
        // tab_rects is given no position, just the font and the texts, so the control's origin is
        // added here.
        tab.left += r.left;
        tab.right += r.left;
        tab.top += r.top;
        tab.bottom += r.top;
        // The selected tab stands out by 2 pixels to the left, top and right, and reaches one
        // pixel further down.
        if (current) tab = RECT{tab.left - 2, tab.top - 2, tab.right + 2, tab.bottom + 1};
        fill(cr, tab, face);
        line(cr, tab.left, tab.top + 2, tab.left, tab.bottom - 1, light);
        line(cr, tab.left + 2, tab.top, tab.right - 3, tab.top, light);
        // A single pixel set diagonally between the left and the top line bevels the corner.
        line(cr, tab.left + 1, tab.top + 1, tab.left + 1, tab.top + 1, light);
        line(cr, tab.right - 2, tab.top + 1, tab.right - 2, tab.bottom - 1, dark);
        line(cr, tab.right - 3, tab.top + 1, tab.right - 3, tab.bottom - 1, shadow);
        text(cr, n.font.font, n.view.items[i], tab, {.align = Align::center, .mnemonic = true}, disabled(n));
        if (current && n.focused) focus_rect(cr, inset(tab, 3));
    }
}

void paint_frame(cairo_t* cr, const PaintNode& n) {
    const RECT r = local(n);
    fill(cr, r, face);
    const Frame frame = frame_of(n.style);
    // Borders of 3 and 1 pixels have a look of their own; any other width leaves the plain
    // background.
    if (frame.border == 3) raised(cr, r);
    if (frame.border == 1) frame_rect(cr, r, dark);
    if (!frame.caption) return;
    const RECT bar = at(r.left + frame.border, r.top + frame.border, width(r) - 2 * frame.border, caption_height - 1);
    // The gradient is tied to the bar's own ends, so the full change of colour shows at any window
    // width.
    cairo_pattern_t* gradient = cairo_pattern_create_linear(bar.left, 0, bar.right, 0);
    const Rgb from = n.active ? caption_active : caption_inactive;
    const Rgb to = n.active ? caption_active_end : caption_inactive_end;
    cairo_pattern_add_color_stop_rgb(gradient, 0, from.r, from.g, from.b);
    cairo_pattern_add_color_stop_rgb(gradient, 1, to.r, to.g, to.b);
    cairo_set_source(cr, gradient);
    cairo_rectangle(cr, bar.left, bar.top, width(bar), height(bar));
    cairo_fill(cr);
    // The context holds its own reference to its source, so the pattern can be released here.
    cairo_pattern_destroy(gradient);
    LOGFONTW bold = n.font.font;
    bold.lfWeight = FW_BOLD;
    RECT title{bar.left + 4, bar.top, bar.right - 4, bar.bottom};
    if (n.style & WS_SYSMENU) {
        const RECT close = at(bar.right - 18, bar.top + 2, 16, 14);
        fill(cr, close, face);
        raised(cr, close);
        set(cr, black);
        cairo_set_line_width(cr, 1.5);
        cairo_move_to(cr, close.left + 4.5, close.top + 3.5);
        cairo_line_to(cr, close.right - 5.5, close.bottom - 4.5);
        cairo_move_to(cr, close.right - 5.5, close.top + 3.5);
        cairo_line_to(cr, close.left + 4.5, close.bottom - 4.5);
        cairo_stroke(cr);
        // The title ends 2 pixels before the close button, so a long one is clipped there instead
        // of running under it.
        title.right = close.left - 2;
    }
    // Mnemonics stay off, so an "&" in a window title is shown as it is.
    text(cr, bold, n.text, title, {.color = white});
}

// Draws a window and then its children over it. `top` holds for the root alone: it gets a frame,
// or the drop list's look for a ComboLBox, while children are told apart by class name. A class
// not listed draws nothing itself, but its children are still painted.
void paint_node(cairo_t* cr, const PaintNode& n, bool top) {
    cairo_save(cr);
    cairo_rectangle(cr, n.rect.left, n.rect.top, width(n.rect), height(n.rect));
    cairo_clip(cr);
    if (top && is(n, u"ComboLBox"))
        paint_drop_list(cr, n);
    else if (top)
        paint_frame(cr, n);
    else if (is(n, u"Button"))
        paint_button(cr, n);
    else if (is(n, u"Static"))
        paint_static(cr, n);
    else if (is(n, u"Edit"))
        paint_edit(cr, n);
    else if (is(n, u"ListBox"))
        paint_list_box(cr, n);
    else if (is(n, u"ComboBox"))
        paint_combo_box(cr, n);
    else if (is(n, u"SysListView32"))
        paint_list_view(cr, n);
    else if (is(n, u"msctls_progress32"))
        paint_progress(cr, n);
    else if (is(n, u"msctls_updown32"))
        paint_up_down(cr, n);
    else if (is(n, u"SysTabControl32"))
        paint_tabs(cr, n);
    else if (is(n, u"#32770"))
        fill(cr, n.rect, face);
    // The window's own clip has to end before the client area's begins. Clips from the callers
    // further up remain, so a child is cut to the client areas of all its ancestors.
    cairo_restore(cr);
    cairo_save(cr);
    cairo_rectangle(cr, n.client.left, n.client.top, width(n.client), height(n.client));
    cairo_clip(cr);
    // Children are drawn in their stored order, so where two overlap the later one lies on top.
    for (const PaintNode& child : n.children) paint_node(cr, child, false);
    cairo_restore(cr);
}

// Copies a window and its visible descendants into nodes whose coordinates are relative to `base`.
// The caller must keep the window tree from changing meanwhile, as write_window_png does by
// holding ui_mutex.
PaintNode capture(const Window& w, POINT base, HWND focus, bool active) {
    PaintNode node;
    node.handle = w.handle;
    node.class_name = w.window_class->name;
    node.style = w.style;
    node.ex_style = w.ex_style;
    const POINT origin = screen_origin(w);
    node.rect = at(origin.x - base.x, origin.y - base.y, width(w.rect), height(w.rect));
    const POINT client = client_origin(w);
    const RECT area = client_rect(w);
    node.client = at(client.x - base.x, client.y - base.y, width(area), height(area));
    // A control can show something other than its window text, so it is asked first; plain windows
    // use their own text.
    node.text = w.control ? w.control->shown_text(w) : w.text;
    node.check = w.check;
    node.font.font = font_for(w);
    node.focused = w.handle == focus;
    node.active = active;
    if (w.control) w.control->view(w, node.view);
    // A hidden child is left out with its whole subtree, as is a handle that find does not
    // resolve. Children are passed `active` as false, which does no harm because the caption that
    // reads it is drawn for the top window alone.
    for (HWND child : w.children)
        if (const Window* c = find(child); c && (c->style & WS_VISIBLE))
            node.children.push_back(capture(*c, base, focus, false));
    return node;
}

}  // namespace

PaintNode capture_tree(const Window& top) {
    // Focus and activation belong to the queue of the window's thread. Without a queue the focus
    // is null and the caption is drawn inactive.
    const auto queue = queue_of(top.thread);
    const HWND focus = queue ? queue->focus : nullptr;
    const bool active = queue && queue->active == top.handle;
    return capture(top, screen_origin(top), focus, active);
}

void paint_tree(cairo_t* cr, const PaintNode& top) {
    // Held for the whole tree, so that no other thread measures or draws with the shared font map
    // halfway through.
    std::lock_guard lock(paint_mutex());
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    paint_node(cr, top, true);
    cairo_restore(cr);
}

// Returns an empty string on success, otherwise the path and cairo's description of the error.
std::string write_png(const PaintNode& top, const std::string& path) {
    // An image needs at least one pixel each way, so an empty window gives a 1 by 1 picture.
    const int w = std::max<int>(width(top.rect), 1), h = std::max<int>(height(top.rect), 1);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    // Moves the window's corner to the image's corner, for trees whose root does not start at 0,
    // 0.
    cairo_translate(cr, -top.rect.left, -top.rect.top);
    paint_tree(cr, top);
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    return status == CAIRO_STATUS_SUCCESS ? std::string() : path + ": " + cairo_status_to_string(status);
}

}  // namespace ui::detail

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps its configuration and caches for the life of the process
// by design; what it holds at exit is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

std::string ui::test::write_window_png(HWND window, const std::string& path) {
    using namespace ui::detail;
    PaintNode tree;
    {
        // The lock covers the lookup and the copying alone. Drawing and writing the file work on
        // the copy after it is released, so the windows are not held up by them.
        Lock lock(ui_mutex());
        const Window* w = find(window);
        if (!w) return "no such window";
        tree = capture_tree(*w);
    }
    return write_png(tree, path);
}
