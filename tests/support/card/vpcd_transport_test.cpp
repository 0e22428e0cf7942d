// The transport against a stand-in for vpcd on a loopback socket: frames in
// both directions, controls, and every way the connection ends.

#include "vpcd_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "java_card_model.h"

namespace {

// A listening socket on 127.0.0.1 and the one connection it accepts.
class VpcdStandIn {
public:
    // Binds with port 0, so the system picks a free one and parallel test runs don't collide;
    // getsockname then reads back which it was.
    VpcdStandIn() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback listener";
        }
        port_ = ntohs(address.sin_port);
    }
    ~VpcdStandIn() {
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    // Called after the transport's connect() on the same thread. That works because the listen
    // backlog completes the connection before anyone accepts it.
    void accept() { peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
    // The assertion leaves only this helper, not the test that called it.
    void send(const Bytes& bytes) { ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    void send_frame(const Bytes& payload) {
        Bytes frame{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        send(frame);
    }
    // The next frame's payload; nullopt at the end of the connection.
    std::optional<Bytes> receive_frame() {
        std::uint8_t header[2];
        if (!receive(header, 2)) return std::nullopt;
        Bytes payload(std::size_t{header[0]} << 8 | header[1]);
        if (!receive(payload.data(), payload.size())) return std::nullopt;
        return payload;
    }
    // Closes one direction only: the transport reads the end of the data, while receive_frame()
    // can still watch it hang up.
    void close_writing() { ::shutdown(peer_, SHUT_WR); }

private:
    bool receive(std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t got = ::recv(peer_, data, size, 0);
            if (got <= 0) return false;
            data += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int listener_ = -1, peer_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace

TEST(VpcdTransport, ServesControlsAndCommandsUntilAFrameIsCutShort) {
    JavaCardModel card;
    VpcdStandIn vpcd;
    VpcdTransport transport(card);
    ASSERT_TRUE(transport.connect(vpcd.port()));
    vpcd.accept();

    // Gets no reply, so the first frame to come back is the ATR.
    vpcd.send_frame({VpcdTransport::power_on});
    vpcd.send_frame({VpcdTransport::atr});
    EXPECT_EQ(vpcd.receive_frame(), (Bytes{0x3B, 0x02, 0x14, 0x50}));
    vpcd.send_frame(java_card_apdu::select_pin_applet);
    // Status 61 0D says 13 more bytes wait to be fetched, the same 0x0D the command after the
    // reset asks for.
    EXPECT_EQ(vpcd.receive_frame(), (Bytes{0x61, 0x0D}));
    vpcd.send_frame({VpcdTransport::reset});
    vpcd.send_frame(java_card_apdu::get_response_command(0x0D));
    EXPECT_EQ(vpcd.receive_frame(), (Bytes{0x69, 0x85})) << "the reset dropped the pending answer";
    // No race with the serving thread: it records each control before reading the next frame, and
    // the answer to a later command has already arrived.
    EXPECT_EQ(transport.controls(), (std::vector<std::uint8_t>{1, 4, 2}));
    EXPECT_TRUE(transport.serving());

    // A length of 10 with 3 bytes behind it, then the end of the data.
    vpcd.send({0x00, 0x0A, 0x00, 0xA4, 0x04});
    vpcd.close_writing();
    // Ten seconds is only the upper limit; the wait returns as soon as the thread reports its end.
    // After that the thread no longer touches the card, so its log can be read.
    EXPECT_TRUE(transport.wait_closed(std::chrono::seconds(10)));
    EXPECT_FALSE(vpcd.receive_frame().has_value()) << "the transport hung up";
    // The two are the select and the get-response; controls don't count as commands.
    EXPECT_EQ(card.apdu_log().size(), 2u) << "the cut frame never reached the card";
}

TEST(VpcdTransport, EndsWhenTheCardLeavesOrOnDisconnect) {
    JavaCardModel card;
    // Set before any connection, while no serving thread uses the card yet.
    card.remove_on(java_card_apdu::select);
    {
        // Declared before the transport, so the transport is destroyed first and its thread joined
        // while the peer still exists.
        VpcdStandIn vpcd;
        VpcdTransport transport(card);
        ASSERT_TRUE(transport.connect(vpcd.port()));
        vpcd.accept();
        vpcd.send_frame(java_card_apdu::select_pin_applet);
        EXPECT_FALSE(vpcd.receive_frame().has_value()) << "no answer, the card is out";
        EXPECT_TRUE(transport.wait_closed(std::chrono::seconds(10)));
    }
    // A fresh listener and transport for the second ending; no command is sent this time, so the
    // card's removal plays no part.
    VpcdStandIn vpcd;
    VpcdTransport transport(card);
    ASSERT_TRUE(transport.connect(vpcd.port()));
    vpcd.accept();
    transport.disconnect();  // while its thread waits for a frame
    // Holds without waiting, because disconnect() joins the thread and serving_ is cleared before
    // that thread ends.
    EXPECT_FALSE(transport.serving());
    EXPECT_FALSE(vpcd.receive_frame().has_value());
}
