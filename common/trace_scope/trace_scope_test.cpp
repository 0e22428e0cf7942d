// Trace scopes as a host sees them through the sink: scope lines and their
// call numbers, message cutting, the XML and hex dumps, and the thread's last
// error surviving a sink that changes it.

#include "util/trace_scope.h"

#include "support/recording_sink.h"
#include "win32/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks what reaches a sink as scopes open, print, dump and close. The sink is made before the
// scope under test, and its recorded lines are compared with text built here, such as "+ A (7)"
// from "+ A" and 7. Scope numbers come from one counter for the whole process, so expected ones
// are worked out from sequence() and not written as constants. Dump tests use messages to strip
// the scope's prefix first.
std::string numbered(const char* form, int number) {
    return std::string(form) + " (" + std::to_string(number) + ")";
}

// The messages of a scope's dump, without the "name (n): " prefix.
std::vector<std::string> messages(const RecordingSink& sink, const VXLX_trace_scope& scope) {
    const std::string prefix = numbered(scope.name(), scope.sequence()) + ": ";
    std::vector<std::string> result;
    for (const std::string& line : sink.lines()) {
        // Matches at position 0 only, which leaves out the scope's own + and - lines.
        if (line.rfind(prefix, 0) == 0) result.push_back(line.substr(prefix.size()));
    }
    return result;
}

TEST(TraceScope, NestedScopesWriteOpenAndCloseLines) {
    RecordingSink sink;
    int first = 0;
    {
        VXLX_trace_scope a("A");
        first = a.sequence();
        VXLX_trace_scope b("B");
    }
    // b is destroyed before a, so the closing lines come in reverse. first + 1 holds because no
    // other thread opens scopes here.
    const std::vector<std::string> expected = {numbered("+ A", first), numbered("+ B", first + 1),
                                               numbered("- B", first + 1), numbered("- A", first)};
    EXPECT_EQ(sink.lines(), expected);
    for (const auto& entry : sink.entries()) EXPECT_EQ(entry.level, 0u);
}

TEST(TraceScope, WithoutSinkTheCounterStillAdvances) {
    int before = 0;
    {
        VXLX_trace_scope scope("before");
        before = scope.sequence();
    }
    { VXLX_trace_scope unseen("unseen"); }
    RecordingSink sink;
    VXLX_trace_scope after("after");
    // If "before" got 5, "unseen" took 6 with no sink to record it, and "after" gets 7.
    EXPECT_EQ(after.sequence(), before + 2);
    EXPECT_EQ(sink.lines(), std::vector<std::string>{numbered("+ after", before + 2)});
}

// A sink that writes nothing (a host with tracing off) is asked first, so
// no message, XML or hex line is formatted for it; the scope lines still go
// to it, which it drops.
TEST(TraceScope, ASinkThatWantsNoLinesGetsNoMessagesToFormat) {
    class Unwanting : public RecordingSink {
    public:
        // Only the answer changes; lines are still recorded, so a message sent in spite of it
        // would show up below.
        bool wants(std::uint32_t) override { return false; }
    } sink;
    {
        VXLX_trace_scope scope("quiet");
        scope.print("%s %d", "message", 1);
        scope.dump_hex("bytes", "ab", 2);
        scope.dump_xml(u"<a>\n</a>");
    }
    // A message would start with "quiet" and the hex line with "bytes", so the first character
    // tells them from scope lines.
    for (const std::string& line : sink.lines()) EXPECT_TRUE(line[0] == '+' || line[0] == '-') << line;
    EXPECT_EQ(sink.lines().size(), 2u);
}

TEST(TraceScope, PrintFormatsAndCutsAt1023Characters) {
    RecordingSink sink;
    VXLX_trace_scope scope("X::y");
    // Drops the scope's opening line, so that lines[0] is the first message.
    sink.clear();
    scope.print("%d %s %S", 42, "narrow", u"wide");
    scope.print("%s", std::string(2000, 'z').c_str());
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = numbered("X::y", scope.sequence()) + ": ";
    EXPECT_EQ(lines[0], prefix + "42 narrow wide");
    EXPECT_EQ(lines[1].size(), 1023u);
    // The prefix counts towards the 1023: "X::y (5): " takes 10 characters and leaves room for
    // 1013 of the 2000.
    EXPECT_EQ(lines[1], prefix + std::string(1023 - prefix.size(), 'z'));
}

