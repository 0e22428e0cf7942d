#pragma once
// Compares window images: a PNG the painter wrote against a golden one, pixel
// by pixel with a tolerance per colour channel, so a font's anti-aliasing
// differing slightly between machines does not fail a test while a moved,
// missing or recoloured element does. Golden images live in the repository;
// with VX_UPDATE_GOLDENS=1 in the environment a check writes the golden
// instead of comparing (platform/ui/README.md).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uitest {

// An image as 0x00RRGGBB pixels, row by row.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The PNG's pixels; an empty image and `error` set when it cannot be read.
Image read_png(const std::string& path, std::string* error = nullptr);
bool write_png(const Image& image, const std::string& path);

struct ImageMatch {
    std::string problem;  // empty: the images match
    std::size_t differing = 0;  // pixels beyond the tolerance
};

// Same size, and at most `allowed` pixels of which a channel differs by more
// than `tolerance`.
ImageMatch compare_images(const Image& actual, const Image& expected, int tolerance = 64,
                          std::size_t allowed = 0);

// Compares the PNG at `actual` with the golden `name`.png in `golden_dir`
// (or, with VX_UPDATE_GOLDENS=1, copies it there); a mismatch leaves the
// image beside the test log and names both files. Empty when it matches.
std::string check_golden(const std::string& actual, const std::string& golden_dir,
                         const std::string& name);

}  // namespace uitest
