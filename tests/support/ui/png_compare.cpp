// Reading, writing and comparing window images through cairo's PNG codec.

#include "png_compare.h"

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace uitest {

namespace {

// Reads and writes window images as PNG files and checks a drawn image against a stored one.
// check_golden loads both files with read_png and passes them to compare_images, which counts the
// pixels whose channel_gap, the largest difference among the three colour channels, exceeds the
// tolerance. Failures travel as text, an empty string meaning success; write_png reports by its
// bool alone.
int channel_gap(std::uint32_t a, std::uint32_t b) {
    int gap = 0;
    for (int shift : {0, 8, 16})
        gap = std::max(gap, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return gap;
}

}  // namespace

Image read_png(const std::string& path, std::string* error) {
    Image image;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        if (error) *error = path + ": " + cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        // Still the default 0 by 0 image; a caller that passes no error string can tell a failure
        // by that.
        return image;
    }
    cairo_surface_flush(surface);
    image.width = cairo_image_surface_get_width(surface);
    image.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        // The stride counts bytes and may exceed width * 4, so each row's start is computed from
        // it.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        // The top byte is cleared to keep the 0x00RRGGBB form.
        for (int x = 0; x < image.width; ++x) image.pixels.push_back(row[x] & 0xFFFFFF);
    }
    cairo_surface_destroy(surface);
    return image;
}

bool write_png(const Image& image, const std::string& path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
    const int stride = cairo_image_surface_get_stride(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < image.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < image.width; ++x) row[x] = image.at(x, y);
    }
    // cairo has to be told of pixels written directly to its memory before it uses the surface
    // again.
    cairo_surface_mark_dirty(surface);
    const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}

// With tolerance 64, 0x000000 against 0x400000 has a gap of 64 and passes, while 0x410000 has 65
// and counts as one differing pixel. Images of different size are refused before any pixel is
// read, since at() does no range check.
ImageMatch compare_images(const Image& actual, const Image& expected, int tolerance, std::size_t allowed) {
    ImageMatch match;
    if (actual.width != expected.width || actual.height != expected.height) {
        match.problem = "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
                        ", expected " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
        return match;
    }
    int first_x = -1, first_y = -1;
    for (int y = 0; y < actual.height; ++y)
        for (int x = 0; x < actual.width; ++x)
            if (channel_gap(actual.at(x, y), expected.at(x, y)) > tolerance) {
                // The count is zero just once, so the position kept is the topmost, leftmost
                // difference.
                if (!match.differing++) first_x = x, first_y = y;
            }
    if (match.differing > allowed)
        match.problem = std::to_string(match.differing) + " pixels differ, the first at (" +
                        std::to_string(first_x) + ", " + std::to_string(first_y) + ")";
    return match;
}

std::string check_golden(const std::string& actual, const std::string& golden_dir, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path golden = fs::path(golden_dir) / (name + ".png");
    if (const char* update = std::getenv("VX_UPDATE_GOLDENS"); update && std::string(update) == "1") {
        // With an error code the copy reports failure as text here instead of throwing.
        std::error_code error;
        fs::copy_file(actual, golden, fs::copy_options::overwrite_existing, error);
        return error ? golden.string() + ": " + error.message() : std::string();
    }
    std::string error;
    const Image expected = read_png(golden.string(), &error);
    if (!error.empty()) return error + " (VX_UPDATE_GOLDENS=1 writes it)";
    // The string is still empty here, and read_png writes it only on failure.
    const Image image = read_png(actual, &error);
    if (!error.empty()) return error;
    const ImageMatch match = compare_images(image, expected);
    if (match.problem.empty()) return {};
    return name + ": " + match.problem + "; drawn: " + fs::absolute(actual).string() +
           ", golden: " + golden.string();
}

}  // namespace uitest
