// Loaded images: a notify routine sees each image and may swap its entry
// slot; the caller runs what the slot holds. Driver images: regions reset
// from their templates at every load, hooks see them before the entry.

#include "nt/image.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "nt/kernel.h"
#include "nt/ntddk.h"
#include "support/kernel_fixture.h"

namespace {

// Checks both halves of image loading with callbacks that leave their traces in file-scope
// variables. In the first test a notify routine swaps the entry of a system image, and the
// replacement restores the original and runs it. In the second, a driver's region is patched by a
// hook, dirtied by the entry routine and loaded again after a reboot. The variables outlive a
// single test, so SetUp clears those used by the notify test.
std::vector<std::u16string> seen;
nt::IMAGE_ENTRY_ROUTINE* saved = nullptr;
nt::IMAGE_ENTRY_ROUTINE** hooked_slot = nullptr;
int calls_of_original = 0;
int calls_of_replacement = 0;

NTSTATUS original_entry(PVOID, PVOID) {
    ++calls_of_original;
    return STATUS_SUCCESS;
}

// Puts the original back, then runs it, as a dump hook does.
NTSTATUS replacement_entry(PVOID a, PVOID b) {
    // The slot is restored before the original runs, so a further call through the slot would go
    // straight to the original.
    ++calls_of_replacement;
    *hooked_slot = saved;
    return saved(a, b);
}

void notify(PUNICODE_STRING name, HANDLE process, PIMAGE_INFO info) {
    // Length counts bytes and the string wants UTF-16 units, hence the division by two.
    seen.emplace_back(name->Buffer, name->Length / 2);
    // An image loaded into a process is recorded in seen, but its entry stays as it was.
    if (process != nullptr || !info->SystemModeImage) return;
    hooked_slot = nt::image_entry_slot(info->ImageBase);
    if (!hooked_slot) return;
    saved = *hooked_slot;
    *hooked_slot = replacement_entry;
}

class Images : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        seen.clear();
        saved = nullptr;
        hooked_slot = nullptr;
        calls_of_original = calls_of_replacement = 0;
    }
};

TEST_F(Images, ARoutineSwapsTheEntryAndTheSwappedEntryRestoresIt) {
    ASSERT_EQ(PsSetLoadImageNotifyRoutine(notify), STATUS_SUCCESS);
    // The process id is not null, so notify records this name and returns before touching the
    // slot.
    kernel().load_image(u"\\Windows\\System32\\user.dll", reinterpret_cast<HANDLE>(4), original_entry);
    nt::LoadedImage& dump = kernel().load_image(u"\\SystemRoot\\System32\\Drivers\\dump_atapi.sys",
                                                nullptr, original_entry);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"\\Windows\\System32\\user.dll",
                                                 u"\\SystemRoot\\System32\\Drivers\\dump_atapi.sys"}));
    EXPECT_EQ(dump.entry, replacement_entry);
    // One call goes through the replacement to the original, which is why both counters end at 1.
    EXPECT_EQ(dump.call_entry(nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(calls_of_replacement, 1);
    EXPECT_EQ(calls_of_original, 1);
    EXPECT_EQ(dump.entry, original_entry) << "restored by the replacement";
    // The address of a counter is no image base, so the lookup finds nothing.
    EXPECT_EQ(nt::image_entry_slot(&calls_of_original), nullptr);

    // One registration was made at the start; seven more fill the eight places, and the ninth is
    // refused.
    for (int i = 1; i < 8; ++i) EXPECT_EQ(PsSetLoadImageNotifyRoutine(notify), STATUS_SUCCESS);
    EXPECT_EQ(PsSetLoadImageNotifyRoutine(notify), STATUS_INSUFFICIENT_RESOURCES);
}

std::array<std::byte, 8> patch_area;
constexpr std::array<std::byte, 8> patch_template{std::byte{0x55}, std::byte{0x55}, std::byte{1},
                                                  std::byte{2}, std::byte{3}, std::byte{4},
                                                  std::byte{0x55}, std::byte{0}};
std::byte byte_seen_by_entry{};

NTSTATUS image_driver_entry(PDRIVER_OBJECT, PUNICODE_STRING) {
    // Index 2 is the byte the hook patches, so this records whether the patch was in place when
    // the entry ran.
    byte_seen_by_entry = patch_area[2];
    patch_area[3] = std::byte{0xEE};  // what a run leaves behind
    return STATUS_SUCCESS;
}

TEST_F(Images, DriverRegionsStartFromTheirTemplateAtEveryLoad) {
    const nt::ImageRegion regions[] = {{"hook_patch_area", patch_area, patch_template}};
    const nt::DriverImage image{u"vaultrix", image_driver_entry, regions};
    kernel().add_driver_image_hook([](std::u16string_view name, std::span<const nt::ImageRegion> r) {
        // Hooks are called for every driver image that is loaded, so this one picks its own by
        // name.
        if (name != u"vaultrix") return;
        const nt::ImageRegion* area = nt::find_region(r, "hook_patch_area");
        ASSERT_NE(area, nullptr);
        // Index 3 is the byte the entry routine overwrites with 0xEE; here it must still hold the
        // template's 2.
        EXPECT_EQ(area->data[3], std::byte{2}) << "reset before the hook";
        area->data[2] = std::byte{0x42};
    });
    ASSERT_EQ(kernel().load_driver(image, u"\\Registry\\Machine\\x"), STATUS_SUCCESS);
    EXPECT_EQ(byte_seen_by_entry, std::byte{0x42});

    // The static patch_area keeps 0x42 and 0xEE across the reboot, while the hook went with the
    // old boot. Reading 1 at index 2 therefore proves that the second load copied the template
    // again.
    reboot();
    ASSERT_EQ(kernel().load_driver(image, u"\\Registry\\Machine\\x"), STATUS_SUCCESS);
    EXPECT_EQ(byte_seen_by_entry, std::byte{1}) << "a new boot without the hook sees the template";

    // Four bytes of data against an eight-byte template fail the size check before anything is
    // copied.
    std::array<std::byte, 4> short_area{};
    const nt::ImageRegion bad[] = {{"short", short_area, patch_template}};
    EXPECT_EQ(kernel().load_driver(nt::DriverImage{u"bad", image_driver_entry, bad}, u""),
              STATUS_INVALID_IMAGE_FORMAT);
}

}  // namespace
