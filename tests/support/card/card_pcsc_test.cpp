// The card model behind vpcd in a private pcscd, through the PC/SC client
// library: what the reader module and the token tests build on. Each case
// starts its own daemon, so the cases are few and each covers a path whole.

#include <winscard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "java_card_model.h"
#include "pcscd_fixture.h"
#include "vpcd_transport.h"

namespace {

using namespace std::chrono_literals;

// What this pcsc-lite answers to SCardControl with a Windows control code
// (IOCTL_SMARTCARD_TRANSMIT): vpcd does not know it.
constexpr LONG windows_control_refused = static_cast<LONG>(0x8010001F);

class Context {
public:
    Context() { result_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle_); }
    ~Context() {
        if (result_ == SCARD_S_SUCCESS) SCardReleaseContext(handle_);
    }
    LONG result() const { return result_; }
    SCARDCONTEXT get() const { return handle_; }

private:
    SCARDCONTEXT handle_ = 0;
    LONG result_;
};

std::vector<std::string> readers(const Context& context) {
    char names[4096];
    DWORD size = sizeof names;
    std::vector<std::string> found;
    if (SCardListReaders(context.get(), nullptr, names, &size) != SCARD_S_SUCCESS) return found;
    for (const char* name = names; name < names + size && *name != '\0'; name += std::strlen(name) + 1) {
        found.emplace_back(name);
    }
    return found;
}

// Waits at most `limit` for the reader to show `bit`; the last state seen.
SCARD_READERSTATE wait_for_state(const Context& context, const char* reader, DWORD bit,
                                 std::chrono::milliseconds limit) {
    SCARD_READERSTATE state{};
    state.szReader = reader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return state;
        if (SCardGetStatusChange(context.get(), static_cast<DWORD>(left.count()), &state, 1) !=
            SCARD_S_SUCCESS) {
            return state;
        }
        if (state.dwEventState & bit) return state;
        state.dwCurrentState = state.dwEventState;
    }
}

}  // namespace

TEST_F(PcscdFixture, VpcdReaderCarriesTheCardModelThroughPcscd) {
    Context context;
    ASSERT_EQ(context.result(), SCARD_S_SUCCESS);
    const std::vector<std::string> listed = readers(context);
    EXPECT_NE(std::find(listed.begin(), listed.end(), reader_name(0)), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), reader_name(1)), listed.end());
    EXPECT_TRUE(wait_for_state(context, reader_name(0), SCARD_STATE_EMPTY, 2s).dwEventState &
                SCARD_STATE_EMPTY);

    JavaCardModel card;
    VpcdTransport transport(card);
    ASSERT_TRUE(transport.connect(vpcd_port(0)));
    const SCARD_READERSTATE present = wait_for_state(context, reader_name(0), SCARD_STATE_PRESENT, 5s);
    ASSERT_TRUE(present.dwEventState & SCARD_STATE_PRESENT);
    EXPECT_EQ(Bytes(present.rgbAtr, present.rgbAtr + present.cbAtr), card.atr());

    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context.get(), reader_name(0), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, DWORD{SCARD_PROTOCOL_T0});

    const Bytes& select = java_card_apdu::select_pin_applet;
    BYTE answer[258];
    DWORD answer_size = sizeof answer;
    ASSERT_EQ(SCardTransmit(handle, SCARD_PCI_T0, select.data(), static_cast<DWORD>(select.size()),
                            nullptr, answer, &answer_size),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(answer, answer + answer_size), (Bytes{0x61, 0x0D}));
    EXPECT_EQ(card.apdu_log().back(), select);

    ASSERT_EQ(SCardReconnect(handle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_RESET_CARD, &protocol),
              SCARD_S_SUCCESS);
    const auto controls = transport.controls();
    EXPECT_NE(std::find(controls.begin(), controls.end(), VpcdTransport::reset), controls.end());

    BYTE out[256];
    DWORD out_size = 0;
    EXPECT_EQ(SCardControl(handle, 0x310014, select.data(), static_cast<DWORD>(select.size()), out,
                           sizeof out, &out_size),
              windows_control_refused);
    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    transport.disconnect();
    EXPECT_TRUE(wait_for_state(context, reader_name(0), SCARD_STATE_EMPTY, 2s).dwEventState &
                SCARD_STATE_EMPTY)
        << "removal not reported within 2 s";
}

// A card monitor waits on a context of its own: a caller's connect on
// another context goes through while it waits, and SCardCancel ends it.
// (Waiting on the caller's own context holds that context's lock for the
// whole wait, so the connect would never return.)
TEST_F(PcscdFixture, MonitorOnItsOwnContextLetsAConnectThroughAndEndsOnCancel) {
    JavaCardModel card;
    VpcdTransport transport(card);
    ASSERT_TRUE(transport.connect(vpcd_port(1)));
    Context caller, monitor;
    ASSERT_EQ(caller.result(), SCARD_S_SUCCESS);
    ASSERT_EQ(monitor.result(), SCARD_S_SUCCESS);
    ASSERT_TRUE(wait_for_state(caller, reader_name(1), SCARD_STATE_PRESENT, 5s).dwEventState &
                SCARD_STATE_PRESENT);

    std::promise<void> waiting;
    std::atomic<int> rounds{0};
    auto watcher = std::async(std::launch::async, [&] {
        SCARD_READERSTATE state{};
        state.szReader = reader_name(1);
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        for (;;) {
            if (++rounds == 2) waiting.set_value();  // the first round answers at once
            const LONG result = SCardGetStatusChange(monitor.get(), INFINITE, &state, 1);
            if (result != SCARD_S_SUCCESS) return result;
            state.dwCurrentState = state.dwEventState;
        }
    });
    waiting.get_future().wait();

    auto connect = std::async(std::launch::async, [&] {
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        const LONG result = SCardConnect(caller.get(), reader_name(1), SCARD_SHARE_SHARED,
                                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol);
        if (result == SCARD_S_SUCCESS) SCardDisconnect(handle, SCARD_LEAVE_CARD);
        return result;
    });
    const bool connected_in_time = connect.wait_for(5s) == std::future_status::ready;
    // The daemon's cancel reaches only a wait already in progress, and the
    // watcher may be between two rounds: cancel again until it has ended.
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
        EXPECT_EQ(SCardCancel(monitor.get()), SCARD_S_SUCCESS);
        ended = watcher.wait_for(20ms) == std::future_status::ready;
    }
    ASSERT_TRUE(ended) << "SCardCancel did not end the wait";
    EXPECT_EQ(watcher.get(), static_cast<LONG>(SCARD_E_CANCELLED));
    ASSERT_TRUE(connected_in_time) << "the connect waited for the monitor";
    EXPECT_EQ(connect.get(), SCARD_S_SUCCESS);
}
