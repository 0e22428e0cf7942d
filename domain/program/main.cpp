// VxLxAuthenticatorService: the domain service program (registration, the
// Windows service and the COM local server in one).

#include <string>

#include "domain_handlers.h"
#include "machine/kernel_client.h"
#include "program/program_handlers.h"
#include "service_module.h"
#include "win32/text.h"

int main(int argc, char** argv) {
    machine::install_kernel_client();  // the client manager reaches the driver and drives
    VXLX_set_domain_handlers(VXLX_program_handlers());
    // What follows the program path, as the process's command line gives it.
    std::u16string command_line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) command_line += u' ';
        command_line += win32::utf8_to_utf16(argv[i]);
    }
    return wWinMain(nullptr, nullptr, command_line.data(), 0);
}
