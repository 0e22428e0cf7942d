// The boundary mapping: codes out, out-of-memory for failed allocations, the
// "Error [...]" line with the host's description, and unknown exceptions
// traced and passed on.

#include "vxlx/error.h"

#include "support/recording_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs bodies that return, throw a code, fail an allocation or throw a foreign type through
// VXLX_run_boundary, and checks both the outcome and the traced lines. A RecordingSink made for
// the case collects those lines. The text after the colon comes from the installed hook, here this
// function, which prints the code in hex so that the expected line is known.
void describe(std::uint32_t code, char* text, std::size_t size) {
    std::snprintf(text, size, "text of %x", static_cast<unsigned>(code));
}

// Installs the description hook for one test.
struct HookGuard {
    explicit HookGuard(VXLX_error_text_hook hook) { VXLX_set_error_text_hook(hook); }
    // The hook outlasts the test that sets it, so it is reset here; otherwise
    // NoHookGivesAnEmptyText would depend on what ran before it.
    ~HookGuard() { VXLX_set_error_text_hook(nullptr); }
};

TEST(ErrorBoundary, MapsWhatWasThrownToACodeAndTracesIt) {
    struct Case { const char* name; void (*body)(); std::uint32_t code; const char* line; };
    const Case cases[] = {
        {"success", [] {}, 0, nullptr},
        {"error code", [] { VXLX_throw(0xE0050016); }, 0xE0050016,
         "Error [e0050016]: text of e0050016"},
        {"failed allocation", [] { throw std::bad_alloc(); }, 0xE0000001,
         "Error [e0000001]: text of e0000001"},
    };
    HookGuard hook(describe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        EXPECT_EQ(VXLX_run_boundary(c.body), c.code);
        // A null line stands for no trace at all: an empty list, not a list holding one empty
        // line.
        const std::vector<std::string> expected =
            c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{};
        EXPECT_EQ(sink.lines(), expected);
    }
}

TEST(ErrorBoundary, NoHookGivesAnEmptyText) {
    RecordingSink sink;
    EXPECT_EQ(VXLX_run_boundary([] { VXLX_throw(0xE0100001); }), 0xE0100001u);
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"Error [e0100001]: "});
}

TEST(ErrorBoundary, UnknownExceptionsAreTracedAndPassedOn) {
    RecordingSink sink;
    // The type must survive the boundary; only the traced text differs, what() for the
    // runtime_error and "unknown" for the int.
    EXPECT_THROW(VXLX_run_boundary([] { throw std::runtime_error("odd"); }), std::runtime_error);
    EXPECT_THROW(VXLX_run_boundary([] { throw 7; }), int);
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Unhandled exception: odd",
                                                      "Unhandled exception: unknown"}));
}

}  // namespace
