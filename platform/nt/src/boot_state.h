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

namespace nt {

struct BootState {
    BootRecord record;
    std::vector<std::byte> window;  // low memory from record.low_memory_base

    mutable std::mutex screen_mutex;
    BootScreen screen;

    std::mutex views_mutex;
    std::unordered_map<PVOID, std::unique_ptr<std::byte[]>> views;
    char physical_memory = 0;  // the body of the section object

    std::mutex images_mutex;
    std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> notify_routines;
    std::vector<std::unique_ptr<LoadedImage>> images;
    std::vector<DriverImageHook> driver_image_hooks;
};

// Sets up the boot facts and names `\Device\PhysicalMemory`.
void start_boot_services(BootRecord record);

}  // namespace nt
