#pragma once
// FakePcsc: a scripted PC/SC table for the reader core's unit tests. Readers
// and a card are set by the test; each call is logged; failures are scripted
// per call; the monitor's endless waits take their answers from a queue the
// test fills and end on cancel, which (as in pcsc-lite) reaches only a wait
// in progress. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pcsc_api.h"

using Bytes = std::vector<std::uint8_t>;

class FakePcsc final : public VXLX_pcsc_api {
public:
    struct Call {
        std::string name;         // the table's operation
        std::uint32_t value = 0;  // protocols, disposition, timeout or length
    };

    // --- set-up ---
    void set_readers(std::vector<std::string> names);
    // The list exactly as these bytes, terminators or not.
    void set_list_bytes(std::string bytes);
    // The next `times` establish_context calls answer `result`.
    void fail_establish(std::uint32_t result, int times);
    // Every later call of `operation` answers `result` (0 clears).
    void fail(const std::string& operation, std::uint32_t result);
    void insert_card(Bytes atr);
    void remove_card();
    void set_powered(bool powered);
    void set_active_protocol(std::uint32_t protocol);
    // The next transmit's answer.
    void queue_answer(Bytes answer);
    // The answer to the next endless wait: its result and event state.
    void push_status(std::uint32_t result, std::uint32_t event_state);

    // --- what the fake saw ---
    std::vector<Call> calls() const;
    int count(const std::string& operation) const;
    std::vector<Bytes> commands() const;
    // The current states the endless waits were given, in order.
    std::vector<std::uint32_t> wait_states() const;
    // Contexts established and not released.
    int open_contexts() const;
    // Card handles connected and not disconnected.
    int open_cards() const;
    // Blocks until an endless wait is in progress with nothing queued for it
    // (at most 5 s; false then).
    bool wait_until_waiting() const;
    // Blocks until every queued answer was taken and no endless wait is in
    // progress (at most 5 s; false then): a monitor that ended.
    bool wait_until_idle() const;

    // --- VXLX_pcsc_api ---
    std::uint32_t establish_context(VXLX_scard_context* context) override;
    std::uint32_t release_context(VXLX_scard_context context) override;
    std::uint32_t list_readers(VXLX_scard_context context, char* names,
                               std::uint32_t* size) override;
    std::uint32_t connect(VXLX_scard_context context, const char* reader, std::uint32_t share_mode,
                          std::uint32_t protocols, VXLX_scard_handle* card,
                          std::uint32_t* active_protocol) override;
    std::uint32_t reconnect(VXLX_scard_handle card, std::uint32_t share_mode,
                            std::uint32_t protocols, std::uint32_t initialization,
                            std::uint32_t* active_protocol) override;
    std::uint32_t disconnect(VXLX_scard_handle card, std::uint32_t disposition) override;
    std::uint32_t begin_transaction(VXLX_scard_handle card) override;
    std::uint32_t end_transaction(VXLX_scard_handle card, std::uint32_t disposition) override;
    std::uint32_t status(VXLX_scard_handle card, std::uint32_t* state, std::uint32_t* protocol,
                         std::uint8_t* atr, std::uint32_t* atr_length) override;
    std::uint32_t get_status_change(VXLX_scard_context context, std::uint32_t timeout,
                                    VXLX_scard_reader_state* states, std::uint32_t count) override;
    std::uint32_t transmit(VXLX_scard_handle card, std::uint32_t protocol,
                           const std::uint8_t* command, std::uint32_t length,
                           std::uint8_t* answer, std::uint32_t* answer_length) override;
    std::uint32_t cancel(VXLX_scard_context context) override;

private:
    struct Status {
        std::uint32_t result;
        std::uint32_t event_state;
    };

    // Logs the call and answers its scripted failure (or 0); mutex_ held.
    std::uint32_t log(const std::string& operation, std::uint32_t value = 0);
    bool context_known(VXLX_scard_context context) const;
    bool card_known(VXLX_scard_handle card) const;
    std::uint32_t wait_endlessly(std::unique_lock<std::mutex>& lock, VXLX_scard_context context,
                                 VXLX_scard_reader_state& state);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> readers_{"Fake PCD 0"};
    std::string list_bytes_;
    bool raw_list_ = false;
    int establish_failures_ = 0;
    std::uint32_t establish_result_ = 0;
    std::map<std::string, std::uint32_t> failures_;
    bool card_present_ = false;
    Bytes atr_;
    bool powered_ = true;
    std::uint32_t active_protocol_ = VXLX_SCARD_PROTOCOL_T0;
    std::deque<Bytes> answers_;
    std::deque<Status> statuses_;
    std::set<VXLX_scard_context> contexts_;
    std::set<VXLX_scard_handle> cards_;
    VXLX_scard_context next_context_ = 1;
    VXLX_scard_handle next_card_ = 0x100;
    std::set<VXLX_scard_context> waiting_;
    std::set<VXLX_scard_context> cancelled_;
    std::vector<Call> calls_;
    std::vector<Bytes> commands_;
    std::vector<std::uint32_t> wait_states_;
};
