// The Encryption page over the real client manager of an activated machine
// and the in-process driver: the service's crypt events publish a
// conversion, the crypt status monitor's thread tells the page, and the
// page shows the figures and, once the conversion ends, the drive states.

#include "encryption_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "crypt_status_monitor.h"
#include "page_test_host.h"
#include "progress_text.h"
#include "support/activated_machine_fixture.h"
#include "vxlx/crypt_events.h"

namespace {

using namespace std::chrono_literals;

// What the disk manager would report of E: while it is converted, then once
// it is done.
std::atomic<std::uint8_t> e_state{0xE0};

void e_drive_state(VXLX_host&, std::span<std::uint8_t, 26> states) {
    states[0] = static_cast<std::uint8_t>(e_state.load() | ('E' - 'A'));
}

class ConsolePagesKernel : public ActivatedMachineFixture {
protected:
    std::u16string text_of(int id) { return driver_.text(driver_.control(page_->page, id)); }
    int row_of(char16_t letter) {
        const HWND list = driver_.control(page_->page, VXLX_IDC_DRIVE_LIST);
        const int rows = static_cast<int>(driver_.send(list, LVM_GETITEMCOUNT));
        for (int row = 0; row < rows; ++row)
            if (page_test::item_text(driver_, list, row, 0).front() == letter) return row;
        return -1;
    }
    std::u16string state_of(int row) {
        return page_test::item_text(driver_, driver_.control(page_->page, VXLX_IDC_DRIVE_LIST),
                                    row, 1);
    }
    // A pulse reaches the monitor only while it waits: publishes until the
    // page shows what `shown` looks for (bounded in real time).
    bool publish_until(VXLX_crypt_events& events, BYTE letter, DWORD percent, DWORD seconds,
                       const std::function<bool()>& shown) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            events.publish_crypt_progress(0, letter, 1, percent, seconds);
            driver_.wait_all_idle();
            if (shown()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    UiDriver driver_;
    page_test::HostedPage hosted_;
    std::optional<page_test::OpenPage> page_;
};

TEST_F(ConsolePagesKernel, APublishedConversionShowsOnTheEncryptionPage) {
    auto manager = make_client();
    activate(*manager);
    ASSERT_FALSE(HasFatalFailure());
    const VXLX_crypt_letter letters[] = {{'E', VXLX_CRYPT_MODE_WHOLE}};
    manager->set_crypt_letters(letters, 1);
    VXLX_reset_shared_estimate();
    e_state = 0xE0;

    VXLX_crypt_status_monitor monitor(device());
    monitor.start();
    hosted_ = {VXLX_PAGE_ENCRYPTION, {nullptr, manager.get(), &monitor, false}};
    page_.emplace(page_test::open_page(driver_, hosted_));
    ASSERT_NE(page_->page, nullptr);
    EXPECT_EQ(text_of(VXLX_IDC_STATE_TEXT), u"Active");
    const int e = row_of(u'E');
    ASSERT_GE(e, 0);
    EXPECT_EQ(row_of(u'C'), 0);

    VXLX_crypt_events events(host(), e_drive_state, device());
    EXPECT_TRUE(publish_until(events, 'E', 42, 7321, [&] { return text_of(VXLX_IDC_PERCENT_TEXT) == u"42%"; }));
    EXPECT_TRUE(text_of(VXLX_IDC_TIME_TEXT).starts_with(u"Encrypting E:\tOver 2 hours remaining."));
    EXPECT_TRUE(page_test::shown(driver_.control(page_->page, VXLX_IDC_PROGRESS)));
    EXPECT_EQ(state_of(e), u"Encrypting");

    e_state = 0xC0;
    EXPECT_TRUE(publish_until(events, 0xFF, 0, 0, [&] { return state_of(e) == u"Encrypted"; }));
    EXPECT_FALSE(page_test::shown(driver_.control(page_->page, VXLX_IDC_PROGRESS)));
    EXPECT_EQ(text_of(VXLX_IDC_TIME_TEXT), u"");

    page_test::close_page(driver_, *page_);
    page_.reset();
    monitor.stop();
}

}  // namespace
