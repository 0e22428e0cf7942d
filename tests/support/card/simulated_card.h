#pragma once
// What a reader needs of a card it holds, whether the reader is the
// in-process FakeReader or vpcd behind a private pcscd: the ATR, a reset,
// and one answer per command. JavaCardModel is the suite's card; a
// ResponderCard wraps any function a test writes.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

class SimulatedCard {
public:
    virtual ~SimulatedCard() = default;

    virtual Bytes atr() const = 0;
    // Power-up, warm reset or power-down: the card's volatile state goes.
    virtual void reset() = 0;
    // The answer (data, then the two status bytes) to one command. Nullopt
    // when the card left the reader before it answered; the reader then
    // reports the removal. Called from any thread.
    virtual std::optional<Bytes> transmit(std::span<const std::uint8_t> command) = 0;
};

// Command bytes -> answer bytes, or nullopt for a card pulled out mid-command.
using CardResponder = std::function<std::optional<Bytes>(std::span<const std::uint8_t>)>;

// A card that answers with a test's function; reset does nothing. The
// function must be safe to call from the thread the reader calls from.
class ResponderCard final : public SimulatedCard {
public:
    explicit ResponderCard(CardResponder responder, Bytes atr = {0x3B, 0x02, 0x14, 0x50})
        : responder_(std::move(responder)), atr_(std::move(atr)) {}

    Bytes atr() const override { return atr_; }
    void reset() override {}
    std::optional<Bytes> transmit(std::span<const std::uint8_t> command) override {
        return responder_(command);
    }

private:
    CardResponder responder_;
    Bytes atr_;
};
