// The scripted PC/SC table of the reader core's tests.

#include "fake_pcsc.h"

#include <algorithm>
#include <chrono>
#include <cstring>

// Plays the PC/SC service in memory: tests set readers, card, answers and failures from their own
// thread while the code under test calls the table, all under one mutex. An operation logs its
// call first, then returns a forced failure if one is set, then checks its handle; release_context
// and cancel ignore forced failures. Status queries with a finite timeout answer at once from the
// card state, while endless waits are fed only by push_status. The condition variable changed_
// wakes both those waits and the tests that watch for them.
void FakePcsc::set_readers(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    readers_ = std::move(names);
    raw_list_ = false;
}

// The bytes are handed out as they are, with no terminators added, so a test can give a malformed
// list. connect still goes by the names from set_readers.
void FakePcsc::set_list_bytes(std::string bytes) {
    std::lock_guard lock(mutex_);
    list_bytes_ = std::move(bytes);
    raw_list_ = true;
}

// Unlike fail, this runs out: after the given number of refusals, establish_context succeeds
// again.
void FakePcsc::fail_establish(std::uint32_t result, int times) {
    std::lock_guard lock(mutex_);
    establish_result_ = result;
    establish_failures_ = times;
}

// Stays in force for every later call of the operation. A result of 0 counts as no failure, so it
// lifts an earlier one.
void FakePcsc::fail(const std::string& operation, std::uint32_t result) {
    std::lock_guard lock(mutex_);
    failures_[operation] = result;
}

// Seen by connect and by finite status queries, but does not wake an endless wait; that takes
// push_status.
void FakePcsc::insert_card(Bytes atr) {
    std::lock_guard lock(mutex_);
    card_present_ = true;
    atr_ = std::move(atr);
}

// The ATR and any open card handles stay, so status on an open handle still answers as before.
void FakePcsc::remove_card() {
    std::lock_guard lock(mutex_);
    card_present_ = false;
}

void FakePcsc::set_powered(bool powered) {
    std::lock_guard lock(mutex_);
    powered_ = powered;
}

void FakePcsc::set_active_protocol(std::uint32_t protocol) {
    std::lock_guard lock(mutex_);
    active_protocol_ = protocol;
}

void FakePcsc::queue_answer(Bytes answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

// Each status is used up by one wait. One pushed while nobody waits stays queued for the next
// wait.
void FakePcsc::push_status(std::uint32_t result, std::uint32_t event_state) {
    std::lock_guard lock(mutex_);
    statuses_.push_back({result, event_state});
    changed_.notify_all();
}

std::vector<FakePcsc::Call> FakePcsc::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Calls that failed count too, since logging comes before any check.
int FakePcsc::count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const Call& call) { return call.name == operation; }));
}

std::vector<Bytes> FakePcsc::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::uint32_t> FakePcsc::wait_states() const {
    std::lock_guard lock(mutex_);
    return wait_states_;
}

int FakePcsc::open_contexts() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(contexts_.size());
}

int FakePcsc::open_cards() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(cards_.size());
}

// Both conditions are needed: a waiter stays listed until it wakes, so with a status still queued
// it has yet to take it. Returns false after five seconds, so a stuck monitor fails the test and
// does not hang it.
bool FakePcsc::wait_until_waiting() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [this] { return !waiting_.empty() && statuses_.empty(); });
}

// True when the queue is used up and no endless wait is running, as after the monitor has ended.
// It also holds briefly between two waits.
bool FakePcsc::wait_until_idle() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [this] { return waiting_.empty() && statuses_.empty(); });
}

// --- the table ---

std::uint32_t FakePcsc::log(const std::string& operation, std::uint32_t value) {
    // The caller must hold the mutex already; it is not recursive, so locking here would deadlock.
    calls_.push_back({operation, value});
    const auto found = failures_.find(operation);
    return found == failures_.end() ? 0 : found->second;
}

bool FakePcsc::context_known(VXLX_scard_context context) const {
    return contexts_.count(context) != 0;
}

bool FakePcsc::card_known(VXLX_scard_handle card) const { return cards_.count(card) != 0; }

std::uint32_t FakePcsc::establish_context(VXLX_scard_context* context) {
    std::lock_guard lock(mutex_);
    if (const std::uint32_t failure = log("establish_context")) return failure;
    // Comes after a failure set through fail, which does not use up one of these refusals.
    if (establish_failures_ > 0) {
        --establish_failures_;
        return establish_result_;
    }
    *context = next_context_++;
    contexts_.insert(*context);
    return 0;
}

