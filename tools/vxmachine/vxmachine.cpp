// The kernel host daemon of a simulated machine (see vxmachine_main.h).

#include "boot_drivers.h"
#include "vxmachine_main.h"

int main(int argc, char** argv) {
    machine::HostOptions options;
    options.drivers = vxmachine_boot_drivers();
    return machine::vxmachine_main(argc, argv, std::move(options));
}
