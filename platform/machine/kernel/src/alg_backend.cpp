// The counting, failing and handle-keeping wrapper around an algorithm
// engine, and the table of plain entry points that reaches it: each live
// backend owns one of 16 slots, each slot has its own set of functions.

#include "machine/alg_backend.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "vxlx/secure.h"

namespace machine {
namespace {

// Carries a call from a plain function table to one backend object and on to its engine. Entry
// finds the backend through its slot; the backend counts the call, fails it if a fault is due,
// turns away handles already released, and only then asks the engine. One mutex in State covers
// the counters, faults and handle records, and it is let go before the engine runs. open() claims
// the slot, and a table may be called only while its backend still holds that slot.
constexpr std::size_t slot_count = 16;
std::array<std::atomic<AlgBackend*>, slot_count> slots{};

// The table's functions carry no context argument, so the slot number is compiled into each set as
// S; that is how two backends with identical signatures are told apart. at() does not test for an
// empty slot, so a backend must be alive for the whole call.
template <std::size_t S>
struct Entry {
    static AlgBackend& at() { return *slots[S].load(); }
    static void get_info(VXALG_info* i) { at().get_info(i); }
    static DWORD set_key(DWORD f, WORD l, const BYTE* k, DWORD* h) { return at().set_key(f, l, k, h); }
    static DWORD update_key(DWORD h, WORD l, const BYTE* k) { return at().update_key(h, l, k); }
    static DWORD release_key(DWORD h) { return at().release_key(h); }
    static DWORD crypt(WORD m, DWORD h, WORD il, const BYTE* iv, DWORD l, void* b) {
        return at().crypt(m, h, il, iv, l, b);
    }
    static DWORD crypt_bytes(WORD m, DWORD h, DWORD iv, DWORD l, void* b) {
        return at().crypt_bytes(m, h, iv, l, b);
    }
    static DWORD crypt_blocks(WORD m, DWORD h, DWORD f, DWORD s, DWORD c, void* b) {
        return at().crypt_blocks(m, h, f, s, c, b);
    }
    static DWORD generate_key(DWORD f, BYTE* b, WORD bl, WORD kl, DWORD* h) {
        return at().generate_key(f, b, bl, kl, h);
    }
    static const void* get_boot_image(DWORD* s) { return at().get_boot_image(s); }
    static constexpr VXALG_interface table() {
        // The order must follow the members of VXALG_interface, since they are filled by position;
        // the last {} zeroes the member after get_boot_image.
        return {get_info, set_key, update_key, release_key, crypt, crypt_bytes, crypt_blocks,
                generate_key, get_boot_image, {}};
    }
};

template <std::size_t... S>
constexpr std::array<VXALG_interface, slot_count> make_tables(std::index_sequence<S...>) {
    return {Entry<S>::table()...};
}
// Built at compile time with static lifetime, so a reference from table() outlives the backend,
// though its functions need the backend.
constexpr std::array<VXALG_interface, slot_count> tables = make_tables(std::make_index_sequence<slot_count>{});

struct Fault {
    // Calls left until the failing one, that one included; 0 means no failure is pending.
    std::size_t countdown = 0;
    bool from_then_on = false;
    // Set once the countdown has run out with from_then_on; every later call of the entry then
    // fails.
    bool failing = false;
    DWORD status = 0;
};

}  // namespace

struct AlgBackend::State {
    std::unique_ptr<AlgEngine> engine;
    // Index into slots and tables, or slot_count for a backend that owns none.
    std::size_t slot;
    mutable std::mutex mutex;
    std::array<std::size_t, alg_entry_count> calls{};
    std::array<Fault, alg_entry_count> faults{};
    std::set<DWORD> live;       // handles handed out and not released
    std::set<DWORD> released;   // refused without reaching the engine
    std::map<DWORD, vxlx::SecureBytes> given;  // key bytes as the caller gave them

