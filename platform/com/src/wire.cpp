// The local-server frame codec.

#include "wire.h"

#include <algorithm>
#include <cstring>

namespace com::wire {

namespace {

// Lowest byte first, whatever the host's byte order: 0x0102 with size 2 appends 02, then 01.
void put(Bytes& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

}  // namespace

// Has to run before an append to data_, because a vector that grows by itself would free its old
// block without cleansing it.
void Writer::reserve_more(std::size_t more) {
    if (data_.capacity() - data_.size() >= more) return;
    Bytes larger;
    // Doubling keeps repeated small writes cheap, and the second term covers one large write: with
    // capacity 64, 60 bytes used and 10 more wanted, the new capacity is max(128, 70, 64) = 128.
    larger.reserve(std::max({data_.capacity() * 2, data_.size() + more, std::size_t{64}}));
    larger.insert(larger.end(), data_.begin(), data_.end());
    // The swap goes through the base vectors so that only the buffers change hands. Both sizes are
    // equal at this point, so the destructor of `larger` covers all the bytes written to the old
    // block.
    std::swap(static_cast<std::vector<std::byte>&>(larger), static_cast<std::vector<std::byte>&>(data_));
}  // `larger` now holds the old block and cleanses it

namespace {

// Inverse of put(). `in` must hold at least `size` bytes, which the callers ensure by going
// through Reader::take first. The widening before the shift keeps high bytes out of int
// arithmetic.
std::uint64_t get(std::span<const std::byte> in, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= std::uint64_t(std::to_integer<std::uint8_t>(in[i])) << (8 * i);
    return value;
}

}  // namespace

Writer& Writer::u8(std::uint8_t value) {
    reserve_more(1);
    put(data_, value, 1);
    return *this;
}
Writer& Writer::u16(std::uint16_t value) {
    reserve_more(2);
    put(data_, value, 2);
    return *this;
}
Writer& Writer::u32(std::uint32_t value) {
    reserve_more(4);
    put(data_, value, 4);
    return *this;
}

Writer& Writer::guid(const GUID& value) {
    u32(value.Data1).u16(value.Data2).u16(value.Data3);
    for (const BYTE b : value.Data4) u8(b);
    return *this;
}

Writer& Writer::bytes(std::span<const std::byte> value) {
    reserve_more(value.size());
    data_.insert(data_.end(), value.begin(), value.end());
    return *this;
}

// Null and empty stay distinct on the wire: null is the single byte 0, an empty string is 1 plus a
// zero length (5 bytes), and "ab" is 1, length 4 and four bytes of text (9 bytes).
Writer& Writer::bstr(BSTR value) {
    u8(value ? 1 : 0);
    if (!value) return *this;
    const UINT length = SysStringByteLen(value);
    u32(length);
    return bytes(std::as_bytes(std::span(value, length / sizeof(OLECHAR))));
}

bool Writer::variant(const VARIANT& value) {
    switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL: u16(value.vt); return true;
    case VT_I4:
    // Signed and unsigned values share the same 32 bits of the union, so one write serves both;
    // the type tag tells the reader which it is.
    case VT_UI4: u16(value.vt).u32(value.ulVal); return true;
    case VT_BOOL: u16(value.vt).u16(static_cast<std::uint16_t>(value.boolVal)); return true;
    case VT_BSTR: u16(value.vt).bstr(value.bstrVal); return true;
    default: return false;
    }
}

// `out` is a view into the caller's buffer, not a copy, so that buffer must outlive it. On failure
// neither `out` nor the read position moves.
bool Reader::take(std::size_t count, std::span<const std::byte>& out) {
    if (!ok_ || rest_.size() < count) {
        ok_ = false;
        return false;
    }
    out = rest_.first(count);
    rest_ = rest_.subspan(count);
    return true;
}

bool Reader::u8(std::uint8_t& value) {
    std::span<const std::byte> b;
    if (!take(1, b)) return false;
    value = static_cast<std::uint8_t>(get(b, 1));
    return true;
}

bool Reader::u16(std::uint16_t& value) {
    std::span<const std::byte> b;
    if (!take(2, b)) return false;
    value = static_cast<std::uint16_t>(get(b, 2));
    return true;
}

bool Reader::u32(std::uint32_t& value) {
    std::span<const std::byte> b;
    if (!take(4, b)) return false;
    value = static_cast<std::uint32_t>(get(b, 4));
    return true;
}

// `value` is meaningful only when this returns true, since a frame that ends inside Data4 leaves
// it partly filled.
bool Reader::guid(GUID& value) {
    std::uint32_t d1 = 0;
    std::uint16_t d2 = 0, d3 = 0;
    if (!u32(d1) || !u16(d2) || !u16(d3)) return false;
    value.Data1 = d1;
    value.Data2 = d2;
    value.Data3 = d3;
    for (BYTE& b : value.Data4) {
        std::uint8_t v = 0;
        if (!u8(v)) return false;
        b = v;
    }
    return true;
}

bool Reader::bstr(BSTR& value) {
    value = nullptr;
    std::uint8_t present = 0;
    // The assignment in the return also marks the reader as failed, because a bad flag value is
    // not something take() would have noticed.
    if (!u8(present) || present > 1) return ok_ = false;
    if (!present) return true;
    std::uint32_t length = 0;
    std::span<const std::byte> b;
    // The length is checked against what is left before anything is allocated.
    if (!u32(length) || length % sizeof(OLECHAR) != 0 || !take(length, b)) return ok_ = false;
    // Allocates room without contents, which the memcpy fills. A zero length still yields a
    // non-null, empty string.
    value = SysAllocStringLen(nullptr, length / sizeof(OLECHAR));
    if (!value) return ok_ = false;
    std::memcpy(value, b.data(), length);
    return true;
}

bool Reader::variant(VARIANT& value) {
    // Initialised rather than cleared, so whatever `value` owned before must already have been
    // released. The cases set `vt` only after their data has been read, which leaves VT_EMPTY on
    // failure.
    VariantInit(&value);
    std::uint16_t vt = 0;
    if (!u16(vt)) return false;
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL: value.vt = vt; return true;
    case VT_I4:
    case VT_UI4: {
        std::uint32_t v = 0;
        if (!u32(v)) return false;
        value.vt = vt;
        value.ulVal = v;
        return true;
    }
    case VT_BOOL: {
        std::uint16_t v = 0;
        if (!u16(v)) return false;
        value.vt = vt;
        value.boolVal = static_cast<VARIANT_BOOL>(v);
        return true;
    }
    case VT_BSTR: {
        BSTR text = nullptr;
        if (!bstr(text)) return false;
        value.vt = VT_BSTR;
        value.bstrVal = text;
        return true;
    }
    default: return ok_ = false;
    }
}

