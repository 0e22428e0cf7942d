// Fast I/O pass-through, by direct calls (the simulated I/O manager never
// issues fast I/O): every slot goes to the lower driver's routine with the
// lower device, and refuses when there is no lower device, table or slot.

#include "fastiotypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "support/driver_fixture.h"

namespace {

// What the lower routine saw.
struct Seen {
    // Counts calls since the last `seen = {}`, so one check can cover several refusals in a row.
    int calls = 0;
    void* first = nullptr;  // the file object (or IRP) handed on
    DEVICE_OBJECT* device = nullptr;
};
// Shared by all instances of `lower`: a routine stored in a dispatch table is a plain function
// pointer and cannot carry captured state.
Seen seen;

// Stands for any lower routine: notes its first and last arguments.
constexpr auto lower = [](auto... args) -> BOOLEAN {
    // The tuple of references lets arguments be picked by position whatever the signature. As the
    // lambda captures nothing, it converts to any slot's function pointer type.
    auto all = std::tie(args...);
    ++seen.calls;
    seen.first = static_cast<void*>(std::get<0>(all));
    // Index count minus one is the last argument. A slot whose last parameter is not a device
    // pointer would fail to compile here.
    seen.device = std::get<sizeof...(args) - 1>(all);
    return TRUE;
};

// Only the address is compared; nothing reads the value through it.
int marker;  // its address stands for the caller's file object

// Picks an argument by its type alone: the device for a device pointer, `&marker` for a file
// object or IRP, and zero or null for the rest. Those nulls are harmless because the lower routine
// here never follows its arguments.
template <typename T>
T argument(DEVICE_OBJECT* device) {
    if constexpr (std::is_same_v<T, DEVICE_OBJECT*>) return device;
    else if constexpr (std::is_same_v<T, FILE_OBJECT*> || std::is_same_v<T, IRP*>)
        return reinterpret_cast<T>(&marker);
    else return T{};
}

// Deduces the parameter types from the routine and builds one argument for each. For parameters
// (file object, status block, device) the call becomes (`&marker`, null, `device`).
template <typename... A>
BOOLEAN call(BOOLEAN (*routine)(A...), DEVICE_OBJECT* device) {
    return routine(argument<A>(device)...);
}

// Hides the differing signatures behind two uniform function pointers, so that one loop can test
// every slot.
struct Slot {
    const char* name;
    std::size_t offset;
    void (*install)(FAST_IO_DISPATCH&);
    BOOLEAN (*ours)(DEVICE_OBJECT*);
};

// The member and the routine are template arguments, not function arguments; the two lambdas
// therefore capture nothing and convert to the plain pointers in `Slot`.
template <auto Member, auto Ours>
Slot slot(const char* name) {
    // Used only for its addresses: the offset is the distance from the table's start to the
    // member, because `offsetof` takes a member name and not a pointer to member.
    static const FAST_IO_DISPATCH probe{};
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*Member)) -
                                                 reinterpret_cast<const char*>(&probe));
    return {name, offset, [](FAST_IO_DISPATCH& table) { table.*Member = lower; },
            [](DEVICE_OBJECT* device) { return call(Ours, device); }};
}

#define VX_SLOT(member, routine) slot<&FAST_IO_DISPATCH::member, routine>(#member)

const std::vector<Slot>& pass_through_slots() {
    // Holds the 20 forwarding routines. The detach routine is left out, as it forwards nothing and
    // so has no lower call to observe.
    static const std::vector<Slot> slots = {
        VX_SLOT(FastIoCheckIfPossible, vxdrv_fastio_check_if_possible),
        VX_SLOT(FastIoRead, vxdrv_fastio_read),
        VX_SLOT(FastIoWrite, vxdrv_fastio_write),
        VX_SLOT(FastIoQueryBasicInfo, vxdrv_fastio_query_basic_info),
        VX_SLOT(FastIoQueryStandardInfo, vxdrv_fastio_query_standard_info),
        VX_SLOT(FastIoLock, vxdrv_fastio_lock),
        VX_SLOT(FastIoUnlockSingle, vxdrv_fastio_unlock_single),
        VX_SLOT(FastIoUnlockAll, vxdrv_fastio_unlock_all),
        VX_SLOT(FastIoUnlockAllByKey, vxdrv_fastio_unlock_all_by_key),
        VX_SLOT(FastIoDeviceControl, vxdrv_fastio_device_control),
        VX_SLOT(FastIoQueryNetworkOpenInfo, vxdrv_fastio_query_network_open_info),
        VX_SLOT(MdlRead, vxdrv_fastio_mdl_read),
        VX_SLOT(MdlReadComplete, vxdrv_fastio_mdl_read_complete),
        VX_SLOT(PrepareMdlWrite, vxdrv_fastio_prepare_mdl_write),
        VX_SLOT(MdlWriteComplete, vxdrv_fastio_mdl_write_complete),
        VX_SLOT(FastIoReadCompressed, vxdrv_fastio_read_compressed),
        VX_SLOT(FastIoWriteCompressed, vxdrv_fastio_write_compressed),
        VX_SLOT(MdlReadCompleteCompressed, vxdrv_fastio_mdl_read_complete_compressed),
        VX_SLOT(MdlWriteCompleteCompressed, vxdrv_fastio_mdl_write_complete_compressed),
        VX_SLOT(FastIoQueryOpen, vxdrv_fastio_query_open),
    };
    return slots;
}

