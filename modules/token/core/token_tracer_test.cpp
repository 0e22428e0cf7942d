// The token's tracer: the host receives finished text under the caller's
// level, never a format of the message's own, cut to the 1,024-byte buffer.

#include "core/token_tracer.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "support/host_double.h"

namespace {

// Keeps the format and the one argument of each trace call as they arrive.
class TraceCallHost : public HostDouble {
public:
    struct Call {
        DWORD level;
        std::string format, text;
    };
    std::vector<Call> calls;

    void trace(DWORD level, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        calls.push_back({level, format, va_arg(args, const char*)});
        va_end(args);
    }
};

TEST(TokenTracer, HandsTheHostFinishedText) {
    TraceCallHost host;
    VXLX_host_tracer tracer(&host);
    tracer.trace(512, "TPM said %s (%d)", "%s%n", 7);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].level, 512u);
    EXPECT_EQ(host.calls[0].format, "%s");
    EXPECT_EQ(host.calls[0].text, "TPM said %s%n (7)");
}

TEST(TokenTracer, CutsLongMessagesToItsBuffer) {
    TraceCallHost host;
    VXLX_host_tracer tracer(&host);
    const std::string long_text(2000, 'x');
    tracer.trace(1, "%s", long_text.c_str());
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].text, std::string(1023, 'x'));
}

}  // namespace
