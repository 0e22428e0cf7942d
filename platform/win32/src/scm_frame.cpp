// The service manager's frame codec. Lengths from the wire are checked in
// 64-bit arithmetic against what is left, so no count can wrap a bound.

#include "win32/scm_frame.h"

#include <array>
#include <cstring>

namespace win32::scm {
namespace {

// Lowest byte first, whatever the host's order: 0x01020304 is written as 04 03 02 01.
void put32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}

// The callers make sure that four bytes are there. The bytes are joined one at a time, so `p`
// needs no alignment.
std::uint32_t get32(const std::byte* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

std::uint16_t get16(const std::byte* p) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) |
                                      (std::to_integer<unsigned>(p[1]) << 8));
}

}  // namespace

Writer& Writer::u32(std::uint32_t value) {
    put32(bytes_, value);
    return *this;
}

// The count is in UTF-16 units, not bytes: "ab" is the number 2 followed by four bytes, low byte
// first in each unit.
Writer& Writer::text(std::u16string_view text) {
    put32(bytes_, static_cast<std::uint32_t>(text.size()));
    for (const char16_t c : text) {
        bytes_.push_back(static_cast<std::byte>(c & 0xFF));
        bytes_.push_back(static_cast<std::byte>(c >> 8));
    }
    return *this;
}

Writer& Writer::texts(const std::vector<std::u16string>& texts) {
    put32(bytes_, static_cast<std::uint32_t>(texts.size()));
    for (const auto& t : texts) text(t);
    return *this;
}

Writer& Writer::blob(std::span<const BYTE> bytes) {
    put32(bytes_, static_cast<std::uint32_t>(bytes.size()));
    for (const BYTE b : bytes) bytes_.push_back(static_cast<std::byte>(b));
    return *this;
}

// Nine values in a fixed order and without a count, 36 bytes in all. Reader::status lists the same
// fields in the same order; a change to one needs the same change in the other.
Writer& Writer::status(const SERVICE_STATUS_PROCESS& s) {
    for (const DWORD v : {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                          s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, s.dwProcessId,
                          s.dwServiceFlags})
        put32(bytes_, v);
    return *this;
}

// All reading passes through here. After one failure ok_ stays false and every later read fails
// too, so a caller may chain reads and test once. `out` is a view of the input, not a copy, and a
// failed take consumes nothing.
bool Reader::take(std::size_t count, std::span<const std::byte>& out) {
    if (!ok_ || static_cast<std::uint64_t>(count) > rest_.size()) return ok_ = false;
    out = rest_.first(count);
    rest_ = rest_.subspan(count);
    return true;
}

bool Reader::u32(std::uint32_t& value) {
    std::span<const std::byte> b;
    if (!take(4, b)) return false;
    value = get32(b.data());
    return true;
}

bool Reader::text(std::u16string& text) {
    std::uint32_t count = 0;
    std::span<const std::byte> b;
    if (!u32(count)) return false;
    // Doubled in 64 bits, before the cast to size_t: a count of 0x80000001 gives 0x100000002,
    // which in 32 bits would shrink to 2 and pass.
    if (static_cast<std::uint64_t>(count) * 2 > rest_.size()) return ok_ = false;
    if (!take(static_cast<std::size_t>(count) * 2, b)) return false;
    text.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) text[i] = static_cast<char16_t>(get16(&b[2 * i]));
    return true;
}

bool Reader::texts(std::vector<std::u16string>& texts) {
    std::uint32_t count = 0;
    // Each text takes at least its 4-byte count: a larger count is a lie.
    if (!u32(count) || static_cast<std::uint64_t>(count) * 4 > rest_.size()) return ok_ = false;
    // The count has been held to a quarter of the bytes left, so this allocation is bounded by the
    // size of the input.
    texts.assign(count, {});
    for (auto& t : texts)
        if (!text(t)) return false;
    return true;
}

