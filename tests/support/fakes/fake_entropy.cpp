// A fake entropy module: VXENT_get_random writes known bytes, so a test can
// see them mixed into a buffer. With VXFAKE_ENTROPY_FAILS it answers 0 and
// writes nothing, as an entropy source that is out of order.

#include <algorithm>

#include "fake_exports.h"
#include "vxlx/host.h"

extern "C" INT VXENT_get_random(BYTE* buffer, DWORD length) {
#ifdef VXFAKE_ENTROPY_FAILS
    return 0;
#else
    if (buffer == nullptr) {
        return 0;
    }
    for (DWORD i = 0; i < std::min(length, VXFAKE_ENTROPY_BYTES); ++i) {
        buffer[i] = VXFAKE_entropy_byte(i);
    }
    return 1;
#endif
}
