// Loaded images: the image-load notification with its entry slots, and the
// reset of a driver image's data regions at every load.

#include "nt/image.h"

#include <algorithm>
#include <cstring>

#include "boot_state.h"
#include "kernel_state.h"

namespace nt {
namespace {

// Keeps the loaded images, notify routines and driver image hooks of one boot in its BootState,
// guarded by images_mutex. Loading an image registers its record first and then calls the notify
// routines, which can look up the entry slot and replace the entry. Loading a driver image resets
// its regions, runs the hooks on them and then passes the entry on to the ordinary driver load.
// Callbacks run from a copied list with the mutex released.
constexpr std::size_t max_notify_routines = 8;

BootState& boot() { return *this_kernel().boot; }

UNICODE_STRING counted(std::u16string& text) {
    // Lengths are in bytes and must fit a USHORT, so they stop at the largest even value: 40000
    // characters would be 80000 bytes and become 65534. The result points into text, which has to
    // outlive it.
    const auto bytes = static_cast<USHORT>(std::min<std::size_t>(text.size() * 2, 0xFFFE));
    return UNICODE_STRING{bytes, bytes, text.data()};
}

}  // namespace

NTSTATUS LoadedImage::call_entry(PVOID argument1, PVOID argument2) const {
    return entry ? entry(argument1, argument2) : STATUS_INVALID_IMAGE_FORMAT;
}

// Returns the address of the live field, so a write through it changes what call_entry runs later.
// An unknown base gives null.
IMAGE_ENTRY_ROUTINE** image_entry_slot(PVOID image_base) {
    BootState& state = boot();
    std::lock_guard lock(state.images_mutex);
    for (auto& image : state.images) {
        if (image->info.ImageBase == image_base) return &image->entry;
    }
    return nullptr;
}

const ImageRegion* find_region(std::span<const ImageRegion> regions, std::string_view name) {
    for (const ImageRegion& region : regions) {
        if (region.name == name) return &region;
    }
    return nullptr;
}

LoadedImage& Kernel::load_image(std::u16string_view full_name, HANDLE process_id,
                                IMAGE_ENTRY_ROUTINE* entry) {
    BootState& state = *state_->boot;
    auto made = std::make_unique<LoadedImage>();
    LoadedImage& image = *made;
    image.name = std::u16string(full_name);
    image.process_id = process_id;
    image.entry = entry;
    // The record itself stands for the image's memory: routines find the
    // entry slot by this base.
    image.info.ImageBase = &image;
    image.info.ImageSize = sizeof(LoadedImage);
    image.info.SystemModeImage = process_id == nullptr ? 1 : 0;
    std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> routines;
    {
        // The record is registered before any routine runs, since image_entry_slot searches this
        // list. Routines are copied because one that calls image_entry_slot takes the same mutex.
        std::lock_guard lock(state.images_mutex);
        state.images.push_back(std::move(made));
        routines = state.notify_routines;
    }
    for (PLOAD_IMAGE_NOTIFY_ROUTINE routine : routines) {
        // Each routine gets its own copy of the name, so one that writes into the buffer affects
        // neither the record nor the next routine.
        std::u16string name = image.name;
        UNICODE_STRING counted_name = counted(name);
        routine(&counted_name, process_id, &image.info);
    }
    return image;
}

void Kernel::add_driver_image_hook(DriverImageHook hook) {
    std::lock_guard lock(state_->boot->images_mutex);
    state_->boot->driver_image_hooks.push_back(std::move(hook));
}

NTSTATUS Kernel::load_driver(const DriverImage& image, std::u16string_view registry_path) {
    if (!image.entry || image.name.empty()) return STATUS_INVALID_PARAMETER;
    // All sizes are checked before the first copy, so a mismatch leaves every region untouched.
    for (const ImageRegion& region : image.regions) {
        if (region.data.size() != region.initial.size()) return STATUS_INVALID_IMAGE_FORMAT;
    }
    // As if the image were read from disk again: every region starts from its
    // template, whatever an earlier boot of this process left in it.
    for (const ImageRegion& region : image.regions) {
        std::memcpy(region.data.data(), region.initial.data(), region.data.size());
    }
    std::vector<DriverImageHook> hooks;
    {
        std::lock_guard lock(state_->boot->images_mutex);
        hooks = state_->boot->driver_image_hooks;
    }
    // Hooks run after the reset and before the entry routine, so their changes are what the driver
    // starts with.
    for (const DriverImageHook& hook : hooks) hook(image.name, image.regions);
    return load_driver(image.name, image.entry, registry_path);
}

}  // namespace nt

NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE NotifyRoutine) {
    if (!NotifyRoutine) return STATUS_INVALID_PARAMETER;
    nt::BootState& state = nt::boot();
    std::lock_guard lock(state.images_mutex);
    // Duplicates are not filtered: registering one routine twice takes two of the eight places.
    if (state.notify_routines.size() >= nt::max_notify_routines) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    state.notify_routines.push_back(NotifyRoutine);
    return STATUS_SUCCESS;
}
