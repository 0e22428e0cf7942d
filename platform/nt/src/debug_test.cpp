// DbgPrint follows the kernel's format rules, counted strings included.

#include "nt/debug.h"

#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "support/kernel_fixture.h"

namespace {

using DebugPrint = KernelFixture;

TEST_F(DebugPrint, KernelConversionsReachTheTraceSink) {
    WCHAR name[] = u"Disk0\u00e9xx";
    UNICODE_STRING counted{12, 12, name};  // six characters; "xx" is not part of it
    DbgPrint("VX: Hook version = %x.%x\n", 5, 2);
    DbgPrint("Start = 0x%08x (%ldK), Len = %ld\n", 0x9F000, 636, 4096);
    DbgPrint("%s %ws [%wZ] %I64u%%\n", "narrow", u"wide", &counted, 1ULL << 40);
    DbgPrint("[%wZ]\n", static_cast<UNICODE_STRING*>(nullptr));
    const std::vector<std::string> expected = {
        "VX: Hook version = 5.2",
        "Start = 0x0009f000 (636K), Len = 4096",
        "narrow wide [Disk0\xe9] 1099511627776%",
        "[(null)]",
    };
    EXPECT_EQ(kernel().trace_lines(), expected);
}

}  // namespace
