#pragma once
// How many handles a connection of a socket server may hold open at once,
// and how many one ordinary user may hold on all its connections of that
// socket together: each handle costs the host memory for as long as it is
// open, so without a bound one connection could hold the host's memory
// without end. The machine's own processes (machine_own) are bounded per
// connection only. An open past a bound is refused before anything is
// opened; a handle closed gives its room back at once. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace machine {

struct HandleBounds {
    std::size_t per_connection;
    std::size_t per_user;  // ordinary users
};

// One socket's count of each ordinary user's open handles.
class UserHandles {
public:
    explicit UserHandles(HandleBounds bounds) : bounds_(bounds) {}
    UserHandles(const UserHandles&) = delete;
    UserHandles& operator=(const UserHandles&) = delete;

    const HandleBounds& bounds() const { return bounds_; }
    // One more of `uid`'s; false (nothing taken) when it holds its bound.
    bool take(std::uint32_t uid);
    void give(std::uint32_t uid, std::size_t count);

private:
    const HandleBounds bounds_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::size_t> held_;  // users holding any
};

// One connection's open handles, counted against its bound and its ordinary
// user's (`ordinary`: the peer's uid, nullopt for the machine's own). One
// thread at a time (the connection's).
class ConnectionHandles {
public:
    ConnectionHandles(UserHandles& users, std::optional<std::uint32_t> ordinary)
        : users_(users), uid_(ordinary) {}
    ~ConnectionHandles() { hold(0); }
    ConnectionHandles(const ConnectionHandles&) = delete;
    ConnectionHandles& operator=(const ConnectionHandles&) = delete;

    // Room for one more handle, taken until hold() says what is open; false
    // (nothing taken) at a bound.
    bool reserve();
    // The connection holds `count` handles now (at most what it held or
    // reserved): the rest of its room goes back.
    void hold(std::size_t count);

private:
    UserHandles& users_;
    const std::optional<std::uint32_t> uid_;
    std::size_t held_ = 0;
};

}  // namespace machine
