#pragma once
// Images the kernel loads. Image-load notification: every routine registered
// with PsSetLoadImageNotifyRoutine sees each image Kernel::load_image loads.
// An image's entry point is a slot (nt::image_entry_slot) that a routine may
// replace and later restore; the caller of the image runs whatever the slot
// holds (this stands in for patching the entry's code bytes). Driver images:
// the named data regions of a driver are reset from their constant templates
// at every load, before the hooks that may patch them and before the entry.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "nt/device.h"
#include "nt/types.h"

struct IMAGE_INFO {
    union {
        ULONG Properties;
        struct {
            ULONG ImageAddressingMode : 8;
            ULONG SystemModeImage : 1;
            ULONG ImageMappedToAllPids : 1;
            ULONG Reserved : 22;
        };
    };
    PVOID ImageBase;
    ULONG ImageSelector;
    SIZE_T ImageSize;
    ULONG ImageSectionNumber;
};
using PIMAGE_INFO = IMAGE_INFO*;

using LOAD_IMAGE_NOTIFY_ROUTINE = void(PUNICODE_STRING FullImageName, HANDLE ProcessId,
                                       PIMAGE_INFO ImageInfo);
using PLOAD_IMAGE_NOTIFY_ROUTINE = LOAD_IMAGE_NOTIFY_ROUTINE*;

// At most 8 routines; more: STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE NotifyRoutine);

namespace nt {

// The entry of a loaded image: the crash-dump stack calls a port driver's
// entry with two arguments.
using IMAGE_ENTRY_ROUTINE = NTSTATUS(PVOID Argument1, PVOID Argument2);

// The entry slot of the image whose IMAGE_INFO::ImageBase is `image_base`,
// or none. Valid while the boot lasts.
IMAGE_ENTRY_ROUTINE** image_entry_slot(PVOID image_base);

// An image the kernel loaded; `entry` is the slot.
struct LoadedImage {
    std::u16string name;
    HANDLE process_id = nullptr;
    IMAGE_INFO info{};
    IMAGE_ENTRY_ROUTINE* entry = nullptr;

    // Runs what the slot holds now (STATUS_INVALID_IMAGE_FORMAT when empty).
    NTSTATUS call_entry(PVOID argument1, PVOID argument2) const;
};

// A named data region of a driver image and the template it starts from;
// both spans have the same size.
struct ImageRegion {
    std::string_view name;
    std::span<std::byte> data;
    std::span<const std::byte> initial;
};

// What Kernel::load_driver needs of a driver image.
struct DriverImage {
    std::u16string_view name;  // without "\Driver\"
    PDRIVER_INITIALIZE entry = nullptr;
    std::span<const ImageRegion> regions;
};

// Runs after a driver's regions are reset and before its entry (the
// pre-boot stand-in patches the hand-over area here).
using DriverImageHook = std::function<void(std::u16string_view name,
                                           std::span<const ImageRegion> regions)>;

// The region of that name, or none.
const ImageRegion* find_region(std::span<const ImageRegion> regions, std::string_view name);

}  // namespace nt
