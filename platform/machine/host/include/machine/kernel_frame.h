#pragma once
// The kernel host's data-socket frames: a fixed little-endian header and the
// bytes it counts, in both directions. Every length is checked against a
// cap before anything is allocated, in 64-bit arithmetic, so no declared
// size can wrap or reserve more than the cap. The format is documented in
// platform/machine/README.md; ops 0x10-0x3F are kept for file operations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace machine {

inline constexpr std::uint32_t kernel_request_magic = 0x514B5856;  // "VXKQ"
inline constexpr std::uint32_t kernel_reply_magic = 0x524B5856;    // "VXKR"

// Bytes a request may carry, and output a request may ask for.
inline constexpr std::uint32_t kernel_frame_cap = 4u << 20;

enum class KernelOp : std::uint16_t {
    open = 1,               // payload: OpenPayload + UTF-16LE NT path -> handle
    close = 2,              // handle
    device_io_control = 3,  // handle, code, payload = input, out_length
    fs_control = 4,         // the same as an IRP_MJ_FILE_SYSTEM_CONTROL
    // Open, one file op, close, in one exchange: `handle` names the file op,
    // code and out_length are the op's, payload a ONCE payload. The status
    // is the open's when it failed, else the op's.
    once = 5,
    // A registry read (machine/registry_requests.h): `handle` names the
    // call; the reply's information is its Win32 error.
    registry = 6,
    // The caller's session folder made its own
    // (machine/session_folder_requests.h).
    session_folder = 7,
};

// The op of a reply that answers no request: the server turned the
// connection away before its first request (its owner holds all it may),
// `status` says why, and the connection is closed.
inline constexpr std::uint16_t kernel_refusal_op = 0;

struct RequestHeader {
    std::uint32_t magic = kernel_request_magic;
    std::uint16_t op = 0;
    std::uint16_t flags = 0;  // none defined; must be 0
    std::uint32_t handle = 0;
    std::uint32_t code = 0;
    std::uint32_t in_length = 0;   // bytes following the header
    std::uint32_t out_length = 0;  // output room the caller has
};
inline constexpr std::size_t request_header_size = 24;

struct ReplyHeader {
    std::uint32_t magic = kernel_reply_magic;
    std::uint16_t op = 0;
    std::uint16_t flags = 0;
    std::uint32_t status = 0;  // NTSTATUS
    std::uint32_t handle = 0;  // OPEN's new handle
    std::uint64_t information = 0;
    std::uint32_t length = 0;  // bytes following: min(information, out_length) for controls
};
inline constexpr std::size_t reply_header_size = 28;

// The fixed part of an OPEN payload; the path's UTF-16LE units follow.
struct OpenPayload {
    std::uint32_t access = 0;
    std::uint32_t share = 0;
    std::uint32_t disposition = 0;
    std::uint32_t options = 0;
    std::uint32_t attributes = 0;
};
inline constexpr std::size_t open_payload_size = 20;

std::array<std::byte, request_header_size> encode(const RequestHeader& header);
std::array<std::byte, reply_header_size> encode(const ReplyHeader& header);

// Decoding never fails on the numbers; check_request says whether they are
// acceptable.
RequestHeader decode_request(std::span<const std::byte, request_header_size> bytes);
ReplyHeader decode_reply(std::span<const std::byte, reply_header_size> bytes);

enum class FrameCheck { ok, bad_magic, bad_flags, over_cap };
FrameCheck check_request(const RequestHeader& header);

std::vector<std::byte> encode_open(const OpenPayload& open, std::u16string_view path);
// A ONCE payload: the op's payload's length (u32), that payload, then an
// OPEN payload.
std::vector<std::byte> encode_once(std::span<const std::byte> op_payload, const OpenPayload& open,
                                   std::u16string_view path);
struct OncePayload {
    std::span<const std::byte> op_payload;  // within the decoded bytes
    OpenPayload open;
    std::u16string path;
};
// nullopt when the op's payload passes the end or the rest is no OPEN
// payload.
std::optional<OncePayload> decode_once(std::span<const std::byte> payload);
// nullopt when the payload is shorter than its fixed part or the path has an
// odd number of bytes.
std::optional<std::pair<OpenPayload, std::u16string>> decode_open(
    std::span<const std::byte> payload);

}  // namespace machine