bool write_request(const machine::UnixSocket& socket, const Request& request) {
    // Checked before the size is narrowed to 32 bits, and against the same cap that read_request
    // applies.
    if (request.payload.size() > max_payload) return false;
    Writer w;
    // The fields before the payload must add up to request_header_size: 4 + 4 + 4 + 16 + 4 + 4 =
    // 36. Their order is repeated in read_request.
    w.u32(request_magic).u32(static_cast<std::uint32_t>(request.call)).u32(request.object);
    w.guid(request.iid).u32(request.method).u32(static_cast<std::uint32_t>(request.payload.size()));
    w.bytes(request.payload);
    return socket.send_all(w.data());
}

std::optional<Request> read_request(const machine::UnixSocket& socket) {
    std::byte header[request_header_size];
    if (!socket.recv_exact(header)) return std::nullopt;
    Reader r(header);
    Request request;
    std::uint32_t magic = 0, call = 0, length = 0;
    r.u32(magic);
    r.u32(call);
    r.u32(request.object);
    r.guid(request.iid);
    r.u32(request.method);
    r.u32(length);
    // The single reads above go unchecked because a failure sticks: done() is true only if they
    // all succeeded and used up the header exactly. The length cap must hold before the resize
    // below allocates.
    if (!r.done() || magic != request_magic || length > max_payload) return std::nullopt;
    // The number is not checked against the enumerators, so callers must handle a value that
    // matches none of them.
    request.call = static_cast<Call>(call);
    request.payload.resize(length);
    if (length && !socket.recv_exact(request.payload)) return std::nullopt;
    return request;
}

bool write_reply(const machine::UnixSocket& socket, const Reply& reply) {
    if (reply.payload.size() > max_payload) return false;
    Writer w;
    // Four 32-bit fields make up the 16 bytes of reply_header_size, in the order read_reply
    // expects.
    w.u32(reply_magic).u32(static_cast<std::uint32_t>(reply.status)).u32(reply.object);
    w.u32(static_cast<std::uint32_t>(reply.payload.size())).bytes(reply.payload);
    return socket.send_all(w.data());
}

std::optional<Reply> read_reply(const machine::UnixSocket& socket) {
    std::byte header[reply_header_size];
    if (!socket.recv_exact(header)) return std::nullopt;
    Reader r(header);
    Reply reply;
    std::uint32_t magic = 0, status = 0, length = 0;
    r.u32(magic);
    r.u32(status);
    r.u32(reply.object);
    r.u32(length);
    if (!r.done() || magic != reply_magic || length > max_payload) return std::nullopt;
    // The status crosses as raw 32 bits, so a failure code such as 0x80070057 becomes negative
    // again here and FAILED() recognises it.
    reply.status = static_cast<HRESULT>(status);
    reply.payload.resize(length);
    // A reply without a payload ends at its header, so there is nothing more to wait for.
    if (length && !socket.recv_exact(reply.payload)) return std::nullopt;
    return reply;
}

}  // namespace com::wire
