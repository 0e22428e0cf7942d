// The registry calls' codec, the host's reading with the keys' rules, and
// the client's route over a pooled connection. A value may be a secret (a
// kept logon password): what it passes through on either end is wiped
// before it is given back, the answer's bytes, the values read and the
// answer's room as it grows.

#include "machine/registry_requests.h"

#include <cstring>
#include <optional>
#include <type_traits>

#include "machine/kernel_connection_pool.h"
#include "machine/kernel_frame.h"
#include "machine/machine.h"
#include "win32/errors.h"
#include "win32/text.h"
#include "vxlx/secure.h"
#include "vxlx/wiped_on_exit.h"

namespace machine {
namespace {

// Both ends of a registry read share one byte layout. encode_registry_request packs a path and a
// name with a Writer; execute_registry_call unpacks them with a Reader, asks may_read, and has
// run_call put what the store gives into a second Writer. KernelRegistryRoute sends such a payload
// over a leased connection and parses the reply with Reader, so Writer and Reader must change
// together. The client takes the registry's own error from the reply's information field, and a
// failed request from its status.
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
// Room asked for an answer first; a larger one is asked for again with the
// framing's whole room.
constexpr std::uint32_t first_room = 64u << 10;

// Overwrites the data bytes only; the name and type stay readable.
void wipe(win32::RegistryValue& value) { vxlx::secure_zero(value.data.data(), value.data.size()); }

// An answer's bytes; every block it outgrows is wiped as it is let go.
class Writer {
public:
    void u32(std::uint32_t v) {
        // Low byte first, whatever the processor's order: 0x00010203 goes out as 03 02 01 00.
        for (int i = 0; i < 4; ++i) bytes_.push_back(std::byte(v >> (8 * i)));
    }
    void text(std::u16string_view t) {
        // The count is in UTF-16 units, not bytes, with no terminator: "Vx" becomes 02 00 00 00 56
        // 00 78 00.
        u32(std::uint32_t(t.size()));
        for (const char16_t c : t) bytes_.insert(bytes_.end(), {std::byte(c & 0xFF), std::byte(c >> 8)});
    }
    void blob(std::span<const BYTE> b) {
        u32(std::uint32_t(b.size()));
        for (const BYTE c : b) bytes_.push_back(std::byte(c));
    }
    void value(const win32::RegistryValue& v) {
        text(v.name);
        u32(v.type);
        blob(v.data);
    }
    std::span<const std::byte> bytes() const { return bytes_; }

private:
    std::vector<std::byte, vxlx::CleansingAllocator<std::byte>> bytes_;
};

// Reads what a Writer wrote, checking each count against what is left
// (64-bit arithmetic) before it is used.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
    bool done() const { return at_ == bytes_.size(); }
    std::optional<std::uint32_t> u32() {
        // at_ never passes the size, so the subtraction cannot wrap; a short rest fails without
        // moving at_.
        if (bytes_.size() - at_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(bytes_[at_ + i]) << (8 * i);
        at_ += 4;
        return v;
    }
    std::optional<std::u16string> text() {
        const auto count = u32();
        // In 32 bits a count of 0x80000000 would double to 0 and pass. The check also comes before
        // the string is allocated, so a false count cannot ask for more room than the payload
        // justifies.
        if (!count || std::uint64_t{*count} * 2 > bytes_.size() - at_) return std::nullopt;
        std::u16string t(*count, u'\0');
        for (auto& c : t) {
            c = char16_t(std::uint16_t(bytes_[at_]) | std::uint16_t(bytes_[at_ + 1]) << 8);
            at_ += 2;
        }
        return t;
    }
    std::optional<win32::RegistryValue> value() {
        win32::RegistryValue v;
        const auto name = text();
        // Each part is read only if the one before it was, so the single test of length below
        // covers name, type and length together.
        const auto type = name ? u32() : std::nullopt;
        const auto length = type ? u32() : std::nullopt;
        if (!length || *length > bytes_.size() - at_) return std::nullopt;
        const auto* data = reinterpret_cast<const BYTE*>(bytes_.data() + at_);
        at_ += *length;
        return win32::RegistryValue{*name, *type, std::vector<BYTE>(data, data + *length)};
    }

private:
    std::span<const std::byte> bytes_;
    std::size_t at_ = 0;
};

// The keys' rules for a reader: the machine's keys, the list of hives and
// the caller's own hive.
bool may_read(std::u16string_view path, const win32::Principal& who) {
    if (who.administrator || who.local_system) return true;
    // Without a backslash this is npos, and the substr below then takes the whole path as the
    // root.
    const std::size_t first = path.find(u'\\');
    const std::u16string_view root = path.substr(0, first);
    if (win32::equals_ignore_case(root, u"MACHINE")) return true;
    if (!win32::equals_ignore_case(root, u"USER")) return false;
    // The bare root is open to everyone, as subkeys on it names the hives without entering one.
    if (first == path.npos) return true;
    const std::u16string_view rest = path.substr(first + 1);
    // The whole component is compared, so a hive whose SID merely begins with the caller's does
    // not match, while keys at any depth below the caller's own hive do.
    return win32::equals_ignore_case(rest.substr(0, rest.find(u'\\')), who.user.text());
}

DWORD run_call(win32::RegistryStore& store, RegistryCall call, std::u16string_view path,
               std::u16string_view name, Writer& answer) {
    switch (call) {
    case RegistryCall::open_key: return store.open_key(path);
    case RegistryCall::query_value: {
        win32::RegistryValue value;
        const DWORD e = store.query_value(path, name, value);
        if (!e) answer.value(value);
        // Wiped on failure too, in case the store filled part of it before giving up.
        wipe(value);
        return e;
    }
    case RegistryCall::subkeys: {
        std::vector<std::u16string> names;
        const DWORD e = store.subkeys(path, names);
        for (const auto& n : names) answer.text(n);
        return e;
    }
    case RegistryCall::values: {
        std::vector<win32::RegistryValue> values;
        const DWORD e = store.values(path, values);
        for (auto& v : values) {
            answer.value(v);
            wipe(v);
        }
        return e;
    }
    }
    return ERROR_INVALID_PARAMETER;
}

// Keeps no state of its own: each call leases a connection for itself and lets it go on return.
class KernelRegistryRoute : public win32::RegistryRoute {
public:
    DWORD open_key(std::u16string_view path) override {
        std::vector<std::byte> answer;
        return call(RegistryCall::open_key, path, {}, answer);
    }
    DWORD query_value(std::u16string_view path, std::u16string_view name, win32::RegistryValue& value) override {
        std::vector<std::byte> answer;
        const vxlx::WipedOnExit wiped(answer);
        // On an error the caller's value is left as it was.
        if (const DWORD e = call(RegistryCall::query_value, path, name, answer)) return e;
        Reader r(answer);
        auto read = r.value();
        // One value must fill the answer exactly; bytes left over mean the two ends disagree on
        // the layout.
        if (!read || !r.done()) return ERROR_REGISTRY_IO_FAILED;
        value = std::move(*read);
        return ERROR_SUCCESS;
    }
    DWORD subkeys(std::u16string_view path, std::vector<std::u16string>& names) override {
        return list(RegistryCall::subkeys, path, names, &Reader::text);
    }
    DWORD values(std::u16string_view path, std::vector<win32::RegistryValue>& values) override {
        return list(RegistryCall::values, path, values, &Reader::value);
    }

private:
    // An answer of items one after another, each read by `read`.
    template <class Item>
    static DWORD list(RegistryCall c, std::u16string_view path, std::vector<Item>& items,
                      std::optional<Item> (Reader::*read)()) {
        std::vector<std::byte> answer;
        const vxlx::WipedOnExit wiped(answer);
        if (const DWORD e = call(c, path, {}, answer)) return e;
        // An empty answer is a valid list of no items. Items are added to whatever the caller's
        // vector already holds.
        for (Reader r(answer); !r.done();) {
            std::optional<Item> item = (r.*read)();
            if (!item) {
                // clear() would free the values read so far with their bytes still in memory. Key
                // names take no wipe, and wipe has no form for them, hence the compile-time test.
                if constexpr (std::is_same_v<Item, win32::RegistryValue>)
                    for (auto& v : items) wipe(v);
                // One bad item drops the whole list, so a caller never takes a partial one for
                // complete.
                return items.clear(), ERROR_REGISTRY_IO_FAILED;
            }
            items.push_back(std::move(*item));
        }
        return ERROR_SUCCESS;
    }

