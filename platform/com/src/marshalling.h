#pragma once
// What the local server and its clients share inside vx_com: the interface
// tables, the argument codec, and the connection a client's proxies use.

#include <mutex>
#include <optional>

#include "com/marshal.h"
#include "wire.h"

namespace com {

// The table registered for `iid`, or null.
const InterfaceTable* find_interface_table(const IID& iid);

// Client side: the arguments of a call as its payload; false for a
// by-value VARIANT outside the vocabulary.
bool encode_arguments(std::span<const Arg> args, wire::Writer& out);
// Writes the outs the server sent back into the caller's pointers, all or
// none: false for a reply that does not match the call.
bool apply_outs(std::span<const Arg> args, std::span<const std::byte> payload);

// Server side: the arguments of one call, decoded against the method's
// parameters, and the outs the method wrote.
class DecodedArguments final : public ServerArgs {
public:
    DecodedArguments() = default;
    ~DecodedArguments();
    DecodedArguments(const DecodedArguments&) = delete;
    DecodedArguments& operator=(const DecodedArguments&) = delete;

    // False for a payload that does not match `params`.
    bool decode(const std::vector<ParamKind>& params, std::span<const std::byte> payload);
    // The outs the method wrote; false for a written VARIANT outside the
    // vocabulary.
    bool encode_outs(wire::Writer& out);

    std::int32_t i32(std::size_t index) override;
    VARIANT variant(std::size_t index) override;
    VARIANT* variant_out(std::size_t index) override;
    LONG* long_out(std::size_t index) override;
    BSTR* bstr_out(std::size_t index) override;

private:
    struct Slot {
        ParamKind kind{};
        bool present = false;
        std::int32_t i32 = 0;
        LONG before = 0;
        VARIANT value{};
        BSTR text = nullptr;
    };
    std::vector<Slot> slots_;
};

// A client's connection to one server process: one request and its reply
// at a time. Once broken it stays broken.
class Channel {
public:
    explicit Channel(machine::UnixSocket socket) : socket_(std::move(socket)) {}
    std::optional<wire::Reply> exchange(const wire::Request& request);

private:
    std::mutex mutex_;
    machine::UnixSocket socket_;
    bool broken_ = false;
};

// A proxy (one reference) for `object` of the server marshalled as `iid`;
// E_NOINTERFACE when there is no table (the remote object is released).
HRESULT make_proxy(const std::shared_ptr<Channel>& channel, std::uint32_t object, const IID& iid,
                   void** out);

}  // namespace com