class driver_fastio : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
        // The pass-throughs find the lower table through this driver object, so replacing its
        // table pointer is enough to steer them.
        lower_driver_ = disk_->lower_device->DriverObject;
        saved_ = lower_driver_->FastIoDispatch;
    }
    void TearDown() override {
        // Must come before the fixture goes away, since the pointer may still lead into `table_`.
        lower_driver_->FastIoDispatch = saved_;
        DriverFixture::TearDown();
    }

    // A lower table of exactly `size` bytes (its size field says so) with
    // the slot filled when it fits.
    FAST_IO_DISPATCH* lower_table(const Slot& s, std::size_t size) {
        // Built at full size and then cut to `size` bytes, so the slot can be filled even when the
        // copy ends before or inside it.
        FAST_IO_DISPATCH full{};
        full.SizeOfFastIoDispatch = ULONG(size);
        s.install(full);
        // Replaces the previous table, so a pointer from an earlier call must not be used after
        // this one.
        table_.assign(size, std::byte{0});
        std::memcpy(table_.data(), &full, size);
        return reinterpret_cast<FAST_IO_DISPATCH*>(table_.data());
    }

    vxdrv_device_extension* disk_ = nullptr;
    PDRIVER_OBJECT lower_driver_ = nullptr;
    PFAST_IO_DISPATCH saved_ = nullptr;
    std::vector<std::byte> table_;
};

TEST_F(driver_fastio, the_driver_table_holds_its_21_routines) {
    const FAST_IO_DISPATCH* table = driver()->FastIoDispatch;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->SizeOfFastIoDispatch, sizeof(FAST_IO_DISPATCH));
    EXPECT_EQ(table->FastIoRead, vxdrv_fastio_read);
    EXPECT_EQ(table->FastIoQueryOpen, vxdrv_fastio_query_open);
    EXPECT_EQ(table->FastIoDetachDevice, vxdrv_fastio_detach_device);
    // Zeroing the table leaves these six slots null, as they are not among the driver's 21
    // routines.
    EXPECT_EQ(table->AcquireFileForNtCreateSection, nullptr);
    EXPECT_EQ(table->ReleaseFileForNtCreateSection, nullptr);
    EXPECT_EQ(table->AcquireForModWrite, nullptr);
    EXPECT_EQ(table->ReleaseForModWrite, nullptr);
    EXPECT_EQ(table->AcquireForCcFlush, nullptr);
    EXPECT_EQ(table->ReleaseForCcFlush, nullptr);
    vxdrv_fastio_detach_device(disk_->self, disk_->lower_device);  // does nothing
}

TEST_F(driver_fastio, every_slot_goes_to_the_lower_routine_or_refuses) {
    for (const Slot& s : pass_through_slots()) {
        SCOPED_TRACE(s.name);
        // One past the slot's last byte, and so the smallest size that holds it. With 8-byte
        // pointers and a slot at offset 16, sizes 23 and 16 must be refused and 24 accepted.
        const std::size_t reach = s.offset + sizeof(void*);

        lower_driver_->FastIoDispatch = nullptr;
        // Reset once per slot; the counter then has to stay 0 through all the refusals below.
        seen = {};
        EXPECT_FALSE(s.ours(disk_->self)) << "no lower table";

        // Shorter than the slot: refused, and (ASan) never read past its size.
        lower_driver_->FastIoDispatch = lower_table(s, reach - 1);
        EXPECT_FALSE(s.ours(disk_->self));
        lower_driver_->FastIoDispatch = lower_table(s, s.offset);
        // Here the table ends exactly where the slot begins.
        EXPECT_FALSE(s.ours(disk_->self));

        // Long enough with the slot empty.
        lower_driver_->FastIoDispatch = lower_table(Slot{s.name, 0, [](FAST_IO_DISPATCH&) {}, nullptr},
                                                    sizeof(FAST_IO_DISPATCH));
        EXPECT_FALSE(s.ours(disk_->self));
        EXPECT_EQ(seen.calls, 0);

        // Exactly reaching the slot: forwarded with the lower device.
        lower_driver_->FastIoDispatch = lower_table(s, reach);
        EXPECT_TRUE(s.ours(disk_->self));
        EXPECT_EQ(seen.calls, 1);
        // The lower routine must get its own driver's device, not the filter device the call
        // arrived at.
        EXPECT_EQ(seen.device, disk_->lower_device);
        EXPECT_EQ(seen.first, &marker) << "the caller's arguments go on as they came";

        // Devices without a lower device, or without an extension.
        PDEVICE_OBJECT control = vxdrv_globals.control_device;
        EXPECT_FALSE(s.ours(control));
        // Only the common header exists here. A routine that took it for a disk extension without
        // looking at the kind would read past this object.
        vxdrv_extension_header volume{VXDRV_KIND_VOLUME, nullptr};
        DEVICE_OBJECT volume_device{};
        volume_device.DriverObject = driver();
        volume_device.DeviceExtension = &volume;
        EXPECT_FALSE(s.ours(&volume_device));
        // Zeroed, so its extension pointer is null.
        DEVICE_OBJECT bare{};
        EXPECT_FALSE(s.ours(&bare));
        // The long enough lower table is still in place, so an unchanged count proves that none of
        // these three devices led to it.
        EXPECT_EQ(seen.calls, 1);
    }
}

}  // namespace
