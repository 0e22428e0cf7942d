#pragma once
// File objects, registered file systems and mounts of one boot, shared by
// the layer's source files. `mutex` is a leaf lock; `mount_mutex` is held
// while a mount request runs (a file system may open nothing under it).

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "nt/file_object.h"
#include "nt/irql.h"

namespace nt {

// A file object and what the layer keeps beside it; the FILE_OBJECT comes
// first, so the object's address is the record's.
struct FileRecord {
    FILE_OBJECT object{};
    DEVICE_OBJECT* sent_to = nullptr;  // referenced: cleanup and close go here
    bool opened = false;               // the create succeeded: close it at the end
    ACCESS_MASK granted = 0;           // what the open's handle is granted
};

struct FileState {
    std::mutex mutex;
    std::unordered_map<PFILE_OBJECT, std::unique_ptr<FileRecord>> files;
    std::vector<PDEVICE_OBJECT> file_systems;
    PDEVICE_OBJECT raw = nullptr;  // the built-in RAW file system
    std::recursive_mutex mount_mutex;
    KSPIN_LOCK vpb_lock = 0;
    // File systems the kernel owns (RAW, stubs tests install).
    std::vector<std::shared_ptr<void>> owned;
};

// The last handle of a file object was closed: IRP_MJ_CLEANUP.
void file_cleanup(PFILE_OBJECT file);

// The device whose volume parameter block is mounted, mounting it first;
// none (and the status) when no file system, RAW included, took it.
PDEVICE_OBJECT mounted_volume(PDEVICE_OBJECT device, NTSTATUS& status);

// Loads RAW and the `\Device\Mup` stand-in of a boot.
void start_file_services();

}  // namespace nt
