#pragma once
// Frames of the service manager's socket (run/scm.sock) and of the control
// channel between the manager and a service process. All numbers are
// little-endian. A frame is a 16-byte header and `length` payload bytes:
//
//   0 magic u32 ("VXSQ" request, "VXSR" reply, "VXSC" channel)
//   4 op u16   6 flags u16 (0)   8 handle u32   12 length u32 (<= 64 KiB)
//
// Payload fields: u32; text = u32 count of UTF-16 units, then the units;
// texts = u32 count, then texts; blob = u32 length, then the bytes. Every
// reply's payload starts with the Win32 error of the request (0: success).
// The layout is documented in platform/machine/README.md.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/unix_socket.h"
#include "win32/services.h"

namespace win32::scm {

inline constexpr std::uint32_t request_magic = 0x51535856;  // "VXSQ"
inline constexpr std::uint32_t reply_magic = 0x52535856;    // "VXSR"
inline constexpr std::uint32_t channel_magic = 0x43535856;  // "VXSC"
inline constexpr std::size_t header_size = 16;
inline constexpr std::uint32_t max_payload = 64 * 1024;

enum class Op : std::uint16_t {
    // scm.sock requests (handle: the connection's handle the request is on)
    open_manager = 1,  // -> handle
    create = 2,        // config -> handle
    open = 3,          // name -> handle
    start = 4,         // texts
    control = 5,       // u32 control -> status
    query = 6,         // -> status
    remove = 7,        // DeleteService
    close = 8,
    list = 9,          // -> u32 count, then per service: name, start, status
    // control channel, manager -> service
    run_service = 0x20,  // name, texts
    control_request = 0x21,  // handle: id; name, u32 control, u32 event type, blob data
    // control channel, service -> manager
    ready = 0x30,
    control_done = 0x31,  // handle: id; u32 result
    report = 0x32,        // name, status (7 u32)
};

struct Frame {
    std::uint32_t magic = 0;
    Op op{};
    std::uint32_t handle = 0;
    std::vector<std::byte> payload;
};

class Writer {
public:
    Writer& u32(std::uint32_t value);
    Writer& text(std::u16string_view text);
    Writer& texts(const std::vector<std::u16string>& texts);
    Writer& blob(std::span<const BYTE> bytes);
    Writer& status(const SERVICE_STATUS_PROCESS& status);
    const std::vector<std::byte>& bytes() const { return bytes_; }

private:
    std::vector<std::byte> bytes_;
};

// Reads fields in order; every read fails (and later ones too) once the
// payload has too few bytes for it.
class Reader {
public:
    explicit Reader(std::span<const std::byte> payload) : rest_(payload) {}
    bool u32(std::uint32_t& value);
    bool text(std::u16string& text);
    bool texts(std::vector<std::u16string>& texts);
    bool blob(std::vector<BYTE>& bytes);
    bool status(SERVICE_STATUS_PROCESS& status);
    bool done() const { return ok_ && rest_.empty(); }

private:
    bool take(std::size_t count, std::span<const std::byte>& out);
    std::span<const std::byte> rest_;
    bool ok_ = true;
};

std::vector<std::byte> encode_frame(std::uint32_t magic, Op op, std::uint32_t handle,
                                    std::span<const std::byte> payload);
// Checks a header: the magic wanted, flags 0, a length within max_payload.
std::optional<Frame> decode_header(std::span<const std::byte> header, std::uint32_t magic);

// Whole frames over a stream socket. read_frame: nullopt at end of stream,
// on an error, or for a header that does not check out.
bool write_frame(const machine::UnixSocket& socket, std::uint32_t magic, Op op,
                 std::uint32_t handle, const Writer& payload);
std::optional<Frame> read_frame(const machine::UnixSocket& socket, std::uint32_t magic);

// The config of a create request, as the manager and its clients agree.
void write_config(Writer& w, const ServiceConfig& config);
bool read_config(Reader& r, ServiceConfig& config);

}  // namespace win32::scm
