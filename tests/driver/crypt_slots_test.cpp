// The crypt events' slot records stored in the real driver: what the
// service publishes is what a console reads back, and a process without
// the privilege can read the slots but not forge them.

#include <gtest/gtest.h>

#include <array>

#include "in_process_control_device_test_helper.h"
#include "nt/caller.h"
#include "support/call_outcome.h"
#include "support/driver_fixture.h"
#include "support/host_double.h"
#include "vxlx/crypt_events.h"

namespace {

using SlotBytes = std::array<std::uint8_t, 32>;

void two_drive_states(VXLX_host&, std::span<std::uint8_t, 26> states) {
    states[0] = 0x82;  // c: not encrypted
    states[1] = 0xC3;  // d: fully encrypted
}

class crypt_slots_kernel : public DriverFixture {
protected:
    SlotBytes read_slot(std::uint32_t slot) {
        VXLX_driver_interface driver(device_);
        return driver.get_crypt_slot(slot).bytes;
    }

    InProcessDriverDevice device_;
    HostDouble host_;
};

TEST_F(crypt_slots_kernel, PublishedProgressAndStatesReadBackFromTheDriver) {
    VXLX_crypt_events events(host_, two_drive_states, device_);
    events.publish_crypt_progress(3, 'd', 1, 42, 0x01020304);
    const SlotBytes progress = {3, 0, 0, 0, 'd', 1, 42, 4, 3, 2, 1};
    EXPECT_EQ(read_slot(CRYPT_SLOT_PROGRESS), progress);
    const SlotBytes states = {0x82, 0xC3};
    EXPECT_EQ(read_slot(CRYPT_SLOT_STATE), states);
}

TEST_F(crypt_slots_kernel, AnUnprivilegedProcessReadsTheSlotsButCannotForgeThem) {
    {
        VXLX_crypt_events service(host_, two_drive_states, device_);
        service.publish_crypt_progress(3, 'd', 1, 42, 7);
    }
    machine().reload("[identity]\nLocalSystemUids = 0\n");
    nt::ScopedCaller user(nt::user_caller({1001, 1001, {}, 103}));
    VXLX_crypt_events console(host_, nullptr, device_);
    console.publish_crypt_progress(3, 'd', 1, 100, 0);  // refused, and swallowed
    const SlotBytes still = {3, 0, 0, 0, 'd', 1, 42, 7};
    EXPECT_EQ(read_slot(CRYPT_SLOT_PROGRESS), still);
    VXLX_driver_interface driver(device_);
    const std::array<std::uint8_t, 2> forged = {0xC2, 0xC3};
    EXPECT_EQ(outcome([&] { return driver.set_crypt_slot(CRYPT_SLOT_STATE, forged); }),
              VXDRV_STATUS_NOT_PRIVILEGED);
}

}  // namespace
