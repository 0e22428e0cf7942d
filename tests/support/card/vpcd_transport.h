#pragma once
// VpcdTransport puts a SimulatedCard into a vpcd reader of a private pcscd:
// it connects to vpcd's port on 127.0.0.1 (connected = card in) and serves
// vpcd's frames from a thread of its own until disconnect() (card out).
// A frame is a 2-byte big-endian length and that many bytes; one byte is a
// control (0 power off, 1 power on, 2 reset, 4 ATR asked for), anything
// else a command for the card, answered in a frame. A frame cut short, a
// card that leaves mid-command or vpcd hanging up ends the connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "simulated_card.h"

class VpcdTransport {
public:
    enum Control : std::uint8_t { power_off = 0, power_on = 1, reset = 2, atr = 4 };

    explicit VpcdTransport(SimulatedCard& card);  // borrowed for the transport's life
    ~VpcdTransport();
    VpcdTransport(const VpcdTransport&) = delete;
    VpcdTransport& operator=(const VpcdTransport&) = delete;

    // Connects and starts serving; false when the port refused, or when a
    // connection was made and disconnect() has not followed it yet.
    bool connect(std::uint16_t port);
    // Stops the thread (a flag and a shutdown of the socket), joins it and
    // closes the socket. Nothing when not connected.
    void disconnect();
    // True until the connection ended, by disconnect() or on its own.
    bool serving() const;
    // Waits at most `limit` for the connection to end on its own.
    bool wait_closed(std::chrono::milliseconds limit) const;
    // The control bytes vpcd sent, in order.
    std::vector<std::uint8_t> controls() const;

private:
    void serve();
    bool serve_frame();

    SimulatedCard& card_;
    int socket_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable closed_;
    bool serving_ = false;
    bool stopping_ = false;
    std::vector<std::uint8_t> controls_;
};
