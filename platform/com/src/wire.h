#pragma once
// The local-server frames (platform/com/README.md): a little-endian codec
// whose reads fail, and keep failing, once a field would pass the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "com/guid.h"
#include "com/variant.h"
#include "machine/unix_socket.h"
#include "vxlx/secure.h"

namespace com::wire {

// Frames carry what the calls carry (documents with credentials among
// them), so every buffer that held one is cleansed before it is freed.
// (A plain vector underneath keeps its copies to memmove; the Writer grows
// its buffer itself so no block is freed uncleansed.)
struct Bytes : std::vector<std::byte> {
    Bytes() = default;
    explicit Bytes(std::size_t size) : std::vector<std::byte>(size) {}
    Bytes(Bytes&&) = default;
    Bytes& operator=(Bytes&& other) noexcept {
        vxlx::secure_zero(data(), size());
        std::vector<std::byte>::operator=(std::move(other));
        return *this;
    }
    ~Bytes() { vxlx::secure_zero(data(), size()); }
};

inline constexpr std::uint32_t request_magic = 0x51435856;  // "VXCQ"
inline constexpr std::uint32_t reply_magic = 0x52435856;    // "VXCR"
inline constexpr std::uint32_t max_payload = 16u << 20;     // 16 MiB
inline constexpr std::size_t request_header_size = 36;
inline constexpr std::size_t reply_header_size = 16;

enum class Call : std::uint32_t {
    hello = 0,            // reply only: the server's admission answer
    create_instance = 1,  // object 0 (the class object), IID: the interface asked for
    lock_server = 2,      // method: 1 lock, 0 unlock
    query_interface = 3,  // object, IID
    release = 4,          // object
    method = 5,           // object, IID, method; payload: the arguments
};

struct Request {
    Call call{};
    std::uint32_t object = 0;
    IID iid{};
    std::uint32_t method = 0;
    Bytes payload;
};

struct Reply {
    HRESULT status = S_OK;
    std::uint32_t object = 0;
    Bytes payload;
};

class Writer {
public:
    Writer& u8(std::uint8_t value);
    Writer& u16(std::uint16_t value);
    Writer& u32(std::uint32_t value);
    Writer& guid(const GUID& value);
    Writer& bytes(std::span<const std::byte> value);
    // A BSTR with its null-ness: present u8, then u32 byte length and the
    // characters.
    Writer& bstr(BSTR value);
    // vt u16, then the value of the type; false (nothing written) for a type
    // outside the subset.
    bool variant(const VARIANT& value);
    const Bytes& data() const { return data_; }
    Bytes take() { return std::move(data_); }

private:
    // Room for `more` bytes, moving to a larger buffer (and cleansing the
    // old one) when needed.
    void reserve_more(std::size_t more);
    Bytes data_;
};

class Reader {
public:
    explicit Reader(std::span<const std::byte> data) : rest_(data) {}
    bool u8(std::uint8_t& value);
    bool u16(std::uint16_t& value);
    bool u32(std::uint32_t& value);
    bool guid(GUID& value);
    // A new BSTR (null when the frame says null); false for a length past
    // the frame, an odd length or no memory.
    bool bstr(BSTR& value);
    // A new VARIANT the caller clears; false for an unknown type or a bad
    // BSTR (then `value` is VT_EMPTY).
    bool variant(VARIANT& value);
    bool done() const { return ok_ && rest_.empty(); }

private:
    bool take(std::size_t count, std::span<const std::byte>& out);
    std::span<const std::byte> rest_;
    bool ok_ = true;
};

bool write_request(const machine::UnixSocket& socket, const Request& request);
// nullopt at end of stream, on an error, or for a header that does not
// check out (magic, length over the cap).
std::optional<Request> read_request(const machine::UnixSocket& socket);
bool write_reply(const machine::UnixSocket& socket, const Reply& reply);
std::optional<Reply> read_reply(const machine::UnixSocket& socket);

}  // namespace com::wire