TEST(TraceScope, DumpXmlSplitsLines) {
    struct Case { const char* name; std::u16string xml; std::vector<std::string> lines; };
    // In the escape case 496 letters and an escape counted as five make 501, past the cut at 500,
    // so z starts a new line. U+00E9 is below 0x100 and stays one character, while U+20AC is
    // escaped.
    const Case cases[] = {
        {"cut every 500", std::u16string(1200, u'x'),
         {std::string(500, 'x'), std::string(500, 'x'), std::string(200, 'x')}},
        {"byte-order mark skipped, CR LF and LF end lines", u"\uFEFF<a>\r\n<b/>\n\n<c>\r</c>",
         {"<a>", "<b/>", "", "<c>\r</c>"}},
        {"wide characters escaped", u"5\u20AC\u00E9", {"5\\20AC\xE9"}},
        {"an escape counts five", std::u16string(496, u'y') + u"\u20ACz",
         {std::string(496, 'y') + "\\20AC", "z"}},
        {"only a mark", u"\uFEFF", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so no lines carry over from the one before.
        RecordingSink sink;
        VXLX_trace_scope scope("dump");
        scope.dump_xml(c.xml.c_str());
        EXPECT_EQ(messages(sink, scope), c.lines);
    }
}

TEST(TraceScope, DumpXmlOfNullSaysSo) {
    RecordingSink sink;
    VXLX_trace_scope scope("dump");
    scope.dump_xml(nullptr);
    EXPECT_EQ(messages(sink, scope), std::vector<std::string>{"XML is empty"});
}

TEST(TraceScope, DumpHexWritesLowerCaseBytesOnOneLine) {
    RecordingSink sink;
    VXLX_trace_scope scope("hex");
    sink.clear();
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
    scope.dump_hex("Bytes", bytes, sizeof bytes);
    scope.dump_hex("None", bytes, 0);
    // Compared with the sink's lines directly, since hex lines carry the label and no scope
    // prefix. A count of zero still writes its line.
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Bytes 0x00ab7fff", "None 0x"}));
}

TEST(TraceScope, ConcurrentScopesGetDistinctNumbers) {
    RecordingSink sink;
    constexpr int threads = 8;
    constexpr int scopes = 1000;
    std::vector<std::vector<int>> numbers(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&numbers, t] {
            // Each thread fills only its own list, already in place before the threads start, so
            // no lock is needed. The unnamed scope closes within the statement and so writes both
            // its lines.
            for (int i = 0; i < scopes; ++i) numbers[t].push_back(VXLX_trace_scope("T").sequence());
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::set<int> distinct;
    for (const auto& list : numbers) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), std::size_t{threads * scopes});
    // 8000 distinct numbers spanning 7999 leave no gap: each scope advanced the counter by exactly
    // one.
    EXPECT_EQ(*distinct.rbegin() - *distinct.begin(), threads * scopes - 1);
    EXPECT_EQ(sink.lines().size(), std::size_t{2 * threads * scopes});
}

// A host sink writing a file: its own failures change the last error.
class ErrorSettingSink : public VXLX_trace_sink {
public:
    // Installs itself and keeps the sink it replaced, which the destructor puts back; such sinks
    // must therefore go in the reverse order of their making.
    ErrorSettingSink() : previous_(VXLX_set_trace_sink(this)) {}
    ~ErrorSettingSink() { VXLX_set_trace_sink(previous_); }
    void trace(std::uint32_t, const char*, va_list) override {
        ++lines;
        // Differs from the three values tested, so an error that was not restored shows up.
        SetLastError(ERROR_ACCESS_DENIED);
    }
    int lines = 0;

private:
    VXLX_trace_sink* previous_;
};

TEST(TraceScope, ScopesAndPrintsKeepTheLastError) {
    ErrorSettingSink sink;
    // Zero is among them because a success value must survive as well.
    for (const DWORD error : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_SEM_TIMEOUT}, DWORD{0}}) {
        SCOPED_TRACE(error);
        SetLastError(error);
        {
            VXLX_trace_scope scope("Open");
            EXPECT_EQ(GetLastError(), error);
            scope.print("failed %d", 1);
            EXPECT_EQ(GetLastError(), error);
        }
        // Checked again after the block, since the closing line also goes through the sink.
        EXPECT_EQ(GetLastError(), error);
    }
    // Three rounds of an opening line, a message and a closing line; fewer would mean the sink was
    // not called and the checks above proved nothing.
    EXPECT_EQ(sink.lines, 9);
}

}  // namespace