    // Counts the call; the failure status when this call is to fail.
    std::optional<DWORD> enter(AlgEntry entry) {
        std::lock_guard lock(mutex);
        const auto i = static_cast<std::size_t>(entry);
        // Counted before the fault is looked at, so calls() includes the calls that were made to
        // fail.
        ++calls[i];
        Fault& f = faults[i];
        if (f.failing) return f.status;
        // With a countdown of 3, two calls pass (3 to 2, 2 to 1) and the third fails. The
        // countdown then rests at 0, so a fourth call passes unless from_then_on set failing.
        if (f.countdown && --f.countdown == 0) {
            f.failing = f.from_then_on;
            return f.status;
        }
        return std::nullopt;
    }
    bool refused(DWORD handle) const {
        std::lock_guard lock(mutex);
        // Only handles known to be released are refused here; one that was never handed out goes
        // to the engine, which judges it.
        return released.count(handle) != 0;
    }
    void keep(DWORD handle, WORD length, const BYTE* key) {
        std::lock_guard lock(mutex);
        live.insert(handle);
        // An engine may hand out a number again after releasing it; left in released, the new
        // handle would be refused.
        released.erase(handle);
        // A null key gives an empty range whatever the length says, so nothing is read through it.
        given[handle].assign(key, key + (key ? length : 0));
    }
};

NTSTATUS AlgBackend::open(std::string_view spec, std::unique_ptr<AlgBackend>& out, DWORD algorithm_id) {
    std::unique_ptr<AlgEngine> engine;
    if (spec == "builtin:test") {
        engine = make_test_engine(algorithm_id);
    } else if (spec == "builtin:identity") {
        engine = make_identity_engine(algorithm_id);
    } else if (spec.starts_with("module:")) {
        // Skips the seven characters of "module:"; the rest is the path. algorithm_id is not used
        // for a module, which reports its own.
        engine = load_module_engine(std::string(spec.substr(7)).c_str());
        if (!engine) return STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    for (std::size_t s = 0; s < slot_count; ++s) {
        // Set afresh on each turn, because a failed exchange overwrites it with the slot's current
        // owner.
        AlgBackend* none = nullptr;
        auto backend = std::unique_ptr<AlgBackend>(new AlgBackend(std::move(engine), s));
        if (slots[s].compare_exchange_strong(none, backend.get())) {
            out = std::move(backend);
            return STATUS_SUCCESS;
        }
        // The slot was taken: the engine is recovered for the next try, and the losing backend is
        // marked slotless so that its destructor does not clear the owner's slot.
        engine = std::move(backend->state_->engine);
        backend->state_->slot = slot_count;  // owns no slot
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

AlgBackend::AlgBackend(std::unique_ptr<AlgEngine> engine, std::size_t slot)
    : state_(std::make_unique<State>()) {
    state_->engine = std::move(engine);
    state_->slot = slot;
}

AlgBackend::~AlgBackend() {
    // Runs before state_ is destroyed, so the slot is empty by the time the engine goes.
    if (state_->slot < slot_count) slots[state_->slot].store(nullptr);
}

const VXALG_interface& AlgBackend::table() const { return tables[state_->slot]; }

DWORD AlgBackend::algorithm_id() {
    VXALG_info info{};
    // Asks the engine directly, so this query is neither counted nor subject to a get_info fault.
    state_->engine->get_info(&info);
    return info.algorithm_id;
}

std::size_t AlgBackend::calls(AlgEntry entry) const {
    std::lock_guard lock(state_->mutex);
    return state_->calls[static_cast<std::size_t>(entry)];
}

void AlgBackend::fail_nth(AlgEntry entry, std::size_t n, bool from_then_on, DWORD status) {
    std::lock_guard lock(state_->mutex);
    // Replaces any earlier fault of the entry. n counts from this call on, not from the backend's
    // creation, and n of 0 just clears the fault.
    state_->faults[static_cast<std::size_t>(entry)] = {n, from_then_on, false, status};
}

std::optional<std::vector<BYTE>> AlgBackend::key_of(DWORD handle) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->live.count(handle)) return std::nullopt;
    }
    // The engine's own form of the key comes first, which may differ from what the caller passed:
    // the built-in engines give 32 padded bytes. The caller's bytes serve when the engine has no
    // answer.
    if (auto key = state_->engine->key_of(handle)) return key;
    std::lock_guard lock(state_->mutex);
    const vxlx::SecureBytes& given = state_->given.at(handle);
    return std::vector<BYTE>(given.begin(), given.end());
}

void AlgBackend::power_off() {
    std::set<DWORD> live;
    {
        std::lock_guard lock(state_->mutex);
        // The handles move to released under the lock before the engine drops them, so a call
        // arriving meanwhile is already refused. The engine calls below bypass enter(), so they
        // are not counted and no fault can stop them.
        live.swap(state_->live);
        state_->given.clear();
        state_->released.insert(live.begin(), live.end());
    }
    for (const DWORD handle : live) state_->engine->release_key(handle);
}

void AlgBackend::get_info(VXALG_info* info) {
    if (state_->enter(AlgEntry::get_info)) {
        // There is no status to return, so a failure shows as a zeroed info.
        if (info) *info = VXALG_info{};
        return;
    }
    state_->engine->get_info(info);
}

DWORD AlgBackend::set_key(DWORD flags, WORD length, const BYTE* key, DWORD* handle) {
    if (auto fail = state_->enter(AlgEntry::set_key)) return *fail;
    DWORD status = state_->engine->set_key(flags, length, key, handle);
    if (status == VXALG_OK && handle) state_->keep(*handle, length, key);
    return status;
}

DWORD AlgBackend::update_key(DWORD handle, WORD length, const BYTE* key) {
    if (auto fail = state_->enter(AlgEntry::update_key)) return *fail;
    if (state_->refused(handle)) return VXALG_E_BAD_HANDLE;
    DWORD status = state_->engine->update_key(handle, length, key);
    if (status == VXALG_OK) state_->keep(handle, length, key);
    return status;
}

DWORD AlgBackend::release_key(DWORD handle) {
    if (auto fail = state_->enter(AlgEntry::release_key)) return *fail;
    if (state_->refused(handle)) return VXALG_E_BAD_HANDLE;
    DWORD status = state_->engine->release_key(handle);
    // The records change only after the engine agrees; after a failure, injected or real, the
    // handle stays live and can be released again.
    if (status == VXALG_OK) {
        std::lock_guard lock(state_->mutex);
        state_->live.erase(handle);
        state_->given.erase(handle);
        state_->released.insert(handle);
    }
    return status;
}

DWORD AlgBackend::crypt(WORD mode, DWORD handle, WORD iv_length, const BYTE* iv, DWORD length,
                        void* buffer) {
    if (auto fail = state_->enter(AlgEntry::crypt)) return *fail;
    if (state_->refused(handle)) return VXALG_E_BAD_HANDLE;
    return state_->engine->crypt(mode, handle, iv_length, iv, length, buffer);
}

DWORD AlgBackend::crypt_bytes(WORD mode, DWORD handle, DWORD iv, DWORD length, void* buffer) {
    if (auto fail = state_->enter(AlgEntry::crypt_bytes)) return *fail;
    if (state_->refused(handle)) return VXALG_E_BAD_HANDLE;
    return state_->engine->crypt_bytes(mode, handle, iv, length, buffer);
}

DWORD AlgBackend::crypt_blocks(WORD mode, DWORD handle, DWORD first, DWORD block_size, DWORD count,
                               void* buffer) {
    if (auto fail = state_->enter(AlgEntry::crypt_blocks)) return *fail;
    if (state_->refused(handle)) return VXALG_E_BAD_HANDLE;
    return state_->engine->crypt_blocks(mode, handle, first, block_size, count, buffer);
}

DWORD AlgBackend::generate_key(DWORD flags, BYTE* buffer, WORD buffer_length, WORD key_length,
                               DWORD* handle) {
    if (auto fail = state_->enter(AlgEntry::generate_key)) return *fail;
    DWORD status = state_->engine->generate_key(flags, buffer, buffer_length, key_length, handle);
    // Read after the engine has run, so the bytes kept are those the buffer holds on return.
    if (status == VXALG_OK && handle) state_->keep(*handle, key_length, buffer);
    return status;
}

const void* AlgBackend::get_boot_image(DWORD* size) {
    if (state_->enter(AlgEntry::get_boot_image)) {
        if (size) *size = 0;
        return nullptr;
    }
    return state_->engine->get_boot_image(size);
}

}  // namespace machine
