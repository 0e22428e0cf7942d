#pragma once
// The byte layouts of the items the blob carries (platform/ui/README.md):
// string bundles, dialog templates, version blocks, image sizes and the
// pictures drawn in a source, as enhanced metafiles.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "ui/dialogs.h"

namespace vxrc {

// Appends little-endian fields and counted UTF-16 strings.
class ByteWriter {
public:
    template <class T>
    void put(T value) {
        const auto* bytes = reinterpret_cast<const std::byte*>(&value);
        out_.insert(out_.end(), bytes, bytes + sizeof value);
    }
    void put_units(std::u16string_view text);  // the units alone
    void put_counted(std::u16string_view text);  // u16 count, then the units
    void align(std::size_t to);
    std::size_t size() const { return out_.size(); }
    std::vector<std::byte>& bytes() { return out_; }

private:
    std::vector<std::byte> out_;
};

// The 16 strings of bundle `bundle` (ids bundle*16 .. bundle*16+15), each a
// u16 length and its units; a missing string has length 0.
std::vector<std::byte> encode_string_bundle(const std::map<WORD, std::u16string>& strings,
                                            WORD bundle);

std::vector<std::byte> encode_dialog(const ui::DialogTemplate& dialog);

struct VersionInfo {
    DWORD file_ms = 0, file_ls = 0;
    DWORD product_ms = 0, product_ls = 0;
    std::vector<std::pair<WORD, WORD>> translations;  // language, code page
    struct Value {
        std::u16string block;  // "040904B0"
        std::u16string name;
        std::u16string text;
    };
    std::vector<Value> values;
};
// The platform's version block (VS_VERSIONINFO and its children).
std::vector<std::byte> encode_version(const VersionInfo& version);

// An image's size, then the metafile of its picture when it has one.
std::vector<std::byte> encode_image(DWORD cx, DWORD cy, const std::vector<std::byte>& picture = {});

// One shape of a picture, in the picture's pixels (boxes are left, top,
// right, bottom, the right and bottom edges outside) in the brush and pen
// last chosen.
struct PictureStep {
    enum Kind { brush, pen, rectangle, round_rectangle, ellipse, polygon } kind;
    std::vector<LONG> values;  // a colour 0x00BBGGRR or -1 for none (and a pen's width); the points
};
// An enhanced metafile of `cx` x `cy` pixels drawing the steps.
std::vector<std::byte> encode_picture(LONG cx, LONG cy, const std::vector<PictureStep>& steps);

}  // namespace vxrc
