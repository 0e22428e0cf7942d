// A build of the kernel host whose boots carry the FAT file system, for the
// multi-process file tests: vxmachine with the FAT driver installed at every
// boot (after the disk encryption driver, before the first open).

#include <memory>
#include <vector>

#include "machine/fat_file_system.h"
#include "vxmachine_main.h"

int main(int argc, char** argv) {
    // Each boot's file system outlives that boot's running, as the bus does.
    static std::vector<std::shared_ptr<machine::FatFileSystem>> boots;
    machine::HostOptions options;
    options.extra_drivers = [](nt::Kernel& kernel) -> NTSTATUS {
        auto fs = machine::FatFileSystem::install(kernel);
        if (!fs) return STATUS_UNSUCCESSFUL;
        boots.push_back(std::move(fs));
        return STATUS_SUCCESS;
    };
    return machine::vxmachine_main(argc, argv, std::move(options));
}
