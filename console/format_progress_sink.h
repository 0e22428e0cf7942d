#pragma once
// Where a recovery medium format reports. A format reports started first,
// then progress, and ends with exactly one done or error. The console's sink
// posts one private message per report to its window, so every window change
// happens on the window's own thread.

#include "win32/types.h"

// Posted by the backup wizard's format page to itself to begin.
inline constexpr UINT WM_FORMAT_START = 32868;
inline constexpr UINT WM_FORMAT_DONE = 32869;      // wParam 1
inline constexpr UINT WM_FORMAT_PROGRESS = 32870;  // wParam percent
inline constexpr UINT WM_FORMAT_STARTED = 32873;
inline constexpr UINT WM_FORMAT_ERROR = 32874;     // lParam the code

// Called on the format's thread; implementations must not block on the
// thread that started it.
class VXLX_format_progress_sink {
public:
    virtual void progress(DWORD percent) = 0;
    virtual void error(DWORD code) = 0;
    virtual void started() = 0;
    virtual void done() = 0;

protected:
    ~VXLX_format_progress_sink() = default;
};

// Posts to a window; a window that is gone loses the report.
class VXLX_window_format_sink final : public VXLX_format_progress_sink {
public:
    explicit VXLX_window_format_sink(HWND window) noexcept : window_(window) {}

    void progress(DWORD percent) override;
    void error(DWORD code) override;
    void started() override;
    void done() override;

private:
    HWND window_;
};
