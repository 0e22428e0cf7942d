// The interface tables, the argument codec of both sides, and the proxies'
// connection. Out parameters: the server starts each from a state the
// method cannot reproduce by writing (a VARIANT filled with a pattern, a
// null BSTR, the caller's own LONG), so "written" is any change.

#include "marshalling.h"

#include <cstring>
#include <map>

#include "com/class_factory.h"

namespace com {

namespace {

// Orders IIDs by their raw bytes. The order means nothing in itself; the map only needs it to be
// consistent, with two IIDs equal exactly when all their bytes are.
struct IidLess {
    bool operator()(const IID& a, const IID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Guards lookups and inserts only. A table found under it is read afterwards without the lock,
// which works because an entry is neither changed nor erased once it is in the map.
std::mutex tables_mutex;
std::map<IID, InterfaceTable, IidLess>& tables() {
    static auto* all = new std::map<IID, InterfaceTable, IidLess>;  // lives as long as the process
    return *all;
}

constexpr std::byte out_pattern{0xA5};

// The type is set back to VT_EMPTY after the fill so that a method which clears or inspects its
// out parameter first meets a valid empty VARIANT, not a type of 0xA5A5.
void fill_pattern(VARIANT& value) {
    std::memset(&value, std::to_integer<int>(out_pattern), sizeof value);
    value.vt = VT_EMPTY;
}

// Compares every byte, padding and reserved fields included, so both sides must come from
// fill_pattern. A method that stores a VT_I4 already differs in the type field.
bool is_pattern(const VARIANT& value) {
    VARIANT pattern;
    fill_pattern(pattern);
    return std::memcmp(&pattern, &value, sizeof value) == 0;
}

bool is_out(ParamKind kind) {
    return kind == ParamKind::variant_out || kind == ParamKind::long_out ||
           kind == ParamKind::bstr_out;
}

// An IUnknown of a remote object that has no table of its own.
class UnknownProxy final : public ProxyOf<IUnknown, IID_IUnknown> {
public:
    using ProxyOf::ProxyOf;
};

}  // namespace

// IUnknown and IClassFactory are refused; make_proxy handles IUnknown without a table. The first
// registration of an IID wins: a second returns S_FALSE and its table is dropped, so pointers
// handed out earlier stay good.
HRESULT register_marshalled_interface(InterfaceTable table) {
    if (table.methods.empty() || !table.make_proxy || table.iid == IID_IUnknown ||
        table.iid == IID_IClassFactory)
        return E_INVALIDARG;
    for (const MethodTable& method : table.methods)
        if (!method.invoke) return E_INVALIDARG;
    std::lock_guard lock(tables_mutex);
    return tables().emplace(table.iid, std::move(table)).second ? S_OK : S_FALSE;
}

const InterfaceTable* find_interface_table(const IID& iid) {
    std::lock_guard lock(tables_mutex);
    const auto found = tables().find(iid);
    return found == tables().end() ? nullptr : &found->second;  // never erased
}

// Writes the argument count, then a kind byte and the data of each argument. An out parameter
// sends only whether the caller passed a pointer, but a LONG also sends its current value: one
// holding 7 goes out as kind, 1, 7, which lets the server see whether the method changed it. After
// a false return the writer holds a partial message that must not be sent.
bool encode_arguments(std::span<const Arg> args, wire::Writer& out) {
    out.u32(static_cast<std::uint32_t>(args.size()));
    for (const Arg& arg : args) {
        out.u8(static_cast<std::uint8_t>(arg.kind));
        switch (arg.kind) {
        case ParamKind::i32: out.u32(static_cast<std::uint32_t>(arg.i32)); break;
        case ParamKind::variant:
            if (!out.variant(*arg.variant)) return false;
            break;
        case ParamKind::variant_out: out.u8(arg.variant_out ? 1 : 0); break;
        case ParamKind::bstr_out: out.u8(arg.bstr_out ? 1 : 0); break;
        case ParamKind::long_out:
            out.u8(arg.long_out ? 1 : 0);
            if (arg.long_out) out.u32(static_cast<std::uint32_t>(*arg.long_out));
            break;
        }
    }
    return true;
}

// Works in two passes: the whole payload is decoded into `outs` first, and the caller's variables
// are written only once all of it proved valid. A malformed reply therefore leaves every one of
// them untouched.
bool apply_outs(std::span<const Arg> args, std::span<const std::byte> payload) {
    struct Out {
        std::size_t index;
        VARIANT value;
        LONG number;
        BSTR text;
    };
    std::vector<Out> outs;
    auto discard = [&] {
        for (Out& o : outs) {
            VariantClear(&o.value);
            SysFreeString(o.text);
        }
        return false;
    };
    wire::Reader r(payload);
    std::uint32_t count = 0;
    if (!r.u32(count) || count > args.size()) return false;
    std::vector<bool> seen(args.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t index = 0;
        // A repeated index is refused because two values would compete for one destination and the
        // first would leak.
        if (!r.u32(index) || index >= args.size() || seen[index]) return discard();
        seen[index] = true;
        const Arg& arg = args[index];
        Out o{index, {}, 0, nullptr};
        VariantInit(&o.value);
        bool ok = false;
        switch (arg.kind) {
        case ParamKind::variant_out: ok = arg.variant_out && r.variant(o.value); break;
        case ParamKind::bstr_out: ok = arg.bstr_out && r.bstr(o.text); break;
        case ParamKind::long_out: {
            std::uint32_t v = 0;
            ok = arg.long_out && r.u32(v);
            o.number = static_cast<LONG>(v);
            break;
        }
        default: break;
        }
        // Stored before `ok` is tested, so that discard also frees whatever a failed read left in
        // this entry.
        outs.push_back(o);
        if (!ok) return discard();
    }
    if (!r.done()) return discard();
    // Out parameters belong to the caller as the method leaves them: what
    // was there before is not freed.
    for (const Out& o : outs) {
        // Ownership passes to the caller by plain copy; `Out` has no destructor, so nothing is
        // freed twice.
        const Arg& arg = args[o.index];
        if (arg.kind == ParamKind::variant_out) *arg.variant_out = o.value;
        else if (arg.kind == ParamKind::bstr_out) *arg.bstr_out = o.text;
        else *arg.long_out = o.number;
    }
    return true;
}

// The slots own what was decoded and what the method wrote, since encode_outs only copies values
// to the wire. This also cleans up after a decode that stopped halfway.
DecodedArguments::~DecodedArguments() {
    for (Slot& slot : slots_) {
        if (slot.kind == ParamKind::variant) VariantClear(&slot.value);
        if (slot.kind == ParamKind::variant_out && !is_pattern(slot.value)) VariantClear(&slot.value);
        if (slot.kind == ParamKind::bstr_out) SysFreeString(slot.text);
    }
}

// The interface table, not the message, decides the parameter list: count and each kind byte must
// match it, and bytes left over at the end fail the decode too.
bool DecodedArguments::decode(const std::vector<ParamKind>& params,
                              std::span<const std::byte> payload) {
    wire::Reader r(payload);
    std::uint32_t count = 0;
    if (!r.u32(count) || count != params.size()) return false;
    slots_.reserve(count);
    for (const ParamKind kind : params) {
        std::uint8_t wire_kind = 0;
        if (!r.u8(wire_kind) || wire_kind != static_cast<std::uint8_t>(kind)) return false;
        Slot& slot = slots_.emplace_back();
        slot.kind = kind;
        // Done before any read, so an early return leaves the destructor a VARIANT it can clear.
        VariantInit(&slot.value);
        std::uint8_t present = 0;
        std::uint32_t number = 0;
        switch (kind) {
        case ParamKind::i32:
            if (!r.u32(number)) return false;
            slot.i32 = static_cast<std::int32_t>(number);
            break;
        case ParamKind::variant:
            if (!r.variant(slot.value)) return false;
            break;
        case ParamKind::variant_out:
        case ParamKind::bstr_out:
        case ParamKind::long_out:
            if (!r.u8(present) || present > 1) return false;
            slot.present = present == 1;
            if (kind == ParamKind::variant_out) fill_pattern(slot.value);
            if (kind == ParamKind::long_out && slot.present) {
                if (!r.u32(number)) return false;
                // `before` keeps the caller's value for encode_outs. If 7 came in and the method
                // stores 9, 9 is sent back; if it stores 7 again nothing is sent, and the caller
                // still has 7.
                slot.i32 = slot.before = static_cast<LONG>(number);
            }
            break;
        }
    }
    return r.done();
}

// Entries are collected in `body` because their count goes first. With outs at 1 and 3 and only 3
// written, the result is count 1, index 3, value. The count is written even when it is 0, so the
// payload of a method that ran is never empty; ProxyLink::call relies on that.
bool DecodedArguments::encode_outs(wire::Writer& out) {
    wire::Writer body;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (!slot.present || !is_out(slot.kind)) continue;
        if (slot.kind == ParamKind::variant_out) {
            if (is_pattern(slot.value)) continue;
            body.u32(static_cast<std::uint32_t>(i));
            if (!body.variant(slot.value)) return false;
        } else if (slot.kind == ParamKind::bstr_out) {
            if (!slot.text) continue;
            body.u32(static_cast<std::uint32_t>(i)).bstr(slot.text);
        } else {
            if (slot.i32 == slot.before) continue;
            body.u32(static_cast<std::uint32_t>(i)).u32(static_cast<std::uint32_t>(slot.i32));
        }
        ++count;
    }
    out.u32(count).bytes(body.data());
    return true;
}

// Here and in the accessors below, an index past the decoded arguments throws from at(), which the
// server's method call catches and answers as a fault.
std::int32_t DecodedArguments::i32(std::size_t index) { return slots_.at(index).i32; }
// A shallow copy: the slot still owns any string or object inside, so the method must not clear
// it.
VARIANT DecodedArguments::variant(std::size_t index) { return slots_.at(index).value; }
// Null when the caller passed null, so the method sees the same absence as in a direct call.
VARIANT* DecodedArguments::variant_out(std::size_t index) {
    Slot& slot = slots_.at(index);
    return slot.present ? &slot.value : nullptr;
}
LONG* DecodedArguments::long_out(std::size_t index) {
    Slot& slot = slots_.at(index);
    return slot.present ? &slot.i32 : nullptr;
}
BSTR* DecodedArguments::bstr_out(std::size_t index) {
    Slot& slot = slots_.at(index);
    return slot.present ? &slot.text : nullptr;
}

// The lock spans both the write and the read, which keeps each reply paired with its request.
// Threads sharing a channel therefore wait for one another's whole call.
std::optional<wire::Reply> Channel::exchange(const wire::Request& request) {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    std::optional<wire::Reply> reply;
    if (wire::write_request(socket_, request)) reply = wire::read_reply(socket_);
    if (!reply) {
        // After a failed exchange the position in the stream is unknown, so the channel is never
        // used again and later calls fail at once. Closing the socket ends the server's
        // connection, which releases the objects it held.
        broken_ = true;
        socket_.reset();
    }
    return reply;
}

ProxyLink::ProxyLink(std::shared_ptr<Channel> channel, std::uint32_t object, const IID& iid)
    : channel_(std::move(channel)), object_(object), iid_(iid) {}

// Gives back the one remote reference this link stands for and waits for the answer, whose status
// is ignored. On a broken channel nothing is sent.
ProxyLink::~ProxyLink() {
    if (!channel_) return;  // moved from
    wire::Request request;
    request.call = wire::Call::release;
    request.object = object_;
    request.iid = iid_;
    channel_->exchange(request);
}

HRESULT ProxyLink::call(unsigned method, std::span<const Arg> args) const {
    wire::Request request;
    request.call = wire::Call::method;
    request.object = object_;
    request.iid = iid_;
    request.method = method;
    wire::Writer payload;
    if (!encode_arguments(args, payload)) return DISP_E_BADVARTYPE;
    request.payload = payload.take();
    // Checked before anything is written, so an oversized call fails alone and the channel stays
    // usable.
    if (request.payload.size() > wire::max_payload) return E_OUTOFMEMORY;
    const std::optional<wire::Reply> reply = channel_->exchange(request);
    if (!reply) return RPC_S_SERVER_UNAVAILABLE_HRESULT;
    if (reply->payload.empty()) return reply->status;  // refused before the method ran
    // Outs are applied even when the method returned a failure status, as its writes would show in
    // a direct call.
    return apply_outs(args, reply->payload) ? reply->status : RPC_E_SERVERFAULT;
}

HRESULT ProxyLink::query_interface(REFIID iid, void** object) const {
    *object = nullptr;
    // Asked locally first: without a table no proxy could be built for the answer, and the round
    // trip is saved.
    if (iid != IID_IUnknown && !find_interface_table(iid)) return E_NOINTERFACE;
    wire::Request request;
    request.call = wire::Call::query_interface;
    request.object = object_;
    request.iid = iid;
    const std::optional<wire::Reply> reply = channel_->exchange(request);
    if (!reply) return RPC_S_SERVER_UNAVAILABLE_HRESULT;
    if (FAILED(reply->status)) return reply->status;
    return make_proxy(channel_, reply->object, iid, object);
}

HRESULT make_proxy(const std::shared_ptr<Channel>& channel, std::uint32_t object, const IID& iid,
                   void** out) {
    *out = nullptr;
    // Built before any check, so the remote object has an owner on every path out of here.
    ProxyLink link(channel, object, iid);
    if (iid == IID_IUnknown) {
        *out = static_cast<IUnknown*>(new UnknownProxy(std::move(link)));
        return S_OK;
    }
    const InterfaceTable* table = find_interface_table(iid);
    if (!table) return E_NOINTERFACE;  // the link releases the remote object
    *out = table->make_proxy(std::move(link));
    return S_OK;
}

}  // namespace com