    static DWORD call(RegistryCall call, std::u16string_view path, std::u16string_view name,
                      std::vector<std::byte>& answer) {
        const Machine* m = current_machine();
        std::unique_ptr<PooledConnection> connection;
        if (!m || !NT_SUCCESS(PooledConnection::lease(*m, connection))) return ERROR_ACCESS_DENIED;
        const std::vector<std::byte> payload = encode_registry_request(path, name);
        // A small answer costs one request of 64 KiB room. A larger one runs the whole call again
        // with kernel_frame_cap, which is harmless as these calls only read.
        for (const std::uint32_t room : {first_room, kernel_frame_cap}) {
            ControlReply r = connection->request(static_cast<std::uint16_t>(KernelOp::registry),
                                                 static_cast<std::uint32_t>(call), 0, payload, room);
            if (!NT_SUCCESS(r.status)) return ERROR_REGISTRY_IO_FAILED;
            // With the full room already given, ERROR_MORE_DATA is not retried but goes back to
            // the caller as the call's result.
            if (r.information == ERROR_MORE_DATA && room < kernel_frame_cap) continue;
            // Moving hands over the buffer itself, so the caller's WipedOnExit covers the received
            // bytes and no second copy is left.
            answer = std::move(r.output);
            return static_cast<DWORD>(r.information);
        }
        return ERROR_MORE_DATA;
    }
};

}  // namespace

// The name is written even when empty, because the host expects two texts for each call: "MACHINE"
// with no name takes 4 + 14 + 4 = 22 bytes.
std::vector<std::byte> encode_registry_request(std::u16string_view path, std::u16string_view name) {
    Writer w;
    w.text(path);
    w.text(name);
    return {w.bytes().begin(), w.bytes().end()};
}

DWORD execute_registry_call(const win32::Identity& caller, std::uint32_t call,
                            std::span<const std::byte> payload, std::uint32_t out_length,
                            std::vector<std::byte>& out) {
    // Cleared first, so each early return below leaves no bytes from an earlier call.
    out.clear();
    Reader request(payload);
    const auto path = request.text();
    const auto name = path ? request.text() : std::nullopt;
    // The range check must precede the cast to RegistryCall below. A missing path also leaves name
    // empty, so one test covers both texts.
    if (!name || !request.done() || call < 1 || call > 4) return ERROR_INVALID_PARAMETER;
    // Asked before the store is opened, so a refused caller gets the same answer whether or not
    // the key exists.
    if (!may_read(*path, win32::principal_of(caller))) return ERROR_ACCESS_DENIED;
    DWORD error = ERROR_SUCCESS;
    const std::shared_ptr<win32::RegistryStore> store = win32::machine_registry(error);
    if (!store) return error;
    Writer answer;
    error = run_call(*store, static_cast<RegistryCall>(call), *path, *name, answer);
    // An answer of exactly out_length bytes still fits. A larger one replaces the call's own
    // result and leaves out empty, which is what makes the client ask again.
    if (answer.bytes().size() > out_length) return ERROR_MORE_DATA;
    out.assign(answer.bytes().begin(), answer.bytes().end());
    return error;
}

std::shared_ptr<win32::RegistryRoute> make_kernel_registry_route() {
    return std::make_shared<KernelRegistryRoute>();
}

}  // namespace machine
