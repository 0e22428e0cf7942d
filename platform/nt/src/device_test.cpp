// Device objects: names, deferred deletion, injected attach failures and the
// property map.

#include "nt/device.h"

#include <gtest/gtest.h>

#include <cstring>

#include "holding_driver_test.h"
#include "nt/kernel.h"
#include "nt/ntddk.h"
#include "support/kernel_fixture.h"

namespace {

// Exercises device objects through the kernel's own calls, with devices from a helper driver as
// the starting point. The first test follows one device from creation to its last reference and
// shows that its name goes at deletion while its memory stays. The second makes an attach fail on
// demand, then checks that a retry and a detach leave both ends of the link consistent. The third
// reads a property while it is unset, into too little room, and into enough.
UNICODE_STRING counted(const char16_t* text) {
    // Lengths are in bytes without the terminator: \Device\Probe has 13 characters, so 26.
    const auto bytes = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
    return UNICODE_STRING{bytes, bytes, const_cast<WCHAR*>(text)};
}

using Devices = KernelFixture;

TEST_F(Devices, DeletionWaitsForTheLastReference) {
    // Supplies a loaded driver, and a device that should head the driver's list again once the
    // probe is deleted.
    PDEVICE_OBJECT first = nt_test::make_holding_device(false);
    PDRIVER_OBJECT driver = first->DriverObject;
    UNICODE_STRING name = counted(u"\\Device\\Probe");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 40, &name, FILE_DEVICE_DISK, FILE_DEVICE_SECURE_OPEN, FALSE,
                             &device),
              STATUS_SUCCESS);
    // Object names compare without regard to case.
    EXPECT_EQ(kernel().device(u"\\device\\PROBE"), device);
    PDEVICE_OBJECT twin = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &twin),
              STATUS_OBJECT_NAME_COLLISION);
    // The driver may rely on a zeroed extension.
    EXPECT_EQ(std::memcmp(device->DeviceExtension, std::string(40, '\0').data(), 40), 0);
    EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);

    // Nothing is attached above, so this returns the device itself with a reference added, which
    // is what holds off the deletion.
    PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(device);
    IoDeleteDevice(device);
    EXPECT_EQ(kernel().device(u"\\Device\\Probe"), nullptr) << "the name outlived the deletion";
    EXPECT_EQ(driver->DeviceObject, first) << "still in the driver's list";
    std::memset(referenced->DeviceExtension, 0xA5, 40);  // memory still there
    ObDereferenceObject(referenced);
    // Dropping the last reference finishes the deletion. From here the pointer may be compared but
    // not followed.
    EXPECT_FALSE(nt::object_live(device));
    // The same name that collided above can be used again.
    ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &twin), STATUS_SUCCESS);
}

TEST_F(Devices, NthAttachFails) {
    PDEVICE_OBJECT lower = nt_test::make_holding_device(false);
    PDEVICE_OBJECT upper = nt_test::make_holding_device(false);
    // Arms the very next attach to fail; the one after it works.
    kernel().faults().attach.fail_nth(1);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), nullptr);
    // A failed attach must not leave half a link behind.
    EXPECT_EQ(lower->AttachedDevice, nullptr);
    // Success returns the device attached to, here lower because nothing else was stacked on it.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    // Detaching takes the lower device, and both directions of the link have to be cleared.
    IoDetachDevice(lower);
    EXPECT_EQ(lower->AttachedDevice, nullptr);
    EXPECT_EQ(upper->DeviceObjectExtension->AttachedTo, nullptr);
}

TEST_F(Devices, PropertyNeedsRoomForItsWholeValue) {
    PDEVICE_OBJECT pdo = nt_test::make_holding_device(false);
    ULONG length = 0;
    char16_t buffer[16] = {};
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyEnumeratorName, sizeof buffer, buffer,
                                  &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The array includes its terminator: 8 characters, 16 bytes.
    const char16_t value[] = u"USBSTOR";
    nt::set_device_property(pdo, DevicePropertyEnumeratorName,
                            std::as_bytes(std::span(value)));
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyEnumeratorName, 4, buffer, &length),
              STATUS_BUFFER_TOO_SMALL);
    // On a short buffer the length tells the caller how much to bring: 16, though 4 were offered.
    EXPECT_EQ(length, sizeof value);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyEnumeratorName, sizeof buffer, buffer,
                                  &length),
              STATUS_SUCCESS);
    // Reads up to a null, which the stored value brought with it.
    EXPECT_EQ(std::u16string(buffer), u"USBSTOR");
}

}  // namespace