std::uint32_t FakePcsc::release_context(VXLX_scard_context context) {
    std::lock_guard lock(mutex_);
    // The result is dropped, so a forced failure cannot keep a context open and upset
    // open_contexts.
    log("release_context");
    return contexts_.erase(context) ? 0 : VXLX_SCARD_E_INVALID_HANDLE;
}

std::uint32_t FakePcsc::list_readers(VXLX_scard_context context, char* names, std::uint32_t* size) {
    std::lock_guard lock(mutex_);
    if (const std::uint32_t failure = log("list_readers")) return failure;
    if (!context_known(context)) return VXLX_SCARD_E_INVALID_HANDLE;
    std::string list = list_bytes_;
    // Builds the PC/SC multi-string: each name ends in a zero and one more zero ends the list, so
    // "A" and "B" become A, 0, B, 0, 0.
    if (!raw_list_) {
        if (readers_.empty()) return VXLX_SCARD_E_NO_READERS_AVAILABLE;
        list.clear();
        for (const std::string& name : readers_) list += name + '\0';
        list += '\0';
    }
    // The size is left unchanged, so the caller does not learn how much room it would need.
    if (list.size() > *size) return 0x80100008;  // insufficient buffer
    std::memcpy(names, list.data(), list.size());
    *size = static_cast<std::uint32_t>(list.size());
    return 0;
}

std::uint32_t FakePcsc::connect(VXLX_scard_context context, const char* reader, std::uint32_t,
                                std::uint32_t protocols, VXLX_scard_handle* card,
                                std::uint32_t* active_protocol) {
    std::lock_guard lock(mutex_);
    if (const std::uint32_t failure = log("connect", protocols)) return failure;
    if (!context_known(context)) return VXLX_SCARD_E_INVALID_HANDLE;
    if (std::find(readers_.begin(), readers_.end(), reader) == readers_.end())
        return VXLX_SCARD_E_UNKNOWN_READER;
    if (!card_present_) return VXLX_SCARD_E_NO_SMARTCARD;
    *card = next_card_++;
    cards_.insert(*card);
    *active_protocol = active_protocol_;
    return 0;
}

std::uint32_t FakePcsc::reconnect(VXLX_scard_handle card, std::uint32_t, std::uint32_t,
                                  std::uint32_t initialization, std::uint32_t* active_protocol) {
    std::lock_guard lock(mutex_);
    if (const std::uint32_t failure = log("reconnect", initialization)) return failure;
    if (!card_known(card)) return VXLX_SCARD_E_INVALID_HANDLE;
    // Any reconnect powers the card, whichever initialization was asked for; the log keeps that
    // value for tests to check.
    powered_ = true;
    *active_protocol = active_protocol_;
    return 0;
}

std::uint32_t FakePcsc::disconnect(VXLX_scard_handle card, std::uint32_t disposition) {
    std::lock_guard lock(mutex_);
    // A forced failure returns before the handle is erased, so open_cards goes on counting it.
    if (const std::uint32_t failure = log("disconnect", disposition)) return failure;
    if (!cards_.erase(card)) return VXLX_SCARD_E_INVALID_HANDLE;
    // Power belongs to the one fake card and not to the handle, so a later connection sees it off
    // until a reconnect or set_powered.
    if (disposition == VXLX_SCARD_UNPOWER_CARD) powered_ = false;
    return 0;
}

std::uint32_t FakePcsc::begin_transaction(VXLX_scard_handle card) {
    std::lock_guard lock(mutex_);
    if (const std::uint32_t failure = log("begin_transaction")) return failure;
    // Transactions are not tracked: any open card is accepted, and an end without a begin
    // succeeds. Tests judge the pairing from the call log.
    return card_known(card) ? 0 : VXLX_SCARD_E_INVALID_HANDLE;
}

std::uint32_t FakePcsc::end_transaction(VXLX_scard_handle card, std::uint32_t disposition) {
    std::lock_guard lock(mutex_);
    if (const std::uint32_t failure = log("end_transaction", disposition)) return failure;
    return card_known(card) ? 0 : VXLX_SCARD_E_INVALID_HANDLE;
}

