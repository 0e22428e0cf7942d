// Boots, halts and checks an in-process kernel around each test.

#include "kernel_fixture.h"

#include <string>
#include <utility>

// kernel() returns the last element of boots_, so a derived fixture that overrides SetUp must call
// this one before using it.
void KernelFixture::SetUp() { boots_.push_back(std::make_unique<nt::Kernel>(boot_record())); }

void KernelFixture::TearDown() {
    // Runs oldest first over every boot, including those reboot() has already halted. After one
    // reboot, index 0 is checked with last false and index 1 with last true, so only the newest
    // kernel's pool is examined.
    for (std::size_t i = 0; i < boots_.size(); ++i) {
        boots_[i]->halt();
        check_boot(*boots_[i], i + 1 == boots_.size());
    }
    // Destroy newest first: each boot's objects go with it.
    while (!boots_.empty()) boots_.pop_back();
}

void KernelFixture::check_boot(nt::Kernel& kernel, bool last) {
    if (auto report = kernel.bug_check_report()) ADD_FAILURE() << report->text;
    EXPECT_EQ(kernel.running_threads(), 0u) << "system threads survived halt()";
    if (last && check_pool_) {
        const std::string leaks = kernel.pool().leak_report();
        EXPECT_TRUE(leaks.empty()) << leaks;
    }
}

namespace {

std::u16string service_key(std::u16string_view name, std::u16string_view registry_path) {
    // A given path is used whole, without the name appended. Otherwise the name "abc" gives the
    // key ending in \Services\abc.
    if (!registry_path.empty()) return std::u16string(registry_path);
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(name);
}

}  // namespace

NTSTATUS KernelFixture::load_driver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                                    std::u16string_view registry_path) {
    return kernel().load_driver(name, entry, service_key(name, registry_path));
}

NTSTATUS KernelFixture::load_driver(const nt::DriverImage& image,
                                    std::u16string_view registry_path) {
    return kernel().load_driver(image, service_key(image.name, registry_path));
}

ULONG KernelFixture::take_bug_check() {
    std::optional<nt::BugCheckReport> report = kernel().take_bug_check_report();
    return report ? report->code : 0;
}

nt::Kernel& KernelFixture::reboot() { return reboot(boot_record()); }

nt::Kernel& KernelFixture::reboot(nt::BootRecord record) {
    // The old kernel halts before the new one is constructed, so the two do not run side by side.
    // References to the old one stay valid, because growing the vector moves only the unique_ptrs.
    kernel().halt();
    boots_.push_back(std::make_unique<nt::Kernel>(std::move(record)));
    return kernel();
}
