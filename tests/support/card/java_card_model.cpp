// The card's command handling. Every command is parsed into header, data and
// Le before any handler sees it, so no handler can read past what came in.

#include "java_card_model.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::uint16_t sw_ok = 0x9000;
constexpr std::uint16_t sw_wrong_length = 0x6700;
constexpr std::uint16_t sw_pin_unusable = 0x6984;
constexpr std::uint16_t sw_pin_blocked = 0x6983;
constexpr std::uint16_t sw_no_pending_answer = 0x6985;
constexpr std::uint16_t sw_wrong_data = 0x6A80;
constexpr std::uint16_t sw_not_found = 0x6A82;
constexpr std::uint16_t sw_wrong_p1p2 = 0x6A86;
constexpr std::uint16_t sw_offset_outside = 0x6B00;
constexpr std::uint16_t sw_ins_unknown = 0x6D00;
constexpr std::uint16_t sw_cla_unknown = 0x6E00;

Bytes status(std::uint16_t sw) {
    return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
}

Bytes with_status(Bytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    return data;
}

// An empty prefix matches every command, so an override or removal set with one applies to
// whatever comes next.
bool starts_with(std::span<const std::uint8_t> command, const Bytes& prefix) {
    return command.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), command.begin());
}

Bytes aid_of(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return {0xA0, 0x00, 0x00, 0x00, a, b, c};
}

}  // namespace

// A command split as T=0 carries it: CLA INS P1 P2, then P3 as Le alone
// (5 bytes) or as Lc with that many data bytes and at most one Le byte.
struct JavaCardModel::Apdu {
    std::uint8_t cla, ins, p1, p2;
    // A view into the caller's command, valid only while that transmit call runs; whatever must
    // last longer has to be copied.
    std::span<const std::uint8_t> data;
    // Nullopt when the command has no Le byte. A Le of 00 is kept as 0, and the handlers read both
    // as "as much as there is".
    std::optional<std::uint8_t> le;
    bool has_data() const { return !data.empty(); }

    // Nullopt when the bytes are no such command (67 00).
    static std::optional<Apdu> parse(std::span<const std::uint8_t> c) {
        if (c.size() < 4) return std::nullopt;
        Apdu apdu{c[0], c[1], c[2], c[3], {}, std::nullopt};
        // Five bytes are always read as a header with Le, so a lone trailing 00 is Le 0 and not an
        // empty Lc.
        if (c.size() == 5) {
            apdu.le = c[4];
        } else if (c.size() > 5) {
            const std::size_t lc = c[4];
            // With Lc 08 the command must have 13 bytes, or 14 with a Le byte; 12 or 15 are
            // refused. The check comes before subspan, which must not reach past the end.
            if (c.size() < 5 + lc || c.size() > 5 + lc + 1) return std::nullopt;
            apdu.data = c.subspan(5, lc);
            if (c.size() == 5 + lc + 1) apdu.le = c.back();
        }
        return apdu;
    }
};

namespace java_card_apdu {

Bytes pin_policy_with_le(std::uint8_t le) { return {0x00, 0x56, 0x00, 0x00, le}; }

Bytes verify_command(std::span<const std::uint8_t, 8> pin_block) {
    Bytes command{0x80, 0x20, 0x00, 0x00, 0x08};
    command.insert(command.end(), pin_block.begin(), pin_block.end());
    return command;
}

// Lc 10 covers two 8-byte blocks, the old one first; change_reference_data splits them in the same
// order.
Bytes change_command(std::span<const std::uint8_t, 8> old_block,
                     std::span<const std::uint8_t, 8> new_block) {
    Bytes command{0x00, 0x24, 0x01, 0x00, 0x10};
    command.insert(command.end(), old_block.begin(), old_block.end());
    command.insert(command.end(), new_block.begin(), new_block.end());
    return command;
}

// The offset travels in P1 and P2, high byte first: 0x0102 becomes 01 02. The two data bytes are
// the buffer type (1 tag, 2 value) and the number of bytes wanted.
Bytes read_buffer_command(std::uint16_t offset, std::uint8_t type, std::uint8_t count) {
    return {0x00, 0x52, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
            0x02, type, count};
}

Bytes get_response_command(std::uint8_t le) { return {0x00, 0xC0, 0x00, 0x00, le}; }

}  // namespace java_card_apdu

