#pragma once
// The multi-factor token's logon callback: a caller that wants an
// interactive logon through the token casts it to VXTOK_logon_token and
// installs its own callback, which gathers the credentials into the logon
// request record. The module installs one that always cancels.

#include "vxlx/token.h"
#include "win32/types.h"

class VXTOK_host;
struct VXTOK_logon_request;

// 2 cancels; any other answer means the request record has been filled in.
using VXTOK_logon_callback = int (*)(VXTOK_host* host, VXTOK_logon_request* request);

inline constexpr int VXTOK_LOGON_CANCEL = 2;

// The multi-factor token's object: the 21 slots and one behind them.
class VXTOK_logon_token : public VXTOK_token {
public:
    // Replaces the callback; the previous one is forgotten.
    virtual void set_logon_callback(VXTOK_logon_callback callback) = 0;  // 21

protected:
    ~VXTOK_logon_token() = default;
};
