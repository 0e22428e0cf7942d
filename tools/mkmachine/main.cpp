// vxmkmachine: makes the demo machine and checks its files. See tools/README.md.

#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "activation_document.h"
#include "machine/machine.h"
#include "mkmachine.h"

namespace {

// Returns the exit code so that callers can write `return usage()`: 2 for a wrong command line,
// against 1 for a command that failed.
int usage() {
    std::cerr << "usage: vxmkmachine create DIR [--c-size MiB]\n"
                 "       vxmkmachine verify DIR [--encrypted]\n"
                 "       vxmkmachine make-activate [--machine DIR] --user NAME --sid SID [--domain D]\n"
                 "                   --password-stdin --out FILE\n";
    return 2;
}

// One line of standard input, without its line end.
vxlx::SecureBytes read_password_line() {
    // The room reserved equals the loop's limit, so the buffer is not reallocated while the
    // password is typed into it. Reading single bytes takes nothing beyond the line end from the
    // input. "pw\r\n" gives "pw"; end of input gives what came so far, perhaps nothing.
    vxlx::SecureBytes line;
    line.reserve(4096);
    char c;
    while (line.size() < 4096 && ::read(0, &c, 1) == 1 && c != '\n') line.push_back(std::uint8_t(c));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Options start at argv[2], after the command's name.
int make_activate(int argc, char** argv) {
    mkmachine::ActivateOptions options;
    bool password_stdin = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches no branch below and ends in usage.
        const bool value = i + 1 < argc;
        // Skipped here but still accepted: require_machine gets the whole command line further
        // down.
        if (a == "--machine" && value) ++i;
        else if (a == "--user" && value) options.user = argv[++i];
        else if (a == "--sid" && value) options.sid = argv[++i];
        else if (a == "--domain" && value) options.domain = argv[++i];
        else if (a == "--out" && value) options.out = argv[++i];
        else if (a == "--password-stdin") password_stdin = true;
        else return usage();
    }
    // The password is never taken from the command line.
    if (!password_stdin || options.user.empty() || options.sid.empty() || options.out.empty()) return usage();
    // mkmachine::make_activate has no machine parameter and asks for the current one, so this
    // comes first. It also comes before the password is read.
    machine::require_machine(argc, argv);
    const vxlx::SecureBytes password = read_password_line();
    return mkmachine::make_activate(options, password, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    // From here on argv[2] exists, which create and verify take as their folder without looking
    // again.
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "make-activate") return make_activate(argc, argv);
    if (command == "create") {
        mkmachine::CreateOptions options;
        options.dir = argv[2];
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--c-size" && i + 1 < argc) {
                const std::string text = argv[++i];
                // A bad size ends the program with 2 before create has touched the disk.
                const std::optional<std::uint64_t> mib = mkmachine::parse_c_size(text);
                if (!mib) {
                    std::cerr << "vxmkmachine: --c-size takes " << mkmachine::min_c_size_mib << " to "
                              << mkmachine::max_c_size_mib << " (MiB), not \"" << text << "\"\n";
                    return 2;
                }
                options.c_size_mib = *mib;
            } else {
                return usage();
            }
        }
        return mkmachine::create(options, std::cout, std::cerr);
    }
    if (command == "verify") {
        mkmachine::VerifyOptions options;
        options.dir = argv[2];
        for (int i = 3; i < argc; ++i) {
            // Comparing through std::string compares the text; the bare pointers would differ even
            // for equal words.
            if (std::string(argv[i]) == "--encrypted") options.encrypted = true;
            else return usage();
        }
        return mkmachine::verify(options, std::cout, std::cerr);
    }
    return usage();
}
