#pragma once
// Byte-level edits of files for tests that need a damaged copy (a tampered
// module, a torn record) next to a good one, and whole files written in one go.

#include <filesystem>
#include <fstream>
#include <ios>
#include <string>

// Flips the low bit of the byte in the middle of the file.
inline void flip_middle_byte(const std::filesystem::path& file) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(0, std::ios::end);
    const auto middle = stream.tellg() / 2;
    stream.seekg(middle);
    char byte = 0;
    stream.read(&byte, 1);
    stream.seekp(middle);
    byte = static_cast<char>(byte ^ 0x01);
    stream.write(&byte, 1);
}

// Writes `text` as the whole file, making its folders first.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