// Builds the 20 bytes that query_policy serves; all but the three positions set here are zero.
Bytes pin_policy_data(std::uint8_t minimum, std::uint8_t maximum, std::uint8_t block_length) {
    Bytes data(20, 0);
    data[5] = minimum;
    data[6] = maximum;
    data[19] = block_length;
    return data;
}

JavaCardModel::JavaCardModel()
    : atr_{0x3B, 0x02, 0x14, 0x50}, policy_(pin_policy_data(4, 8, 8)) {}

void JavaCardModel::set_atr(Bytes atr) {
    std::lock_guard lock(mutex_);
    atr_ = std::move(atr);
}

void JavaCardModel::set_pin_block(const PinBlock& block) {
    std::lock_guard lock(mutex_);
    pin_ = block;
}

// Sets both the tries left and the number a correct PIN restores. The cap of 15 keeps the count
// within the low digit of 63 Cx: after a request for 20, the first wrong PIN answers 63 CE.
void JavaCardModel::set_pin_tries(int tries) {
    std::lock_guard lock(mutex_);
    max_tries_ = tries_ = std::clamp(tries, 0, 15);
}

void JavaCardModel::set_pin_policy(Bytes data) {
    std::lock_guard lock(mutex_);
    policy_ = std::move(data);
}

void JavaCardModel::set_policy_wants_exact_le(bool on) {
    std::lock_guard lock(mutex_);
    policy_wants_exact_le_ = on;
}

void JavaCardModel::set_pin_applet_select_status(std::uint16_t status) {
    std::lock_guard lock(mutex_);
    pin_select_status_ = status;
}

void JavaCardModel::set_buffers(Applet applet, Bytes tag_buffer, Bytes value_buffer) {
    std::lock_guard lock(mutex_);
    buffers_[static_cast<std::size_t>(applet)] = {std::move(tag_buffer), std::move(value_buffer)};
}

// Overrides are searched in the order they were added, so an earlier one hides a later one with
// the same prefix until it is used up. With times at 0 or below it never runs out.
void JavaCardModel::override_answer(Bytes prefix, Bytes answer, int times) {
    std::lock_guard lock(mutex_);
    overrides_.push_back({std::move(prefix), std::move(answer), times});
}

void JavaCardModel::override_status(Bytes prefix, std::uint16_t sw, int times) {
    override_answer(std::move(prefix), status(sw), times);
}

void JavaCardModel::remove_on(Bytes prefix, int nth) {
    std::lock_guard lock(mutex_);
    // A count below 1 is raised to 1, because transmit decrements before comparing with 0 and
    // would step past it.
    removals_.push_back({std::move(prefix), std::max(nth, 1)});
}

std::vector<Bytes> JavaCardModel::apdu_log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void JavaCardModel::clear_apdu_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

int JavaCardModel::tries_left() const {
    std::lock_guard lock(mutex_);
    return tries_;
}

std::optional<JavaCardModel::PinBlock> JavaCardModel::pin_block() const {
    std::lock_guard lock(mutex_);
    return pin_;
}

Bytes JavaCardModel::atr() const {
    std::lock_guard lock(mutex_);
    return atr_;
}

// Drops only what a session holds: the selected applet and the waiting answer. PIN, tries, log,
// overrides and planned removals survive a reset.
void JavaCardModel::reset() {
    std::lock_guard lock(mutex_);
    selected_.reset();
    pending_.clear();
}

