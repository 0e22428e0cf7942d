// vxmkmachine: makes the demo machine and checks its files. See tools/README.md.

#include <cstdlib>
#include <iostream>
#include <string>

#include "mkmachine.h"

namespace {

int usage() {
    std::cerr << "usage: vxmkmachine create DIR [--c-size MiB]\n"
                 "       vxmkmachine verify DIR [--encrypted]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "create") {
        mkmachine::CreateOptions options;
        options.dir = argv[2];
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--c-size" && i + 1 < argc) {
                char* end = nullptr;
                const unsigned long long mib = std::strtoull(argv[++i], &end, 10);
                if (!end || *end || mib < mkmachine::min_c_size_mib || mib > mkmachine::max_c_size_mib) {
                    std::cerr << "vxmkmachine: --c-size takes " << mkmachine::min_c_size_mib
                              << " to " << mkmachine::max_c_size_mib << " (MiB)\n";
                    return 2;
                }
                options.c_size_mib = mib;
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
            if (std::string(argv[i]) == "--encrypted") options.encrypted = true;
            else return usage();
        }
        return mkmachine::verify(options, std::cout, std::cerr);
    }
    return usage();
}
