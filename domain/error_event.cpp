// The process's error event source.

#include "error_event.h"

#include "context_test_hooks.h"
#include "win32/eventlog.h"

// Never destroyed: at process end the platform's handle table may be gone
// before it, and the source closes with the process anyway.
VXLX_error_event& VXLX_error_event::instance() {
    static VXLX_error_event& event = *new VXLX_error_event;
    return event;
}

void VXLX_error_event::report(const WCHAR* text) {
    std::lock_guard hold(mutex_);
    if (!opened_) {
        opened_ = true;
        log_.open(VXLX_EVENT_SOURCE, VXLX_EVENT_CATEGORY_COUNT);
    }
    const WCHAR* texts[] = {text ? text : u"", u""};
    log_.report(EVENTLOG_ERROR_TYPE, VXLX_EVENT_CATEGORY, VXLX_EVENT_ID_ERROR, texts);
}

void report_error_event(const WCHAR* text, std::uint32_t) {
    VXLX_error_event::instance().report(text);
}

void domain_test_hooks::reset_error_event() {
    VXLX_error_event& event = VXLX_error_event::instance();
    std::lock_guard hold(event.mutex_);
    event.log_.close();
    event.opened_ = false;
}
