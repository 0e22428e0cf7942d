#pragma once
// The client manager's names for the records it exchanges with the
// multi-factor token through control codes 1002 to 1004. They are the token
// interface's records themselves (vxlx/token.h): one layout, two names, so a
// token module and the client manager can never disagree on a field.

#include "vxlx/token.h"

// 1002 answer, 12 bytes: done, status, property flags.
using VXLX_token_state_answer = VXTOK_state_answer;
// 1004 record: the user's interface in, the two factor values out.
using VXLX_token_info_record = VXTOK_info_record;
// 1003 request: values, mask, credential key and blob, the user's key record.
using VXLX_token_properties_request = VXTOK_properties_request;
// 1005 to 1007 record: the payload size and the caller's buffer.
using VXLX_token_data_record = VXTOK_data_record;

// What the client manager presets in every record before sending it; a token
// that never answers leaves them, and the caller refuses the answer.
inline constexpr DWORD VXLX_TOKEN_CTL_DONE = 1;
inline constexpr DWORD VXLX_TOKEN_CTL_UNANSWERED = 0xE080000D;

static_assert(sizeof(VXLX_token_state_answer) == 12);