std::optional<Bytes> JavaCardModel::transmit(std::span<const std::uint8_t> command) {
    std::lock_guard lock(mutex_);
    // Logged before anything else, so commands that remove the card or meet an override show up in
    // the log too.
    log_.emplace_back(command.begin(), command.end());
    for (auto it = removals_.begin(); it != removals_.end(); ++it) {
        // Each matching entry counts down until one reaches 0: a removal on the second match lets
        // the first command through. Entries after the one that fires do not count this command.
        if (starts_with(command, it->prefix) && --it->countdown == 0) {
            removals_.erase(it);
            selected_.reset();
            pending_.clear();
            return std::nullopt;
        }
    }
    // An override bypasses handle, so it neither selects an applet nor clears a waiting answer;
    // GET RESPONSE can still fetch that afterwards.
    for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
        if (starts_with(command, it->prefix)) {
            // Copied first, since the erase below destroys the entry.
            Bytes answer = it->answer;
            if (it->remaining > 0 && --it->remaining == 0) overrides_.erase(it);
            return answer;
        }
    }
    return handle(command);
}

Bytes JavaCardModel::handle(std::span<const std::uint8_t> command) {
    // T=0: what a 61 xx left waiting is only there for the very next command.
    Bytes pending = std::exchange(pending_, {});
    // The class is judged before the length: a single byte A0 gets 6E 00, while an empty command
    // falls through to parse and gets 67 00.
    if (command.size() >= 1 && command[0] != 0x00 && command[0] != 0x80) {
        return status(sw_cla_unknown);
    }
    const std::optional<Apdu> apdu = Apdu::parse(command);
    if (!apdu) return status(sw_wrong_length);
    // Class and instruction are matched as a pair, so a known instruction under the other class,
    // such as 80 A4, is answered 6D 00.
    const std::uint16_t instruction = static_cast<std::uint16_t>(apdu->cla << 8 | apdu->ins);
    switch (instruction) {
        case 0x00A4: return select(*apdu);
        case 0x0056: return query_policy(*apdu);
        case 0x8020: return verify(*apdu);
        case 0x0024: return change_reference_data(*apdu);
        case 0x0052: return read_buffer(*apdu);
        case 0x00C0: return get_response(*apdu, std::move(pending));
        default: return status(sw_ins_unknown);
    }
}

Bytes JavaCardModel::select(const Apdu& apdu) {
    if (apdu.p1 != 0x04 || apdu.p2 != 0x00) return status(sw_wrong_p1p2);
    static const std::pair<Applet, Bytes> applets[] = {
        {Applet::card_manager, aid_of(0x03, 0x00, 0x00)},
        {Applet::public_file, aid_of(0x79, 0x02, 0x82)},
        {Applet::private_file, aid_of(0x79, 0x02, 0x81)},
        {Applet::pin, aid_of(0x79, 0x03, 0x00)},
    };
    // The AID must match in full. When none does, the applet selected before stays selected.
    for (const auto& [applet, aid] : applets) {
        if (!std::ranges::equal(apdu.data, aid)) continue;
        // The PIN applet becomes selected whatever status the test has configured for its SELECT,
        // an error included.
        selected_ = applet;
        if (applet != Applet::pin) return status(sw_ok);
        // A configured 61 xx has to leave something for GET RESPONSE: 61 0D queues 13 zero bytes.
        // With 61 00 nothing waits.
        if (pin_select_status_ >> 8 == 0x61) pending_.assign(pin_select_status_ & 0xFF, 0);
        return status(pin_select_status_);
    }
    return status(sw_not_found);
}

Bytes JavaCardModel::query_policy(const Apdu& apdu) {
    if (selected_ != Applet::pin) return status(sw_ins_unknown);
    if (apdu.has_data()) return status(sw_wrong_length);
    const std::size_t le = apdu.le.value_or(0);
    // In exact mode a wrong or missing Le is answered with the right one: for a 20-byte policy 6C
    // 14, after which the caller repeats the command with Le 14.
    if (policy_wants_exact_le_ && le != policy_.size()) {
        return status(static_cast<std::uint16_t>(0x6C00 | (policy_.size() & 0xFF)));
    }
    // Without exact mode, Le 0 or no Le returns the whole policy, and a larger Le than the policy
    // is cut to its size.
    const std::size_t count = le == 0 ? policy_.size() : std::min(le, policy_.size());
    return with_status(Bytes(policy_.begin(), policy_.begin() + static_cast<std::ptrdiff_t>(count)),
                       sw_ok);
}