bool Reader::blob(std::vector<BYTE>& bytes) {
    std::uint32_t count = 0;
    std::span<const std::byte> b;
    if (!u32(count) || !take(count, b)) return false;
    bytes.resize(count);
    // For an empty blob either pointer may be null, which memcpy does not allow even for a length
    // of 0.
    if (count) std::memcpy(bytes.data(), b.data(), count);
    return true;
}

// Fields are filled one by one, so after a false return the first ones may already be overwritten.
bool Reader::status(SERVICE_STATUS_PROCESS& s) {
    for (DWORD* v : {&s.dwServiceType, &s.dwCurrentState, &s.dwControlsAccepted, &s.dwWin32ExitCode,
                     &s.dwServiceSpecificExitCode, &s.dwCheckPoint, &s.dwWaitHint, &s.dwProcessId,
                     &s.dwServiceFlags})
        if (!u32(*v)) return false;
    return true;
}

// The header is 16 bytes: magic at 0, op at 4, flags at 6, handle at 8 and payload length at 12.
// decode_header reads from these same offsets and refuses flags other than 0.
std::vector<std::byte> encode_frame(std::uint32_t magic, Op op, std::uint32_t handle,
                                    std::span<const std::byte> payload) {
    std::vector<std::byte> out;
    out.reserve(header_size + payload.size());
    put32(out, magic);
    put32(out, static_cast<std::uint16_t>(op));  // op, then flags 0
    put32(out, handle);
    put32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<Frame> decode_header(std::span<const std::byte> header, std::uint32_t magic) {
    // The size test comes first because the reads after it index into the header.
    if (header.size() < header_size || get32(&header[0]) != magic || get16(&header[6]) != 0)
        return std::nullopt;
    const std::uint32_t length = get32(&header[12]);
    // The length is capped before the payload is sized, so the other side cannot demand a larger
    // allocation.
    if (length > max_payload) return std::nullopt;
    Frame f;
    f.magic = magic;
    f.op = static_cast<Op>(get16(&header[4]));
    f.handle = get32(&header[8]);
    // Only makes room; read_frame receives the bytes into it.
    f.payload.resize(length);
    return f;
}

bool write_frame(const machine::UnixSocket& socket, std::uint32_t magic, Op op,
                 std::uint32_t handle, const Writer& payload) {
    // Refused here because decode_header at the other end would reject the frame anyway.
    if (payload.bytes().size() > max_payload) return false;
    return socket.send_all(encode_frame(magic, op, handle, payload.bytes()));
}

std::optional<Frame> read_frame(const machine::UnixSocket& socket, std::uint32_t magic) {
    // A frame trickled a byte at a time still ends within the socket's
    // receive time-out, counted from now, not from each byte.
    const machine::UnixSocket::Deadline deadline = socket.receive_deadline();
    std::array<std::byte, header_size> header;
    if (!socket.recv_exact(header, deadline)) return std::nullopt;
    auto frame = decode_header(header, magic);
    // Both receives share the one deadline. A frame without a payload is complete after its
    // header, so no second receive is made.
    if (!frame || (!frame->payload.empty() && !socket.recv_exact(frame->payload, deadline)))
        return std::nullopt;
    return frame;
}

// No tags or field names are written: the order alone gives the values their meaning, and
// read_config must follow it exactly.
void write_config(Writer& w, const ServiceConfig& c) {
    w.text(c.name).text(c.display_name).u32(c.type).u32(c.start).u32(c.error_control);
    w.text(c.image_path).texts(c.dependencies).text(c.object_name);
}

// The chain stops at the first failed read, leaving `c` partly filled, so it is usable only after
// true.
bool read_config(Reader& r, ServiceConfig& c) {
    return r.text(c.name) && r.text(c.display_name) && r.u32(c.type) && r.u32(c.start) &&
           r.u32(c.error_control) && r.text(c.image_path) && r.texts(c.dependencies) &&
           r.text(c.object_name);
}

}  // namespace win32::scm
