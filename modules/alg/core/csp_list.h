#pragma once
// Extra random bytes for key generation from the cryptographic providers
// listed in TPMCSPS.LST beside the main executable: one provider per line,
// "<decimal type>,<provider name>", tried in file order until one fills
// the buffer.

#include <string>
#include <string_view>
#include <vector>

#include "win32/crypt_provider.h"
#include "win32/types.h"

namespace vxalg {

struct CspEntry {
    DWORD type;
    std::string name;
};

// The longest line taken; a longer one is skipped whole rather than read
// as several entries.
inline constexpr std::size_t CSP_LIST_MAX_LINE = 512;

// Entries of a list text. Lines end at LF (a CR before it is dropped; the
// last line needs no end); a line without a comma, or whose type is not a
// decimal number that fits 32 bits, is skipped.
std::vector<CspEntry> parse_csp_list(std::string_view text);

// Entries of TPMCSPS.LST; none when it is missing or unreadable.
std::vector<CspEntry> load_csp_list();

// Fills the buffer from the first listed provider that opens and
// generates; false when none does (or there is no list). Contexts are
// released on every path.
bool gather_csp_random(BYTE* buffer, DWORD length);

// The provider calls gather_csp_random makes: the platform's unless a test
// put its own (alg_test_hooks.h).
const CryptProviderTable& csp_providers();

}  // namespace vxalg
