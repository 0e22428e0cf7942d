// Little-endian codecs of the data-socket frames. Written byte by byte so the
// host's own byte order and alignment never leak onto the wire.

#include "machine/kernel_frame.h"

#include <algorithm>

namespace machine {
namespace {

// Appends integers to a caller-sized buffer, lowest byte first. The cursor advances with no bounds
// check here, so the span must already have room for everything that will be put.
class Writer {
public:
    explicit Writer(std::span<std::byte> out) : out_(out) {}
    // The width on the wire is sizeof(T), deduced from the argument, so changing a header field's
    // type changes the frame layout. A 16-bit 0x1234 goes out as 34, then 12.
    template <class T>
    void put(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out_[at_++] = static_cast<std::byte>(static_cast<std::uint64_t>(value) >> (8 * i));
    }

private:
    std::span<std::byte> out_;
    std::size_t at_ = 0;
};

// Mirror of Writer: callers must establish that enough bytes remain before calling get, which does
// not check.
class Reader {
public:
    explicit Reader(std::span<const std::byte> in) : in_(in) {}
    template <class T>
    T get() {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<std::uint64_t>(in_[at_++]) << (8 * i);
        return static_cast<T>(v);
    }

private:
    std::span<const std::byte> in_;
    std::size_t at_ = 0;
};

}  // namespace

std::array<std::byte, request_header_size> encode(const RequestHeader& h) {
    std::array<std::byte, request_header_size> out{};
    Writer w(out);
    // The comma operator evaluates left to right, so the order written here is the wire order and
    // must match decode_request.
    w.put(h.magic), w.put(h.op), w.put(h.flags), w.put(h.handle), w.put(h.code);
    w.put(h.in_length), w.put(h.out_length);
    return out;
}

std::array<std::byte, reply_header_size> encode(const ReplyHeader& h) {
    std::array<std::byte, reply_header_size> out{};
    Writer w(out);
    w.put(h.magic), w.put(h.op), w.put(h.flags), w.put(h.status), w.put(h.handle);
    w.put(h.information), w.put(h.length);
    return out;
}

// The fixed-extent span settles the length up front; the values are taken as they come and are
// judged separately by check_request.
RequestHeader decode_request(std::span<const std::byte, request_header_size> bytes) {
    Reader r(bytes);
    RequestHeader h;
    h.magic = r.get<std::uint32_t>();
    h.op = r.get<std::uint16_t>();
    h.flags = r.get<std::uint16_t>();
    h.handle = r.get<std::uint32_t>();
    h.code = r.get<std::uint32_t>();
    h.in_length = r.get<std::uint32_t>();
    h.out_length = r.get<std::uint32_t>();
    return h;
}

ReplyHeader decode_reply(std::span<const std::byte, reply_header_size> bytes) {
    Reader r(bytes);
    ReplyHeader h;
    h.magic = r.get<std::uint32_t>();
    h.op = r.get<std::uint16_t>();
    h.flags = r.get<std::uint16_t>();
    h.status = r.get<std::uint32_t>();
    h.handle = r.get<std::uint32_t>();
    // The one 64-bit field. It starts at offset 16, after 4 + 2 + 2 + 4 + 4 bytes.
    h.information = r.get<std::uint64_t>();
    h.length = r.get<std::uint32_t>();
    return h;
}

FrameCheck check_request(const RequestHeader& h) {
    if (h.magic != kernel_request_magic) return FrameCheck::bad_magic;
    if (h.flags != 0) return FrameCheck::bad_flags;
    // Each length alone and their sum, in 64 bits: neither may reserve more
    // than the cap, whatever the 32-bit values add up to.
    const std::uint64_t total = std::uint64_t(h.in_length) + std::uint64_t(h.out_length);
    // A length exactly equal to the cap still passes.
    if (h.in_length > kernel_frame_cap || h.out_length > kernel_frame_cap ||
        total > 2ull * kernel_frame_cap)
        return FrameCheck::over_cap;
    return FrameCheck::ok;
}

// The path follows the fixed fields as 16-bit units with no count or terminator, so its length is
// known only from the payload's total size. An empty path adds nothing.
std::vector<std::byte> encode_open(const OpenPayload& open, std::u16string_view path) {
    std::vector<std::byte> out(open_payload_size + path.size() * 2);
    Writer w(out);
    w.put(open.access), w.put(open.share), w.put(open.disposition), w.put(open.options);
    w.put(open.attributes);
    for (char16_t c : path) w.put(static_cast<std::uint16_t>(c));
    return out;
}

std::optional<std::pair<OpenPayload, std::u16string>> decode_open(
    std::span<const std::byte> payload) {
    // The size test must come first, or the unsigned subtraction would wrap on a short payload.
    // Six bytes after the fixed part make three path units; five are refused as half a unit is
    // left over.
    if (payload.size() < open_payload_size || (payload.size() - open_payload_size) % 2)
        return std::nullopt;
    Reader r(payload);
    OpenPayload open;
    open.access = r.get<std::uint32_t>();
    open.share = r.get<std::uint32_t>();
    open.disposition = r.get<std::uint32_t>();
    open.options = r.get<std::uint32_t>();
    open.attributes = r.get<std::uint32_t>();
    std::u16string path((payload.size() - open_payload_size) / 2, u'\0');
    for (char16_t& c : path) c = static_cast<char16_t>(r.get<std::uint16_t>());
    return std::make_pair(open, std::move(path));
}

// Joins a 4-byte length, the operation's payload and an encoded open. The length marks where the
// open begins: with a 3-byte operation payload it starts at offset 7.
std::vector<std::byte> encode_once(std::span<const std::byte> op_payload, const OpenPayload& open,
                                   std::u16string_view path) {
    const std::vector<std::byte> opened = encode_open(open, path);
    std::vector<std::byte> out(4 + op_payload.size() + opened.size());
    Writer w(out);
    w.put(static_cast<std::uint32_t>(op_payload.size()));
    std::copy(op_payload.begin(), op_payload.end(), out.begin() + 4);
    std::copy(opened.begin(), opened.end(), out.begin() + 4 + std::ptrdiff_t(op_payload.size()));
    return out;
}

std::optional<OncePayload> decode_once(std::span<const std::byte> payload) {
    if (payload.size() < 4) return std::nullopt;
    const std::uint32_t length = Reader(payload).get<std::uint32_t>();
    // Comparing against the bytes left after the prefix avoids adding to an untested length. In a
    // 10-byte payload, a length of 7 is refused because only 6 bytes remain.
    if (length > payload.size() - 4) return std::nullopt;
    // The open takes the whole remainder, so decode_open's size and parity checks apply to it, and
    // its failure fails the whole decode.
    auto opened = decode_open(payload.subspan(4 + length));
    if (!opened) return std::nullopt;
    return OncePayload{payload.subspan(4, length), opened->first, std::move(opened->second)};
}

}  // namespace machine
