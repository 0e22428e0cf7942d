#pragma once
// Whole files written and read through the platform's file calls, as a
// process of the simulated machine reaches drive letters and VXFS paths (the
// kernel's FAT driver answers them once the route is installed).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Creates or replaces the file with exactly `bytes`; false (with the last
// error left set) when it cannot be created or written whole.
bool write_platform_file(const std::u16string& path, std::span<const std::uint8_t> bytes);
// The file's whole content; empty when it cannot be opened or read.
std::vector<std::uint8_t> read_platform_file(const std::u16string& path);
// The file's size; 0 when it cannot be opened.
std::uint64_t platform_file_size(const std::u16string& path);
