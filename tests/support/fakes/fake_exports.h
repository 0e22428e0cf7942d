#pragma once
// Extra exports of the fake modules, which tests bind with dlsym to set a
// fake up or to count what it holds. The system never looks for them.

#include <cstdint>

#include "win32/types.h"

extern "C" {
// Fake algorithm modules: keys made and not yet released.
using VXFAKE_live_keys_fn = DWORD (*)();

// Fake token modules: capability bits (default 0x1F7) and live token objects.
using VXFAKE_set_capabilities_fn = void (*)(DWORD capabilities);
using VXFAKE_live_tokens_fn = DWORD (*)();
// Fake token modules: how control answers one code from now on (see
// VXFAKE_token_answer); VXFAKE_ANSWER_NORMAL puts the code back.
using VXFAKE_script_control_fn = void (*)(DWORD code, DWORD answer, DWORD status);

// Fake reader modules: readers listed (default 2) and reader objects open.
using VXFAKE_set_reader_count_fn = void (*)(DWORD count);
using VXFAKE_open_readers_fn = DWORD (*)();
}

inline constexpr DWORD VXFAKE_DEFAULT_CAPABILITIES = 0x1F7;

// Scripted answers of the fake token's control, for callers' checks on what
// a token answers. The answer record is the output for 1001, 1002 and 1005
// to 1007 and the input for 1003 and 1004.
enum VXFAKE_token_answer : DWORD {
    VXFAKE_ANSWER_NORMAL = 0,
    VXFAKE_ANSWER_NO_DONE = 1,      // does the work, then leaves done at 0
    VXFAKE_ANSWER_FAIL = 2,         // does nothing; done 1, the given status, result 0
    VXFAKE_ANSWER_GROW_LENGTH = 3,  // does the work, then adds 4 to the output length
};
inline constexpr DWORD VXFAKE_DEFAULT_READER_COUNT = 2;
inline constexpr DWORD VXFAKE_MAX_READERS = 30;

// What the fake entropy module writes: byte i of its 32 bytes.
constexpr BYTE VXFAKE_entropy_byte(unsigned i) { return BYTE(0xA0 + 3 * i); }
inline constexpr DWORD VXFAKE_ENTROPY_BYTES = 32;

// The fake token's per-user data, stored through VXTOK_user::set_token_data:
// this header, then payload_length payload bytes.
struct VXFAKE_token_data {
    char magic[4];            // "VXFK"
    DWORD properties;
    DWORD factors_tried;
    DWORD factors_passed;
    DWORD payload_length;
};
static_assert(sizeof(VXFAKE_token_data) == 20);

// Reader names: "Fake Reader <module letter><index>".
inline constexpr char VXFAKE_READER_PREFIX[] = "Fake Reader ";
