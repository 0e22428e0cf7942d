#pragma once
// The trace scope every function opens: "+ name (n)" on entry, "- name (n)"
// on exit, and messages "name (n): ..." in between, n being the process-wide
// call number the scope drew when it opened. Lines go to the trace sink
// (util/trace_scope_sink.h) at level 0; with no sink they are dropped but the
// call numbers still advance.

#include "win32/types.h"

#include <cstdarg>
#include <cstddef>

// Scopes may be opened on any thread at once (the call counter is atomic); one
// scope object is used by the thread that opened it.
class VXLX_trace_scope {
public:
    // `name` ("class::function") is borrowed and must outlive the scope.
    explicit VXLX_trace_scope(const char* name);
    ~VXLX_trace_scope();
    VXLX_trace_scope(const VXLX_trace_scope&) = delete;
    VXLX_trace_scope& operator=(const VXLX_trace_scope&) = delete;

    // One line "name (n): " + the formatted message (platform rules: %s
    // narrow, %S wide), cut to 1023 characters.
    void print(const char* format, ...) const;
    void vprint(const char* format, va_list args) const;

    // Traces an XML text line by line: lines end at LF or CR LF and are cut
    // every 500 characters; characters from U+0100 up are written as "\XXXX".
    // Null traces "XML is empty". The text goes out as it is: a document
    // that may carry keys is traced through the binding, which hands this
    // the message it read written again without them (never the raw text).
    void dump_xml(const WCHAR* xml) const;

    // "label 0x" followed by the bytes in lower-case hex, on one line.
    void dump_hex(const char* label, const void* bytes, std::size_t count) const;

    const char* name() const noexcept { return name_; }
    int sequence() const noexcept { return sequence_; }

private:
    const char* name_;
    int sequence_;
};
