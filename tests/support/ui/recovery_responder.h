#pragma once
// The administrator's side of a recovery, for tests: reads a challenge text
// back into its clear record and answers it with response lines for a
// payload, under the same key table and cipher as the library.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recovery/recovery_codes.h"

class RecoveryResponder {
public:
    explicit RecoveryResponder(VXUI_recovery_cipher& cipher) : cipher_(cipher) {}

    // The clear record of a challenge text (separators ignored); the test
    // fails when it holds no 16 alphabet characters.
    VXUI_recovery_challenge read_challenge(std::u16string_view text);

    // The response lines, "####-####-####-####-#" each (the last one
    // shorter when its data is), for the payload: the type, the key
    // material and, for type 3, the extra value.
    std::vector<std::u16string> respond(const VXUI_recovery_challenge& challenge,
                                        std::uint8_t type, std::span<const std::uint8_t> key,
                                        std::optional<std::uint32_t> extra = std::nullopt);

    // One line of data characters (at most 15) with its check characters.
    static std::u16string line(std::string_view data, bool last);
    // All lines joined by line breaks, as the wizard hands them on.
    static std::u16string join(const std::vector<std::u16string>& lines);

private:
    VXUI_recovery_cipher& cipher_;
};
