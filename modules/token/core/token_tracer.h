#pragma once
// The token's tracer: what its parts (the TPM access object) trace through.
// A message is formatted here and reaches the host as finished text, so
// nothing in it is ever read as a format directive again.

#include <cstddef>

#include "win32/types.h"

class VXTOK_host;

class VXLX_tracer {
public:
    virtual void trace(DWORD level, const char* format, ...)
        __attribute__((format(printf, 3, 4))) = 0;

protected:
    ~VXLX_tracer() = default;
};

// Formats into 1,024 bytes (longer messages are cut) and hands the text to
// the host's trace under the same level. The host is borrowed.
class VXLX_host_tracer final : public VXLX_tracer {
public:
    static constexpr std::size_t buffer_size = 1024;

    explicit VXLX_host_tracer(VXTOK_host* host) : host_(host) {}
    void trace(DWORD level, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));

private:
    VXTOK_host* host_;
};
