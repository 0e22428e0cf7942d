#pragma once
// JavaCardModel: the suite's Java Card as the token module talks to it (T=0,
// ATR 3B 02 14 50): applet selection by AID, the PIN policy query, VERIFY and
// CHANGE REFERENCE DATA against a stored 8-byte PIN block with a try counter,
// and READ BUFFER / GET RESPONSE over each applet's tag and value buffers.
// Knobs make it misbehave on purpose: a fixed answer (any length, a status
// word alone, 0 or 1 byte) for chosen commands, a removal mid-command.
// Commands of any length are taken and logged, none is read past its end,
// and malformed ones get 67 00, 6D 00 or 6E 00. Thread-safe: a transport
// thread and the test may use it at once.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "simulated_card.h"

// The commands of the card, whole or as the prefixes the knobs match on.
namespace java_card_apdu {
inline const Bytes select_card_manager{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                                       0x00, 0x00, 0x03, 0x00, 0x00};
inline const Bytes select_public_applet{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                                        0x00, 0x00, 0x79, 0x02, 0x82};
inline const Bytes select_private_applet{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                                         0x00, 0x00, 0x79, 0x02, 0x81};
inline const Bytes select_pin_applet{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                                     0x00, 0x00, 0x79, 0x03, 0x00};
inline const Bytes pin_policy{0x00, 0x56, 0x00, 0x00, 0x00};
inline const Bytes select{0x00, 0xA4};
inline const Bytes policy{0x00, 0x56};
inline const Bytes verify{0x80, 0x20};
inline const Bytes change_reference_data{0x00, 0x24};
inline const Bytes read_buffer{0x00, 0x52};
inline const Bytes get_response{0x00, 0xC0};

Bytes pin_policy_with_le(std::uint8_t le);
Bytes verify_command(std::span<const std::uint8_t, 8> pin_block);
Bytes change_command(std::span<const std::uint8_t, 8> old_block,
                     std::span<const std::uint8_t, 8> new_block);
// t: 1 tag buffer, 2 value buffer.
Bytes read_buffer_command(std::uint16_t offset, std::uint8_t type, std::uint8_t count);
Bytes get_response_command(std::uint8_t le);
}  // namespace java_card_apdu

// The policy query's answer data (20 bytes): minimum PIN length at byte 5,
// maximum at 6, PIN block length at 19, zeros elsewhere.
Bytes pin_policy_data(std::uint8_t minimum, std::uint8_t maximum, std::uint8_t block_length);

class JavaCardModel final : public SimulatedCard {
public:
    enum class Applet { card_manager, public_file, private_file, pin };
    using PinBlock = std::array<std::uint8_t, 8>;

    JavaCardModel();

    // --- personalisation ---
    void set_atr(Bytes atr);
    // The block VERIFY and CHANGE REFERENCE DATA compare with. Until one is
    // set both answer 69 84.
    void set_pin_block(const PinBlock& block);
    // The tries a wrong PIN may use (default 3); also what a right PIN
    // restores. Sets the counter.
    void set_pin_tries(int tries);
    // What the policy query answers with 90 00 (default
    // pin_policy_data(4, 8, 8)); any length, so short answers can be tried.
    void set_pin_policy(Bytes data);
    // On: a policy query whose Le is not the data's length gets 6C <length>.
    void set_policy_wants_exact_le(bool on);
    // SELECT of the PIN applet (default 61 0D); 61 xx leaves xx bytes for
    // GET RESPONSE.
    void set_pin_applet_select_status(std::uint16_t status);
    // Every applet has a tag buffer (READ BUFFER type 1) and a value buffer
    // (type 2); empty until set.
    void set_buffers(Applet applet, Bytes tag_buffer, Bytes value_buffer);

    // --- knobs (matched in the order given, on the command's first bytes) ---
    // The next `times` commands starting with `prefix` (every one for
    // times < 0) get `answer` as it is; the card's own handling is skipped
    // and its state stays as it was.
    void override_answer(Bytes prefix, Bytes answer, int times = -1);
    void override_status(Bytes prefix, std::uint16_t status, int times = -1);
    // The nth command from now starting with `prefix` finds the card gone:
    // transmit answers nullopt (after logging it) and the card is reset.
    void remove_on(Bytes prefix, int nth = 1);

    // --- what the card saw ---
    std::vector<Bytes> apdu_log() const;
    void clear_apdu_log();
    int tries_left() const;
    std::optional<PinBlock> pin_block() const;

    // --- SimulatedCard ---
    Bytes atr() const override;
    void reset() override;
    std::optional<Bytes> transmit(std::span<const std::uint8_t> command) override;

private:
    struct Buffers {
        Bytes tag, value;
    };
    struct Override {
        Bytes prefix, answer;
        int remaining;
    };
    struct Removal {
        Bytes prefix;
        int countdown;
    };
    struct Apdu;

    Bytes handle(std::span<const std::uint8_t> command);
    Bytes select(const Apdu& apdu);
    Bytes query_policy(const Apdu& apdu);
    Bytes verify(const Apdu& apdu);
    Bytes change_reference_data(const Apdu& apdu);
    Bytes read_buffer(const Apdu& apdu);
    Bytes get_response(const Apdu& apdu, Bytes pending);
    Bytes check_pin(std::span<const std::uint8_t> block);

    mutable std::mutex mutex_;
    Bytes atr_;
    std::optional<PinBlock> pin_;
    int max_tries_ = 3;
    int tries_ = 3;
    Bytes policy_;
    bool policy_wants_exact_le_ = false;
    std::uint16_t pin_select_status_ = 0x610D;
    std::array<Buffers, 4> buffers_;
    std::optional<Applet> selected_;
    Bytes pending_;  // what GET RESPONSE may fetch; only right after a 61 xx
    std::vector<Override> overrides_;
    std::vector<Removal> removals_;
    std::vector<Bytes> log_;
};
