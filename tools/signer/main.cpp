// vxsign: the developer tool that makes the module signing key, signs
// module files, checks signatures and writes the key header the client
// library is built with. Run without arguments for its usage.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "module_signer.h"
#include "public_key_header.h"
#include "signing_key.h"

#ifndef VX_DEFAULT_PUBLIC_KEY_HEADER
// Turns command-line arguments into calls on the signing code. main splits everything after the
// command into option pairs and plain arguments, and each command then decides which of them it
// accepts, so an unknown option ends in the usage text before any file is touched. Errors come
// back as strings and go through fail to stderr. The exit status is 0 for success, 1 for a failed
// operation and 2 for wrong usage. A build may define this path to give verify its key header when
// --pub is absent.
#define VX_DEFAULT_PUBLIC_KEY_HEADER ""
#endif

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Returns the exit status, so that a command can leave with "return usage()"; fail works the same
// way.
int usage() {
    std::fputs(
        "usage: vxsign genkey <key>\n"
        "       vxsign sign [--type 1|2] [--range offset:length ...] --key <key> <file>\n"
        "       vxsign verify [--pub <key header or PEM key>] <file>\n"
        "       vxsign export-public <key> [--out <header>]\n",
        stderr);
    return kUsage;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "vxsign: %s\n", message.c_str());
    return kFailed;
}

// Base 0 accepts decimal, hexadecimal and octal: 0x200 is 512 and 010 is 8. A minus in front is
// refused because strtoull would turn -1 into the largest value. errno catches overflow, and the
// check on end catches trailing text such as 12k.
bool parse_number(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
}

// Splits at the first colon: 0x100:32 means offset 256, length 32. A second colon ends up in the
// length and fails there. Whether the range lies inside the file is checked only when signing.
bool parse_range(const std::string& text, VXLX_signed_range& range) {
    const std::size_t colon = text.find(':');
    return colon != std::string::npos && parse_number(text.substr(0, colon), range.offset) &&
           parse_number(text.substr(colon + 1), range.length);
}

// Options as "--name value" pairs and plain arguments, in order.
struct Arguments {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> plain;
};

// Starts at 2, behind the program name and the command. An option takes the next argument as its
// value whatever it looks like, so there are no options without a value, and one at the very end
// makes the split fail.
bool split(int argc, char** argv, Arguments& out) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            out.plain.push_back(arg);
        } else if (i + 1 < argc) {
            out.options.emplace_back(arg, argv[++i]);
        } else {
            return false;
        }
    }
    return true;
}

int genkey(const Arguments& args) {
    if (args.plain.size() != 1 || !args.options.empty()) return usage();
    const auto key = SigningKey::generate();
    if (!key) return fail("cannot generate a DSA key");
    std::string error;
    if (!key->save(args.plain[0], error)) return fail(error);
    std::printf("vxsign: new signing key in %s (mode 0600)\n", args.plain[0].c_str());
    return 0;
}

int sign(const Arguments& args) {
    SignOptions options;
    std::string key_file;
    // A repeated --key or --type replaces the earlier one, while each --range adds to the list.
    // The values are parsed inside the conditions, so a malformed one falls through to usage just
    // like an unknown name.
    for (const auto& [name, value] : args.options) {
        std::uint64_t type = 0;
        VXLX_signed_range range;
        if (name == "--key") key_file = value;
        else if (name == "--type" && parse_number(value, type) && (type == 1 || type == 2))
            options.type = static_cast<std::uint16_t>(type);
        else if (name == "--range" && parse_range(value, range)) options.ranges.push_back(range);
        else return usage();
    }
    if (key_file.empty() || args.plain.size() != 1) return usage();
    std::string error;
    const auto key = SigningKey::load(key_file, error);
    if (!key) return fail(error);
    // Whether the ranges suit the type is decided in here, so --type 1 together with --range exits
    // with 1 and not with the usage status.
    if (!sign_module_file(args.plain[0], *key, options, error)) return fail(error);
    std::printf("%s: signed (type %u)\n", args.plain[0].c_str(), options.type);
    return 0;
}

std::optional<PublicKeyBytes> load_public(const std::string& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The content decides, not the file name: a PEM marker anywhere in the text sends the path to
    // the PEM loader, and anything else must parse as a key header.
    if (text.str().find("-----BEGIN") != std::string::npos) return load_public_key_pem(file, error);
    auto key = parse_public_key_header(text.str());
    if (!key) error = file + ": neither a PEM key nor a key header written by vxsign";
    return key;
}

int verify(const Arguments& args) {
    std::string pub = VX_DEFAULT_PUBLIC_KEY_HEADER;
    for (const auto& [name, value] : args.options) {
        if (name != "--pub") return usage();
        pub = value;
    }
    if (pub.empty() || args.plain.size() != 1) return usage();
    std::string error;
    const auto key = load_public(pub, error);
    if (!key) return fail(error);
    VXLX_signature_trailer trailer;
    if (!verify_module_file(args.plain[0], key->view(), trailer, error)) {
        // A mismatch is the result of the check and goes to stdout like a success; only a key that
        // cannot be loaded is reported through fail.
        std::printf("%s: signature FAILED: %s\n", args.plain[0].c_str(), error.c_str());
        return kFailed;
    }
    std::printf("%s: signature OK (type %u)\n", args.plain[0].c_str(), trailer.type);
    return 0;
}

// Writes beside the target and renames, so a build never compiles a half
// written header.
bool write_file(const std::string& path, const std::string& text, std::string& error) {
    // Lies in the target's own directory, so the rename stays within one file system and can
    // replace the old header in one step.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing here brings a full disk to light, as the stream's destructor would drop the
        // error. The block then closes the file before it is renamed.
        if (!out.flush()) {
            error = temporary + ": cannot write";
            return false;
        }
    }
    std::error_code code;
    std::filesystem::rename(temporary, path, code);
    if (code) error = path + ": " + code.message();
    return !code;
}

int export_public(const Arguments& args) {
    std::string out;
    for (const auto& [name, value] : args.options) {
        if (name != "--out") return usage();
        out = value;
    }
    if (args.plain.size() != 1) return usage();
    std::string error;
    // The argument must be a signing key, not just a public one, because the header also carries a
    // self-test pair made with it.
    const auto key = SigningKey::load(args.plain[0], error);
    if (!key) return fail(error);
    const auto pair = make_self_test_pair(*key);
    if (!pair) return fail("cannot sign the self-test digest");
    const std::string header = render_public_key_header(key->public_key(), *pair);
    // Without --out only the header text goes to stdout, so the output can be redirected into a
    // file.
    if (out.empty()) return std::fputs(header.c_str(), stdout) >= 0 ? 0 : kFailed;
    return write_file(out, header, error) ? 0 : fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    // argc is tested first, so argv[1] exists by the time the command is read.
    if (argc < 2 || !split(argc, argv, args)) return usage();
    const std::string command = argv[1];
    if (command == "genkey") return genkey(args);
    if (command == "sign") return sign(args);
    if (command == "verify") return verify(args);
    if (command == "export-public") return export_public(args);
    return usage();
}
