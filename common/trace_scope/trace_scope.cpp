// Scope lines and the message, XML and hex helpers. The call counter is atomic:
// the service opens scopes on several threads at once.

#include "util/trace_scope.h"

#include "util/trace_scope_sink.h"
#include "win32/format.h"

#include <atomic>
#include <string>

namespace {

// A scope writes a + line when made and a - line when destroyed, and what it prints in between
// carries its name and number. print hands its arguments to vprint, which formats them into a
// fixed buffer; dump_xml splits its text with XmlLines, which prints line by line. dump_hex goes
// straight to VXLX_trace, so its line has no scope prefix. Messages and dumps ask
// VXLX_trace_wanted first, while scope lines go out unasked.
std::atomic<int> call_counter{1};

// One message line: at most 1023 characters and a terminator.
constexpr std::size_t line_size = 1024;
constexpr std::size_t xml_line_cut = 500;

const char* printable(const char* name) {
    return name != nullptr ? name : "";
}

class XmlLines {
public:
    explicit XmlLines(const VXLX_trace_scope& scope) : scope_(scope) {}

    void add(WCHAR c) {
        if (c < 0x100) {
            line_ += c;
            ++counted_;
        } else {
            // As "\\%04lX" would print it.
            static constexpr char16_t digits[] = u"0123456789ABCDEF";
            line_ += u'\\';
            for (int shift = 12; shift >= 0; shift -= 4) line_ += digits[(c >> shift) & 0xF];
            counted_ += 5;
        }
        // Checked after the append, so an escape is never split: 499 counted plus an escape makes
        // a line of 504.
        if (counted_ >= xml_line_cut) end_line();
    }
    void end_line() {
        // The text goes in as an argument, so a % in the XML is not read as a format.
        scope_.print("%S", line_.c_str());
        line_.clear();
        counted_ = 0;
    }
    void finish() {
        // Text of exactly 500 characters was already ended by add and gets no empty line after it.
        if (!line_.empty()) end_line();
    }

private:
    const VXLX_trace_scope& scope_;
    std::u16string line_;
    std::size_t counted_ = 0;
};

}  // namespace

VXLX_trace_scope::VXLX_trace_scope(const char* name)
    : name_(name), sequence_(call_counter.fetch_add(1, std::memory_order_relaxed)) {
    // Written before the sink hears of the entry, as the closing line follows the leaving, so a
    // sink that indents between the two sets both at one depth.
    VXLX_trace(0, "+ %s (%d)\n", printable(name_), sequence_);
    VXLX_trace_scope_entered();
}

VXLX_trace_scope::~VXLX_trace_scope() {
    VXLX_trace_scope_leaving();
    VXLX_trace(0, "- %s (%d)\n", printable(name_), sequence_);
}

void VXLX_trace_scope::print(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
}

void VXLX_trace_scope::vprint(const char* format, va_list args) const {
    if (!VXLX_trace_wanted(0)) return;
    char line[line_size];
    const int prefix = _snprintf_s(line, sizeof line, _TRUNCATE, "%s (%d): ",
                                   printable(name_), sequence_);
    // Negative when the name alone filled the buffer; the cut prefix is then the whole line.
    if (prefix >= 0) {
        _vsnprintf_s(line + prefix, sizeof line - prefix, _TRUNCATE, format, args);
    }
    VXLX_trace(0, "%s\n", line);
}

void VXLX_trace_scope::dump_xml(const WCHAR* xml) const {
    if (!VXLX_trace_wanted(0)) return;
    if (xml == nullptr) {
        print("XML is empty");
        return;
    }
    if (*xml == 0xFEFF) ++xml;
    const std::u16string_view text(xml);
    XmlLines lines(*this);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR without an LF after it stays in the line.
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            ++i;
            lines.end_line();
        } else if (text[i] == u'\n') {
            lines.end_line();
        } else {
            lines.add(text[i]);
        }
    }
    lines.finish();
}

void VXLX_trace_scope::dump_hex(const char* label, const void* bytes, std::size_t count) const {
    if (!VXLX_trace_wanted(0)) return;
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Null bytes print as a bare 0x, whatever the count.
    if (bytes != nullptr) {
        hex.reserve(2 * count);
        const auto* in = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < count; ++i) {
            hex += digits[in[i] >> 4];
            hex += digits[in[i] & 0x0F];
        }
    }
    VXLX_trace(0, "%s 0x%s\n", printable(label), hex.c_str());
}
