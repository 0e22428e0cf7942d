#pragma once
// The boot facts, boot display, section views and loaded images of one boot,
// shared by the layer's source files. Each mutex here is a leaf: nothing else
// is locked and no callback runs while one is held.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "nt/boot.h"
#include "nt/image.h"
#include "vxlx/secure.h"

namespace nt {

// Low memory carries the pre-boot hand-over (the boot key among it), and a
// view of it is a copy: both are cleansed when they go.
using WipedMemory = std::vector<std::byte, vxlx::CleansingAllocator<std::byte>>;

struct BootState {
    BootRecord record;
    WipedMemory window;  // low memory from record.low_memory_base

    mutable std::mutex screen_mutex;
    BootScreen screen;

    std::mutex views_mutex;
    std::unordered_map<PVOID, WipedMemory> views;
    char physical_memory = 0;  // the body of the section object

    std::mutex images_mutex;
    std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> notify_routines;
    std::vector<std::unique_ptr<LoadedImage>> images;
    std::vector<DriverImageHook> driver_image_hooks;
};

// Sets up the boot facts and names `\Device\PhysicalMemory`.
void start_boot_services(BootRecord record);

}  // namespace nt