// Shared by VERIFY and CHANGE REFERENCE DATA, so both draw on the same try counter. Being blocked
// is checked before the comparison, so even the right PIN no longer helps. The last wrong try
// answers 63 C0 and the next attempt 69 83.
Bytes JavaCardModel::check_pin(std::span<const std::uint8_t> block) {
    if (!pin_) return status(sw_pin_unusable);
    if (tries_ == 0) return status(sw_pin_blocked);
    if (std::ranges::equal(block, *pin_)) {
        tries_ = max_tries_;
        return status(sw_ok);
    }
    --tries_;
    return status(static_cast<std::uint16_t>(0x63C0 | tries_));
}

Bytes JavaCardModel::verify(const Apdu& apdu) {
    if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return status(sw_wrong_p1p2);
    if (apdu.data.size() != 8) return status(sw_wrong_length);
    return check_pin(apdu.data);
}

Bytes JavaCardModel::change_reference_data(const Apdu& apdu) {
    if (apdu.p1 != 0x01 || apdu.p2 != 0x00) return status(sw_wrong_p1p2);
    if (apdu.data.size() != 16) return status(sw_wrong_length);
    // The old PIN goes through check_pin, so a wrong one costs a try here as well, and the stored
    // block changes only after a match. A match also proves that pin_ holds a value.
    Bytes answer = check_pin(apdu.data.first(8));
    if (answer == status(sw_ok)) std::copy_n(apdu.data.begin() + 8, 8, pin_->begin());
    return answer;
}

Bytes JavaCardModel::read_buffer(const Apdu& apdu) {
    if (apdu.data.size() != 2) return status(sw_wrong_length);
    const std::uint8_t type = apdu.data[0], count = apdu.data[1];
    if ((type != 1 && type != 2) || count == 0) return status(sw_wrong_data);
    if (!selected_) return status(sw_not_found);
    const Buffers& buffers = buffers_[static_cast<std::size_t>(*selected_)];
    const Bytes& buffer = type == 1 ? buffers.tag : buffers.value;
    const std::size_t offset = std::size_t{apdu.p1} << 8 | apdu.p2;
    if (offset >= buffer.size()) return status(sw_offset_outside);
    // Between 1 and 255, as count is a nonzero byte and the offset lies inside the buffer, so it
    // fits the low status byte. A 300-byte buffer read at offset 0x0100 with count 200 has 44
    // bytes left and answers 61 2C.
    const std::size_t available = std::min<std::size_t>(count, buffer.size() - offset);
    pending_.assign(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                    buffer.begin() + static_cast<std::ptrdiff_t>(offset + available));
    return status(static_cast<std::uint16_t>(0x6100 | available));
}

// The waiting bytes arrive as an argument because handle has already emptied pending_. A refusal
// here therefore loses them, and the caller must read the buffer again.
Bytes JavaCardModel::get_response(const Apdu& apdu, Bytes pending) {
    if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return status(sw_wrong_p1p2);
    if (apdu.has_data()) return status(sw_wrong_length);
    if (pending.empty()) return status(sw_no_pending_answer);
    const std::size_t le = apdu.le.value_or(0) == 0 ? 256 : *apdu.le;
    const std::size_t given = std::min(le, pending.size());
    Bytes answer(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(given));
    // What did not fit goes back for the next GET RESPONSE. With 44 bytes waiting, Le 20 returns
    // 32 of them and 61 0C; the following call gets the last 12 with 90 00.
    pending_.assign(pending.begin() + static_cast<std::ptrdiff_t>(given), pending.end());
    return with_status(std::move(answer), pending_.empty()
                                              ? sw_ok
                                              : static_cast<std::uint16_t>(0x6100 | pending_.size()));
}
