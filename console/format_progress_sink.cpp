// The console's format sink: one posted message per report.

#include "format_progress_sink.h"

#include "ui/messages.h"

// Queues each report for the window's thread and returns without waiting for it to be handled, so
// a busy window does not hold up the format.
void VXLX_window_format_sink::progress(DWORD percent) {
    PostMessageW(window_, WM_FORMAT_PROGRESS, percent, 0);
}

void VXLX_window_format_sink::error(DWORD code) { PostMessageW(window_, WM_FORMAT_ERROR, 0, code); }

void VXLX_window_format_sink::started() { PostMessageW(window_, WM_FORMAT_STARTED, 0, 0); }

void VXLX_window_format_sink::done() { PostMessageW(window_, WM_FORMAT_DONE, 1, 0); }
