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

std::vector<std::byte> encode_image(DWORD cx, DWORD cy) {
    ByteWriter out;
    out.put<DWORD>(cx);
    out.put<DWORD>(cy);
    return std::move(out.bytes());
}

}  // namespace vxrc
