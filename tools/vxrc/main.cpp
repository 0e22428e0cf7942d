// vxrc: compiles a resource source into a resource blob, and optionally the
// C++ file that embeds the blob in a module and a dependency file naming the
// files the source reads (cmake: vx_add_resources, vx_add_language_file).
//
//   vxrc <source> <blob> [<embedding .cpp or ""> [<depfile>]]
//
// Exit 0 on success; 1 with "<file>:<line>: <what>" on standard error.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "blob_writer.h"

namespace {

bool write_file(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

// Make's rule syntax: spaces in names are escaped.
std::string make_escaped(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#') out += '\\';
        out += c;
    }
    return out;
}

int compile(int argc, char** argv) {
    const std::filesystem::path source = argv[1];
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::cerr << source.string() << ": cannot read\n";
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::filesystem::path> inputs;
    const std::vector<std::byte> blob = vxrc::write_blob(vxrc::parse_source(text, source, &inputs));
    const std::filesystem::path blob_path = std::filesystem::absolute(argv[2]);
    const std::string_view blob_bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
    if (!write_file(blob_path, blob_bytes)) {
        std::cerr << blob_path.string() << ": cannot write\n";
        return 1;
    }
    if (argc > 3 && *argv[3] && !write_file(argv[3], vxrc::embedding_source(blob_path.string(), blob))) {
        std::cerr << argv[3] << ": cannot write\n";
        return 1;
    }
    if (argc > 4) {
        // The source itself is named too: a rule without inputs reads to
        // ninja as a missing dependency file, and the blob would be made
        // again on every build.
        std::string rule = make_escaped(blob_path.string()) + ": " +
                           make_escaped(std::filesystem::absolute(source).string());
        for (const auto& input : inputs) rule += " " + make_escaped(std::filesystem::absolute(input).string());
        if (!write_file(argv[4], rule + "\n")) {
            std::cerr << argv[4] << ": cannot write\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::cerr << "usage: vxrc <source> <blob> [<embedding .cpp or \"\"> [<depfile>]]\n";
        return 1;
    }
    try {
        return compile(argc, argv);
    } catch (const vxrc::SourceError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
