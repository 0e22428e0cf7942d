// The monitor against the in-process driver: what the service's crypt events
// publish reaches a listed page as a posted message, and the page then reads
// the published figures back through the driver's crypt slots.

#include "crypt_status_monitor.h"

#include "driver/in_process_control_device_test_helper.h"
#include "support/driver_fixture.h"
#include "support/host_double.h"
#include "ui/windows.h"
#include "vxlx/crypt_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr UINT status_message = WM_APP + 9;

void two_drive_states(VXLX_host&, std::span<std::uint8_t, 26> states) {
    states[0] = 0x82;  // C: not encrypted
    states[1] = 0xE3;  // D: partly encrypted
}

class console_monitor_kernel : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        if (HasFatalFailure()) return;
        page_ = CreateWindowExW(0, u"Static", u"page", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                nullptr);
        ASSERT_NE(page_, nullptr);
        monitor_.register_window(page_, status_message);
        monitor_.start();
    }
    void TearDown() override {
        monitor_.stop();
        DestroyWindow(page_);
        DriverFixture::TearDown();
    }

    // Publishes until a post of `kind` arrives: a pulse reaches only a wait
    // in progress (bounded in real time).
    bool publish_until_posted(VXLX_crypt_events& events, BYTE letter, WPARAM kind) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            events.publish_crypt_progress(1, letter, 1, 42, 0x01020304);
            MSG msg;
            while (PeekMessageW(&msg, page_, status_message, status_message, PM_REMOVE))
                if (msg.wParam == kind) return true;
        }
        return false;
    }

    InProcessDriverDevice device_;
    HostDouble host_;
    VXLX_crypt_status_monitor monitor_{device_};
    HWND page_ = nullptr;
};

TEST_F(console_monitor_kernel, PublishedProgressReachesThePage) {
    VXLX_crypt_events events(host_, nullptr, device_);
    ASSERT_TRUE(publish_until_posted(events, 'e', VXLX_STATUS_PROGRESS));
    VXLX_crypt_status block = VXLX_idle_crypt_status();
    monitor_.read_crypt_status(block);
    EXPECT_EQ(block.progress_letter, 'e');
    EXPECT_EQ(std::uint32_t{block.percent}, 42u);
    EXPECT_EQ(std::uint32_t{block.seconds_left}, 0x01020304u);
    EXPECT_EQ(std::uint32_t{block.encrypt}, 1u);
    EXPECT_EQ(std::uint32_t{block.disk}, 1u);
    EXPECT_EQ(block.drives[0].letter, 0);  // slot 2 never stored
}

TEST_F(console_monitor_kernel, PublishedDriveStatesReachThePage) {
    VXLX_crypt_events events(host_, two_drive_states, device_);
    // The idle letter stores slot 2 at every publication.
    ASSERT_TRUE(publish_until_posted(events, 0xFF, VXLX_STATUS_DRIVE_STATES));
    VXLX_crypt_status block = VXLX_idle_crypt_status();
    monitor_.read_crypt_status(block);
    EXPECT_EQ(block.drives[0].letter, 'C');
    EXPECT_EQ(std::uint32_t{block.drives[0].state}, VXLX_DRIVE_NOT_ENCRYPTED);
    EXPECT_EQ(block.drives[1].letter, 'D');
    EXPECT_EQ(std::uint32_t{block.drives[1].state}, VXLX_DRIVE_PARTLY_ENCRYPTED);
    EXPECT_EQ(block.drives[2].letter, 0);
    EXPECT_EQ(block.progress_letter, 0xFF);
}

}  // namespace
