#pragma once
// The error events of the domain service: every host error the COM boundary
// hands back (but the quiet ones) is also an error record of the source
// "Drive Encryption for LX Guardwell" in the Application log. The source is
// opened at the first report and, opened or not, never tried again.

#include <cstdint>
#include <mutex>

#include "event_log.h"
#include "win32/types.h"

inline constexpr WCHAR VXLX_EVENT_SOURCE[] = u"Drive Encryption for LX Guardwell";
inline constexpr DWORD VXLX_EVENT_CATEGORY_COUNT = 3;
inline constexpr WORD VXLX_EVENT_CATEGORY = 1;
inline constexpr DWORD VXLX_EVENT_ID_ERROR = 1000;

namespace domain_test_hooks {
void reset_error_event();
}

class VXLX_error_event {
public:
    // The process's one, made on first use and kept to the end of the
    // process. Thread-safe.
    static VXLX_error_event& instance();

    // Opens the source on the first call, then writes one error record with
    // `text` as its only text. Event-log failures are silent.
    void report(const WCHAR* text);

private:
    friend void domain_test_hooks::reset_error_event();
    VXLX_error_event() = default;

    std::mutex mutex_;
    bool opened_ = false;  // set by the first report, whatever opening gave
    VXLX_event_log log_;
};

// VXLX_error_event::instance().report(text); `code` is not used.
void report_error_event(const WCHAR* text, std::uint32_t code);