std::uint32_t FakePcsc::status(VXLX_scard_handle card, std::uint32_t* state,
                               std::uint32_t* protocol, std::uint8_t* atr,
                               std::uint32_t* atr_length) {
    std::lock_guard lock(mutex_);
    if (const std::uint32_t failure = log("status")) return failure;
    if (!card_known(card)) return VXLX_SCARD_E_INVALID_HANDLE;
    if (atr_.size() > *atr_length) return 0x80100008;
    *state = powered_ ? VXLX_SCARD_POWERED : 0;
    *protocol = active_protocol_;
    std::copy(atr_.begin(), atr_.end(), atr);
    *atr_length = static_cast<std::uint32_t>(atr_.size());
    return 0;
}

std::uint32_t FakePcsc::get_status_change(VXLX_scard_context context, std::uint32_t timeout,
                                          VXLX_scard_reader_state* states, std::uint32_t count) {
    // A unique_lock, because the endless wait has to give up the mutex while it sleeps.
    std::unique_lock lock(mutex_);
    if (const std::uint32_t failure = log("get_status_change", timeout)) return failure;
    if (!context_known(context)) return VXLX_SCARD_E_INVALID_HANDLE;
    if (count != 1) return 0x80100004;  // the module asks for one reader only
    VXLX_scard_reader_state& state = states[0];
    if (timeout == VXLX_SCARD_INFINITE) return wait_endlessly(lock, context, state);
    if (!card_present_) {
        state.event_state = VXLX_SCARD_STATE_EMPTY;
        state.atr_length = 0;
        return 0;
    }
    state.event_state = VXLX_SCARD_STATE_PRESENT;
    // An ATR longer than the state's field is cut to fit, and the length given is that of the cut.
    state.atr_length = static_cast<std::uint32_t>(std::min<std::size_t>(atr_.size(), sizeof state.atr));
    std::copy_n(atr_.begin(), state.atr_length, state.atr);
    return 0;
}

std::uint32_t FakePcsc::wait_endlessly(std::unique_lock<std::mutex>& lock,
                                       VXLX_scard_context context, VXLX_scard_reader_state& state) {
    wait_states_.push_back(state.current_state);
    // Listing the context before sleeping is what lets cancel reach this wait and
    // wait_until_waiting see it.
    waiting_.insert(context);
    changed_.notify_all();
    // Sleeping releases the mutex, so push_status and cancel can run. On waking, either a status
    // is queued or this context was cancelled.
    changed_.wait(lock, [&] { return !statuses_.empty() || cancelled_.count(context); });
    waiting_.erase(context);
    changed_.notify_all();
    // A cancel wins over a queued status, which stays for a later wait. Erasing the mark keeps the
    // next wait on this context from being cancelled too. Past this line the queue cannot be
    // empty, so front() is valid.
    if (cancelled_.erase(context)) return VXLX_SCARD_E_CANCELLED;
    const Status next = statuses_.front();
    statuses_.pop_front();
    // Taking the last status may be just what wait_until_waiting or wait_until_idle is looking
    // for.
    changed_.notify_all();
    state.event_state = next.event_state;
    return next.result;
}

std::uint32_t FakePcsc::transmit(VXLX_scard_handle card, std::uint32_t protocol,
                                 const std::uint8_t* command, std::uint32_t length,
                                 std::uint8_t* answer, std::uint32_t* answer_length) {
    std::lock_guard lock(mutex_);
    if (const std::uint32_t failure = log("transmit", protocol)) return failure;
    if (!card_known(card)) return VXLX_SCARD_E_INVALID_HANDLE;
    commands_.emplace_back(command, command + length);
    // With nothing queued the card answers 90 00, the ISO 7816 status for success, so tests queue
    // only the answers they care about.
    Bytes reply{0x90, 0x00};
    if (!answers_.empty()) {
        reply = std::move(answers_.front());
        answers_.pop_front();
    }
    // The answer has already left the queue by now, so a retry with a larger buffer gets the next
    // one.
    if (reply.size() > *answer_length) return 0x80100008;
    std::copy(reply.begin(), reply.end(), answer);
    *answer_length = static_cast<std::uint32_t>(reply.size());
    return 0;
}

std::uint32_t FakePcsc::cancel(VXLX_scard_context context) {
    std::lock_guard lock(mutex_);
    log("cancel");
    if (!context_known(context)) return VXLX_SCARD_E_INVALID_HANDLE;
    // A cancel with no wait under way is logged and returns 0 but leaves no mark, so a wait that
    // starts later still blocks. stop_monitor must therefore repeat its cancel until the monitor
    // has ended.
    if (waiting_.count(context)) {
        cancelled_.insert(context);
        changed_.notify_all();
    }
    return 0;
}
