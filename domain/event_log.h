#pragma once
// The domain service's event source in the Application event log: its
// registry entries, its registration and the records it reports. Failures
// are answered as results, never thrown: the callers carry on without a log.

#include <vector>

#include "win32/types.h"

class VXLX_event_log {
public:
    VXLX_event_log() = default;
    // Deregisters an open source.
    ~VXLX_event_log();
    VXLX_event_log(const VXLX_event_log&) = delete;
    VXLX_event_log& operator=(const VXLX_event_log&) = delete;

    // install, then (only when that succeeded) registers `source` on this
    // computer and keeps the handle; true when registered.
    bool open(const WCHAR* source, DWORD category_count);
    // HKLM SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>:
    // EventMessageFile (REG_EXPAND_SZ, the running program's path) and
    // TypesSupported 7, with a count above 0 also CategoryMessageFile and
    // CategoryCount. Stops at the first value that cannot be set; returns the
    // last registry result (0 on success).
    LONG install(const WCHAR* source, DWORD category_count);
    // One record with the texts of `texts` up to the first empty (or null)
    // one and the process user's SID, or none when it cannot be found.
    // Returns ReportEventW's result, or 0 when the source is not open.
    BOOL report(WORD type, WORD category, DWORD event_id, const WCHAR* const* texts);
    // Deregisters an open source; report then writes nothing until open.
    void close() noexcept;

    // The SID of the process user (GetUserNameW, then LookupAccountNameW on
    // this computer); empty when the name is empty or too long, the account
    // unknown or the SID not valid.
    static std::vector<BYTE> get_user_sid();

private:
    HANDLE source_ = nullptr;
};
