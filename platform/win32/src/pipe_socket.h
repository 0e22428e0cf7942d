#pragma once
// What both ends of a named pipe share: where a pipe's socket lives, the
// greeting a client and the server exchange before the first message, and
// one connected end that reads and writes whole messages. Every message on
// the socket carries one leading marker byte, so an empty message is told
// apart from the peer's end.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "win32/types.h"

namespace win32 {

// Little-endian records; both sides are this layer, checked all the same.
#pragma pack(push, 1)
struct PipeHello {
    std::uint32_t magic;  // pipe_hello_magic
    std::uint32_t kind;   // pipe_open or pipe_probe
    // An open's desired access; for a probe, how long in ms it may wait at
    // the server for an instance to listen (0: answer at once; at most
    // max_probe_wait_ms).
    std::uint32_t desired_access;
};
struct PipeWelcome {
    std::uint32_t magic;   // pipe_welcome_magic
    std::uint32_t status;  // ERROR_SUCCESS, ERROR_ACCESS_DENIED or ERROR_PIPE_BUSY
    std::uint32_t server_pid;
    std::uint32_t message_cap;
    std::uint32_t default_timeout;
};
#pragma pack(pop)
static_assert(sizeof(PipeHello) == 12);
static_assert(sizeof(PipeWelcome) == 20);

inline constexpr std::uint32_t pipe_hello_magic = 0x48505856;    // "VXPH"
inline constexpr std::uint32_t pipe_welcome_magic = 0x57505856;  // "VXPW"
inline constexpr std::uint32_t pipe_open = 1;
inline constexpr std::uint32_t pipe_probe = 2;
inline constexpr int greeting_timeout_ms = 2000;
// The longest a probe waits at the server for an instance to listen; its
// client waits for the answer that long and the greeting's time more.
inline constexpr std::uint32_t max_probe_wait_ms = 60000;

// "\\.\Pipe\<name>" -> the folded name; false when it is not a pipe path.
bool pipe_name_of(std::u16string_view path, std::u16string& name);

// The pipe folder run/pipe/ and the stem of a pipe's files in it.
DWORD pipe_dir(std::string& dir);
std::string pipe_stem(const std::u16string& folded_name);
// A sun_path that reaches `file` in the folder opened as `dir_fd` whatever
// the folder's length.
std::string socket_path(int dir_fd, const std::string& file);

// Sends or receives one greeting record; false on a short, late or
// malformed one.
bool send_record(int fd, const void* record, std::size_t size);
bool receive_record(int fd, void* record, std::size_t size, int timeout_ms);

// One connected end. Reads take one message (the rest of a message that did
// not fit comes first next time); writes send one.
class PipeEnd {
public:
    PipeEnd(int fd, DWORD message_cap, bool message_mode);
    ~PipeEnd();
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    // `wait` false: no message waiting fails at once (ERROR_NO_DATA), as in
    // the no-wait mode.
    BOOL read(void* buffer, DWORD size, DWORD& done, bool wait = true);
    BOOL write(const void* buffer, DWORD size, DWORD& done);
    BOOL peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left);
    void set_message_mode(bool on) { message_mode_ = on; }
    // A read with no message waiting fails at once (ERROR_NO_DATA).
    void set_no_wait(bool on) { no_wait_ = on; }
    bool no_wait() const { return no_wait_; }
    // Wakes a blocked read and ends the connection for both sides.
    void shut();
    int fd() const { return fd_; }
    // A message (or part of one) has been read from this end: the server
    // may impersonate its client only from then on.
    bool has_read() const { return has_read_; }

private:
    // Length of the next message body; blocks unless `wait` is false.
    // -1: none waiting (no wait); -2: the peer ended; -3: failed.
    long long next_length(bool wait);
    BOOL read_message(void* buffer, DWORD size, DWORD& done, bool wait);
    BOOL take_rest(void* buffer, DWORD size, DWORD& done);

    int fd_;
    DWORD cap_;
    bool message_mode_;
    bool no_wait_ = false;
    std::atomic<bool> has_read_{false};
    std::mutex read_mutex_, write_mutex_;
    std::vector<BYTE> rest_;
    std::size_t rest_at_ = 0;
};

}  // namespace win32
