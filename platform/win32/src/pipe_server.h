#pragma once
// The serving side of named pipes: a name served by this process (its
// socket, the lock that keeps other processes from serving it, and the
// thread that greets clients and hands each to a listening instance), and
// the instances the server's handles stand for.

#include <condition_variable>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "pipe_socket.h"
#include "security_internal.h"
#include "win32/file_object.h"

namespace win32 {

class PipeName;

struct PipeSettings {
    DWORD open_mode = 0, pipe_mode = 0, max_instances = 0, default_timeout = 0;
    StoredDacl dacl;
};

class PipeInstance : public FileObject {
public:
    // A new listening instance of `folded_name`; the first one of a process
    // starts serving the name. Errors: 5 (served elsewhere, or this process
    // may not serve), 231 (instance limit), others from the socket calls.
    static DWORD create(const std::u16string& folded_name, const PipeSettings& settings,
                        std::shared_ptr<PipeInstance>& instance);
    ~PipeInstance() override;

    BOOL read(void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) override;
    // On an instance made with FILE_FLAG_OVERLAPPED a read that finds no
    // message waits pending; closing the instance or disconnecting it ends
    // such a read.
    BOOL read_overlapped(void* buffer, DWORD size, DWORD& done, OVERLAPPED& overlapped) override;
    BOOL cancel_io(bool any_thread) override;
    BOOL write(const void* buffer, DWORD size, DWORD& done, const std::uint64_t* at) override;
    BOOL flush() override { return TRUE; }

    BOOL connect(HANDLE self);
    BOOL disconnect();
    BOOL peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left);
    BOOL set_read_mode(bool message, bool no_wait);
    BOOL client_process_id(ULONG& pid);
    BOOL impersonate_client();

    // For the name's greeter, under the name's lock.
    bool listening();
    // The user of the connected client, if one is connected.
    std::optional<std::uint32_t> client_uid();
    void attach(int fd, const Identity& peer, DWORD message_cap);

private:
    PipeInstance(std::shared_ptr<PipeName> name, bool message_mode, bool overlapped)
        : name_(std::move(name)), message_mode_(message_mode), overlapped_(overlapped) {}
    std::shared_ptr<PipeEnd> connected_end(DWORD& error);

    // `disconnected` takes no client: the server may still be flushing or
    // closing the instance, so a newcomer waits until the next connect.
    enum class State { listening, connected, disconnected, closing };
    std::shared_ptr<PipeName> name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::listening;
    std::shared_ptr<PipeEnd> end_;
    Identity peer_;
    bool message_mode_;
    const bool overlapped_;
    bool no_wait_ = false;
};

}  // namespace win32
