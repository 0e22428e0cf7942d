// The socket server: connections served side by side up to the cap and one
// after the other on the threads that stay, a connection over the cap closed
// at once, and a stop that ends connections in service and idle threads.

#include "socket_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <thread>

#include "support/temp_machine.h"

namespace {

using namespace std::chrono_literals;

// Echoes each byte until the peer ends.
void echo(const machine::UnixSocket& connection) {
    std::byte byte{};
    while (connection.recv_exact({&byte, 1}) && connection.send_all({&byte, 1})) {
    }
}

// One byte there and back: the connection is being served.
bool answered(const machine::UnixSocket& client, unsigned char value) {
    std::byte byte{value};
    return client.send_all({&byte, 1}) && client.recv_exact({&byte, 1}) &&
           byte == std::byte{value};
}

class SocketServerTest : public ::testing::Test {
protected:
    void start(std::size_t max) {
        server_ = machine::SocketServer::start(path_, 0600, max, echo);
        ASSERT_NE(server_, nullptr);
    }
    machine::UnixSocket connect() const { return machine::UnixSocket::connect(path_); }

    TempMachine machine_;
    std::filesystem::path path_ = machine_.path("test.sock");
    std::unique_ptr<machine::SocketServer> server_;
};

TEST_F(SocketServerTest, ConnectionsAreServedSideBySideUpToTheCap) {
    start(2);
    const machine::UnixSocket first = connect();
    machine::UnixSocket second = connect();
    ASSERT_TRUE(answered(first, 1));
    ASSERT_TRUE(answered(second, 2));
    const machine::UnixSocket third = connect();
    EXPECT_FALSE(answered(third, 3)) << "a connection over the cap is closed";
    EXPECT_TRUE(answered(first, 4));

    // A slot comes free once its connection has ended; each connection in
    // turn is served, on a thread that stayed or on a new one.
    second.reset();
    for (unsigned char i = 0; i < 20; ++i) {
        bool served = false;
        for (int tries = 0; tries < 200 && !served; ++tries) {
            served = answered(connect(), i);
            if (!served) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(served) << int(i);
    }
    EXPECT_TRUE(answered(first, 5));
}

TEST_F(SocketServerTest, TheStopEndsConnectionsInServiceAndIdleThreads) {
    start(8);
    for (unsigned char i = 0; i < 3; ++i) EXPECT_TRUE(answered(connect(), i));  // threads left idle
    const machine::UnixSocket held = connect();
    ASSERT_TRUE(answered(held, 9));
    auto stopped = std::async(std::launch::async, [this] {
        server_->disconnect();
        server_->join();
    });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited";
    std::byte byte{};
    EXPECT_FALSE(held.recv_exact({&byte, 1})) << "the held connection was ended";
    EXPECT_FALSE(connect().valid()) << "the socket is gone";
}

}  // namespace
