// vxpreboot: leaves a hook record where the pre-boot hook would, for manual
// runs of the simulated machine. The key is read from a file or stdin
// ("-"), never from the command line, and never printed.
//
//   vxpreboot --version 5.00 --alg N --key-file PATH|- [--key-length N]
//             [--value1 N] [--value2 N] [--byte N] [--flags-word N] [--flags-byte N]
//             (--registry registry.db | --low-memory FILE --kb K)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/preboot_store.h"
#include "machine/private_file.h"
#include "machine/preboot_writer.h"
#include "vxlx/secure.h"
#include "win32/errors.h"

namespace {

using machine::preboot::HookValues;

// Turns command-line options into HookValues, builds one record from them and leaves it in a
// registry file or a low-memory file. The parse functions report bad input as false, main turns
// that into a message and exit code 1, and nothing is written before all values have been parsed.
// parse_number takes the base from the prefix, so 16, 0x10 and 020 are the same number, and it
// refuses trailing characters.
bool parse_number(const std::string& text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 0);
    return !text.empty() && *end == 0 && out <= max;
}

// The bytes are taken raw up to the end of input, so a final newline in the file or on stdin
// becomes part of the key. An empty source is accepted and gives an empty key.
bool read_key(const std::string& source, std::vector<std::uint8_t>& key) {
    if (source == "-") {
        key.assign(std::istreambuf_iterator<char>(std::cin), {});
        return true;
    }
    std::ifstream in(source, std::ios::binary);
    if (!in) return false;
    key.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

int fail(const char* what) {
    std::fprintf(stderr, "vxpreboot: %s\n", what);
    return 1;
}

// The part after the dot is read as hexadecimal: "4.10" gives minor 0x10, which is 16. A text
// without a dot, or with nothing after it, is refused.
bool parse_version(const std::string& text, HookValues& v) {
    unsigned long major = 0, minor = 0;
    auto dot = text.find('.');
    if (dot == std::string::npos) return false;
    if (!parse_number(text.substr(0, dot), 255, major)) return false;
    if (!parse_number("0x" + text.substr(dot + 1), 255, minor)) return false;
    v.major = static_cast<std::uint8_t>(major);
    v.minor = static_cast<std::uint8_t>(minor);
    return true;
}

int write_low_memory(const std::string& file, unsigned long kb, const std::vector<std::uint8_t>& r) {
    // The window starts as zeros and takes over what the file already holds, so only the record's
    // range changes. A missing or short file leaves zeros in the rest.
    std::vector<std::byte> low(64 * 1024);
    {
        std::ifstream in(file, std::ios::binary);
        if (in) in.read(reinterpret_cast<char*>(low.data()), std::streamsize(low.size()));
    }
    if (!machine::preboot::write_low_memory_form(low, kb, r)) return fail("record does not fit at that KB");
    // The hand-over record is the kernel host's alone.
    const bool written = machine::write_private_file(file, low);
    // The buffer holds the record with its key, so it is wiped whether or not the write worked;
    // the outcome is kept in `written` until then.
    vxlx::secure_zero(low.data(), low.size());
    return written ? 0 : fail("cannot write the low-memory file");
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    // An option given twice keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    // argc also counts the program name, so complete pairs make it odd.
    if (argc % 2 == 0) return fail("options come in pairs");

    HookValues v;
    if (!parse_version(args.count("--version") ? args["--version"] : "5.00", v))
        return fail("bad --version");
    unsigned long n = 0;
    if (!args.count("--alg") || !parse_number(args["--alg"], 255, n)) return fail("bad --alg");
    v.algorithm_id = static_cast<std::uint8_t>(n);
    if (!args.count("--key-file") || !read_key(args["--key-file"], v.key))
        return fail("cannot read the key");
    // The default length is the number of bytes read, capped to what the field can hold;
    // --key-length replaces it without changing the key bytes.
    v.key_length = static_cast<std::uint8_t>(std::min<std::size_t>(v.key.size(), 255));
    if (args.count("--key-length")) {
        if (!parse_number(args["--key-length"], 255, n)) return fail("bad --key-length");
        v.key_length = static_cast<std::uint8_t>(n);
    }
    // Each row sets exactly one of the three pointers, and its maximum matches that field's width,
    // so the casts below lose nothing. An option that is not given keeps the HookValues default.
    struct { const char* name; unsigned long max; std::uint32_t* to32; std::uint8_t* to8; std::uint16_t* to16; } fields[] = {
        {"--value1", 0xFFFFFFFF, &v.value1, nullptr, nullptr},
        {"--value2", 0xFFFFFFFF, &v.value2, nullptr, nullptr},
        {"--byte", 255, nullptr, &v.byte_value, nullptr},
        {"--flags-word", 0xFFFF, nullptr, nullptr, &v.boot_flags_word},
        {"--flags-byte", 255, nullptr, &v.boot_flags_byte, nullptr},
    };
    for (auto& f : fields) {
        if (!args.count(f.name)) continue;
        if (!parse_number(args[f.name], f.max, n)) return fail("bad numeric option");
        if (f.to32) *f.to32 = static_cast<std::uint32_t>(n);
        if (f.to8) *f.to8 = static_cast<std::uint8_t>(n);
        if (f.to16) *f.to16 = static_cast<std::uint16_t>(n);
    }

    auto record = machine::preboot::build_record(v);
    // The record now has its own copy of the key, so this one is wiped before the first return
    // that follows.
    vxlx::secure_zero(v.key.data(), v.key.size());
    if (record.empty()) return fail("no layout for that version");

    // Failures from here on are kept in rc instead of returned, so that the record is wiped on the
    // way out.
    int rc = 0;
    // When both targets are given, the registry file wins and the low-memory file is not touched.
    if (args.count("--registry")) {
        std::unique_ptr<win32::RegistryStore> store;
        if (win32::RegistryStore::open(args["--registry"], store) != ERROR_SUCCESS)
            rc = fail("cannot open the registry file");
        else if (machine::preboot::write_int13data_record(*store, record) != ERROR_SUCCESS)
            rc = fail("no Int13Data marker blocks to write into");
    } else if (args.count("--low-memory") && args.count("--kb") && parse_number(args["--kb"], 63, n)) {
        // The bound of 63 keeps the start inside the 64 KB window; whether the record fits behind
        // it is checked in the call.
        rc = write_low_memory(args["--low-memory"], n, record);
    } else {
        rc = fail("give --registry FILE or --low-memory FILE --kb K");
    }
    vxlx::secure_zero(record.data(), record.size());
    return rc;
}
