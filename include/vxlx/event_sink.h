#pragma once
// The one-operation callback through which reader objects report card events
// to token objects, and token objects to their own listeners.

#include "win32/types.h"

class VXLX_event_sink {
public:
    // (event code, event record, record size) -> 0. Runs on the reporter's
    // thread (for readers, the card monitor thread).
    virtual INT on_event(DWORD code, const void* data, DWORD size) = 0;

protected:
    ~VXLX_event_sink() = default;
};

// Card event bits shared by reader and token events.
inline constexpr DWORD VXLX_CARD_INSERTED = 0x1;
inline constexpr DWORD VXLX_CARD_REMOVED = 0x2;
