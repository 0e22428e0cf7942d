// Boots, halts and checks an in-process kernel around each test.

#include "kernel_fixture.h"

#include <string>
#include <utility>

void KernelFixture::SetUp() { boots_.push_back(std::make_unique<nt::Kernel>(boot_record())); }

void KernelFixture::TearDown() {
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

NTSTATUS KernelFixture::load_driver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                                    std::u16string_view registry_path) {
    std::u16string path(registry_path);
    if (path.empty()) {
        path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(name);
    }
    return kernel().load_driver(name, entry, path);
}

ULONG KernelFixture::take_bug_check() {
    std::optional<nt::BugCheckReport> report = kernel().take_bug_check_report();
    return report ? report->code : 0;
}

nt::Kernel& KernelFixture::reboot() { return reboot(boot_record()); }

nt::Kernel& KernelFixture::reboot(nt::BootRecord record) {
    kernel().halt();
    boots_.push_back(std::make_unique<nt::Kernel>(std::move(record)));
    return kernel();
}
