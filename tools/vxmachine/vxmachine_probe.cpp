// The test build of the kernel host: vxmachine with the probe driver loaded
// after the disk encryption driver.

#include "boot_drivers.h"
#include "probe_driver.h"
#include "vxmachine_main.h"

int main(int argc, char** argv) {
    machine::HostOptions options;
    options.drivers = vxmachine_boot_drivers();
    options.extra_drivers = [](nt::Kernel& kernel) {
        return kernel.load_driver(u"VxProbe", vxprobe_driver_entry, u"");
    };
    return machine::vxmachine_main(argc, argv, std::move(options));
}
