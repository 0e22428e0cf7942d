// vxpreboot-logon: the pre-boot stand-in's logon on a halted machine's
// images. The password comes on standard input, the hook record goes to
// standard output (for the kernel host), one line of outcome to standard
// error. See tools/README.md.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "machine/machine.h"
#include "preboot_logon.h"
#include "win32/paths.h"

namespace {

int usage() {
    std::cerr << "usage: vxpreboot-logon [--machine DIR] --install FOLDER "
                 "(--user NAME | --recovery FILE)\n"
                 "       the password is read from standard input\n";
    return preboot_logon::exit_usage;
}

// UTF-8 up to the first newline, as UTF-16LE bytes; every copy is wiped.
bool read_password(vxlx::SecureBytes& out) {
    vxlx::SecureBytes utf8;
    // One byte per read, so nothing after the newline is taken from standard input; end of input
    // or a read error also ends the password.
    char c;
    while (utf8.size() < 4096 && ::read(0, &c, 1) == 1 && c != '\n') utf8.push_back(std::uint8_t(c));
    // A line ended by CR LF leaves its CR here, which is not part of the password.
    if (!utf8.empty() && utf8.back() == '\r') utf8.pop_back();
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t cp = utf8[i];
        // The lead byte's top bits give the number of continuation bytes: 0xC3 >> 5 is 6, so one;
        // a stray 0x80 matches no case and gives -1.
        int more = cp < 0x80 ? 0 : (cp >> 5) == 6 ? 1 : (cp >> 4) == 14 ? 2 : (cp >> 3) == 30 ? 3 : -1;
        // A sequence cut short by the end of the input is refused before its missing bytes would
        // be indexed.
        if (more < 0 || i + std::size_t(more) >= utf8.size()) return false;
        // Keeps the lead byte's payload bits. For E2 82 AC, `more` is 2 and the mask 0x0F, leaving
        // 2; the loop then makes 0x82 and 0x20AC.
        cp &= more == 0 ? 0x7F : (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            if ((utf8[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (utf8[i + k] & 0x3F);
        }
        i += std::size_t(more) + 1;
        // Low byte first: 0x20AC is stored as AC 20.
        const auto unit = [&](std::uint32_t u) {
            out.push_back(std::uint8_t(u));
            out.push_back(std::uint8_t(u >> 8));
        };
        if (cp >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed: 0x1F600 becomes 0xF600, stored as D83D
            // and DE00.
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    preboot_logon::Request request;
    std::string install;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        // Only stepped over here; require_machine is handed the same argv below.
        if (a == "--machine" && value) ++i;
        else if (a == "--install" && value) install = argv[++i];
        else if (a == "--user" && value) {
            const std::string name = argv[++i];
            request.user.assign(name.begin(), name.end());
        } else if (a == "--recovery" && value) request.recovery = argv[++i];
        else return usage();
    }
    // Equal emptiness means both or neither were given; exactly one of --user and --recovery is
    // required.
    if (install.empty() || request.user.empty() == request.recovery.empty()) return usage();
    request.install_folder = install.find('\\') != std::string::npos
                                 ? std::u16string(install.begin(), install.end())
                                 : win32::windows_form_of(install);
    // With --recovery the password is not read at all.
    if (request.recovery.empty() && !read_password(request.password)) {
        std::cerr << "vxpreboot-logon: the password is not UTF-8\n";
        return preboot_logon::exit_usage;
    }
    const machine::Machine& machine = machine::require_machine(argc, argv);
    preboot_logon::Outcome outcome = preboot_logon::run(machine, request);
    if (!outcome.banner.empty()) std::cerr << outcome.banner << "\n";
    std::cerr << "vxpreboot-logon: " << outcome.message << "\n";
    if (outcome.code == preboot_logon::exit_ok) {
        std::size_t done = 0;
        // A write to a pipe may take only part of the record, so the rest is sent from `done` on;
        // a failed write turns a successful logon into exit_failure.
        while (done < outcome.output.size()) {
            const ssize_t n = ::write(1, outcome.output.data() + done, outcome.output.size() - done);
            if (n <= 0) return preboot_logon::exit_failure;
            done += std::size_t(n);
        }
    }
    return outcome.code;
}
