// Encoding the items of a resource blob.

#include "item_encoders.h"

#include <algorithm>
#include <cstring>

namespace vxrc {

void ByteWriter::put_units(std::u16string_view text) {
    for (char16_t unit : text) put<WORD>(unit);
}

void ByteWriter::put_counted(std::u16string_view text) {
    put<WORD>(static_cast<WORD>(text.size()));
    put_units(text);
}

void ByteWriter::align(std::size_t to) {
    while (out_.size() % to) out_.push_back(std::byte{0});
}

std::vector<std::byte> encode_string_bundle(const std::map<WORD, std::u16string>& strings,
                                            WORD bundle) {
    ByteWriter out;
    for (unsigned i = 0; i < 16; ++i) {
        const auto it = strings.find(static_cast<WORD>(bundle * 16 + i));
        out.put_counted(it == strings.end() ? std::u16string_view() : std::u16string_view(it->second));
    }
    return std::move(out.bytes());
}

std::vector<std::byte> encode_dialog(const ui::DialogTemplate& dialog) {
    ByteWriter out;
    out.put<DWORD>(dialog.style);
    out.put<DWORD>(dialog.ex_style);
    for (SHORT value : {dialog.x, dialog.y, dialog.cx, dialog.cy}) out.put<SHORT>(value);
    out.put<WORD>(dialog.point_size);
    out.put<WORD>(static_cast<WORD>(dialog.controls.size()));
    out.put_counted(dialog.caption);
    out.put_counted(dialog.font_face);
    for (const ui::DialogControl& c : dialog.controls) {
        out.put<WORD>(c.id);
        out.put<WORD>(0);
        out.put<DWORD>(c.style);
        out.put<DWORD>(c.ex_style);
        for (SHORT value : {c.x, c.y, c.cx, c.cy}) out.put<SHORT>(value);
        out.put_counted(c.class_name);
        out.put_counted(c.text);
    }
    return std::move(out.bytes());
}

namespace {

// One node of the version block: wLength, wValueLength, wType, the key and
// its terminator, padding to 4, the value, then the children each padded to 4.
struct VersionNode {
    std::u16string key;
    WORD type = 1;  // 1 text, 0 binary
    WORD value_length = 0;  // units for text, bytes for binary
    std::vector<std::byte> value;
    std::vector<VersionNode> children;
};

void write_node(ByteWriter& out, const VersionNode& node) {
    const std::size_t start = out.size();
    out.put<WORD>(0);
    out.put<WORD>(node.value_length);
    out.put<WORD>(node.type);
    out.put_units(node.key);
    out.put<WORD>(0);
    out.align(4);
    out.bytes().insert(out.bytes().end(), node.value.begin(), node.value.end());
    for (const VersionNode& child : node.children) {
        out.align(4);
        write_node(out, child);
    }
    const WORD length = static_cast<WORD>(out.size() - start);
    std::memcpy(out.bytes().data() + start, &length, sizeof length);
}

}  // namespace

std::vector<std::byte> encode_version(const VersionInfo& version) {
    ByteWriter fixed;
    for (DWORD field : {DWORD{0xFEEF04BD}, DWORD{0x00010000}, version.file_ms, version.file_ls,
                        version.product_ms, version.product_ls, DWORD{0x3F}, DWORD{0},
                        DWORD{0x00040004}, DWORD{0}, DWORD{0}, DWORD{0}, DWORD{0}})
        fixed.put<DWORD>(field);
    VersionNode root{u"VS_VERSION_INFO", 0, static_cast<WORD>(fixed.size()), fixed.bytes(), {}};

    VersionNode strings{u"StringFileInfo", 1, 0, {}, {}};
    for (const VersionInfo::Value& value : version.values) {
        auto table = std::find_if(strings.children.begin(), strings.children.end(),
                                  [&](const VersionNode& n) { return n.key == value.block; });
        if (table == strings.children.end())
            table = strings.children.insert(strings.children.end(), VersionNode{value.block, 1, 0, {}, {}});
        ByteWriter text;
        text.put_units(value.text);
        text.put<WORD>(0);
        table->children.push_back(VersionNode{value.name, 1,
                                              static_cast<WORD>(value.text.size() + 1),
                                              std::move(text.bytes()), {}});
    }
    if (!strings.children.empty()) root.children.push_back(std::move(strings));

    if (!version.translations.empty()) {
        ByteWriter pairs;
        for (const auto& [language, code_page] : version.translations) {
            pairs.put<WORD>(language);
            pairs.put<WORD>(code_page);
        }
        VersionNode var{u"Translation", 0, static_cast<WORD>(pairs.size()), pairs.bytes(), {}};
        root.children.push_back(VersionNode{u"VarFileInfo", 1, 0, {}, {std::move(var)}});
    }
    ByteWriter out;
    write_node(out, root);
    return std::move(out.bytes());
}

std::vector<std::byte> encode_image(DWORD cx, DWORD cy, const std::vector<std::byte>& picture) {
    ByteWriter out;
    out.put<DWORD>(cx);
    out.put<DWORD>(cy);
    out.bytes().insert(out.bytes().end(), picture.begin(), picture.end());
    return std::move(out.bytes());
}

namespace {

// The metafile records a picture is made of (their published numbers).
enum Record : DWORD {
    emr_header = 1, emr_eof = 14, emr_select_object = 37, emr_create_pen = 38,
    emr_create_brush_indirect = 39, emr_delete_object = 40, emr_ellipse = 42, emr_rectangle = 43,
    emr_round_rect = 44, emr_polygon16 = 86,
};
constexpr DWORD null_brush = 0x80000005, null_pen = 0x80000008;  // stock objects
constexpr DWORD brush_slot = 1, pen_slot = 2;

void begin(ByteWriter& out, Record type, DWORD size) {
    out.put<DWORD>(type);
    out.put<DWORD>(size);
}

void put_box(ByteWriter& out, const std::vector<LONG>& v) {
    for (int i = 0; i < 4; ++i) out.put<LONG>(v[static_cast<std::size_t>(i)]);
}

// Replaces the object in `slot` by a new one (none: the stock null one).
void choose(ByteWriter& out, const PictureStep& step, bool& made) {
    const bool brush = step.kind == PictureStep::brush;
    const DWORD slot = brush ? brush_slot : pen_slot;
    begin(out, emr_select_object, 12);
    out.put<DWORD>(brush ? null_brush : null_pen);
    if (made) {
        begin(out, emr_delete_object, 12);
        out.put<DWORD>(slot);
    }
    made = step.values[0] >= 0;
    if (!made) return;
    if (brush) {
        begin(out, emr_create_brush_indirect, 24);
        out.put<DWORD>(slot);
        out.put<DWORD>(0);  // BS_SOLID
        out.put<DWORD>(static_cast<DWORD>(step.values[0]));
        out.put<DWORD>(0);
    } else {
        begin(out, emr_create_pen, 28);
        out.put<DWORD>(slot);
        out.put<DWORD>(0);  // PS_SOLID
        out.put<LONG>(step.values[1]);
        out.put<LONG>(0);
        out.put<DWORD>(static_cast<DWORD>(step.values[0]));
    }
    begin(out, emr_select_object, 12);
    out.put<DWORD>(slot);
}

void shape(ByteWriter& out, const PictureStep& step) {
    const std::vector<LONG>& v = step.values;
    switch (step.kind) {
    case PictureStep::rectangle: begin(out, emr_rectangle, 24); put_box(out, v); break;
    case PictureStep::ellipse: begin(out, emr_ellipse, 24); put_box(out, v); break;
    case PictureStep::round_rectangle:
        begin(out, emr_round_rect, 32);
        put_box(out, v);
        out.put<LONG>(v[4]);
        out.put<LONG>(v[5]);
        break;
    case PictureStep::polygon: {
        const std::size_t points = v.size() / 2;
        LONG left = v[0], top = v[1], right = v[0], bottom = v[1];
        for (std::size_t i = 0; i < points; ++i) {
            left = std::min(left, v[2 * i]), right = std::max(right, v[2 * i]);
            top = std::min(top, v[2 * i + 1]), bottom = std::max(bottom, v[2 * i + 1]);
        }
        const DWORD size = static_cast<DWORD>(28 + (4 * points + 3) / 4 * 4);
        begin(out, emr_polygon16, size);
        put_box(out, {left, top, right, bottom});
        out.put<DWORD>(static_cast<DWORD>(points));
        for (LONG value : v) out.put<SHORT>(static_cast<SHORT>(value));
        out.align(4);
        break;
    }
    default: break;
    }
}

}  // namespace

std::vector<std::byte> encode_picture(LONG cx, LONG cy, const std::vector<PictureStep>& steps) {
    ByteWriter body;
    DWORD records = 2;  // the header and the end
    bool brush_made = false, pen_made = false;
    for (const PictureStep& step : steps) {
        const std::size_t before = body.size();
        if (step.kind == PictureStep::brush) choose(body, step, brush_made);
        else if (step.kind == PictureStep::pen) choose(body, step, pen_made);
        else shape(body, step);
        for (std::size_t at = before; at < body.size();) {
            DWORD size;
            std::memcpy(&size, body.bytes().data() + at + 4, sizeof size);
            at += size;
            ++records;
        }
    }
    constexpr DWORD header_size = 88, eof_size = 20;
    ByteWriter out;
    begin(out, emr_header, header_size);
    put_box(out, {0, 0, cx - 1, cy - 1});                      // bounds, pixels
    put_box(out, {0, 0, cx * 2540 / 96, cy * 2540 / 96});      // frame, 0.01 mm at 96 dpi
    out.put<DWORD>(0x464D4520);                                // " EMF"
    out.put<DWORD>(0x10000);
    out.put<DWORD>(static_cast<DWORD>(header_size + body.size() + eof_size));
    out.put<DWORD>(records);
    out.put<WORD>(3);  // handles: the table's 0, a brush and a pen
    out.put<WORD>(0);
    out.put<DWORD>(0);  // no description
    out.put<DWORD>(0);
    out.put<DWORD>(0);  // no palette
    out.put<LONG>(1920), out.put<LONG>(1080);  // the reference device, pixels
    out.put<LONG>(508), out.put<LONG>(286);    // and millimetres (96 dpi)
    out.bytes().insert(out.bytes().end(), body.bytes().begin(), body.bytes().end());
    begin(out, emr_eof, eof_size);
    out.put<DWORD>(0);
    out.put<DWORD>(16);
    out.put<DWORD>(eof_size);
    return std::move(out.bytes());
}

}  // namespace vxrc
