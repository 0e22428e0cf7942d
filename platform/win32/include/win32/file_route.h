#pragma once
// The seam through which paths that are not real directories reach their
// backends: the kernel route ("X:\...", "\\.\...", "\\server\share\...",
// served by the kernel host) and the pipe route ("\\.\Pipe\..."). The owner
// registers one object per route; until then such paths fail as on a machine
// without them (a missing drive gives ERROR_PATH_NOT_FOUND, a missing device
// or pipe ERROR_FILE_NOT_FOUND). Paths handed to a route are canonical
// Windows paths (win32/paths.h). Each call returns ERROR_SUCCESS or a Win32
// error; the defaults answer ERROR_NOT_SUPPORTED.

#include <memory>
#include <string>
#include <vector>

#include "win32/file_object.h"
#include "win32/time.h"

namespace win32 {

struct OpenRequest {
    std::u16string path;
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags_and_attributes = 0;
};

// One name in a folder, or the facts of one path.
struct FileEntry {
    std::u16string name;
    DWORD attributes = 0;
    ULONGLONG size = 0;
    FILETIME creation{}, last_access{}, last_write{};
};

struct VolumeFacts {
    std::u16string label;
    DWORD serial = 0;
    DWORD max_name_length = 255;
    DWORD flags = 0;
    std::u16string file_system;
    DWORD bytes_per_sector = 512;
    DWORD sectors_per_cluster = 8;
    ULONGLONG total_bytes = 0;
    ULONGLONG free_bytes = 0;
    ULONGLONG available_bytes = 0;
};

class FileRoute {
public:
    virtual ~FileRoute() = default;

    // On success `existed` tells whether the name was there before (for the
    // ERROR_ALREADY_EXISTS of CREATE_ALWAYS and OPEN_ALWAYS).
    virtual DWORD open(const OpenRequest& request, std::shared_ptr<FileObject>& file,
                       bool& existed) = 0;
    virtual DWORD delete_file(const std::u16string& path);
    virtual DWORD create_directory(const std::u16string& path);
    virtual DWORD remove_directory(const std::u16string& path);
    virtual DWORD query(const std::u16string& path, FileEntry& facts);
    virtual DWORD set_attributes(const std::u16string& path, DWORD attributes);
    virtual DWORD move(const std::u16string& from, const std::u16string& to, bool replace);
    // Every entry of the folder except "." and ".."; order does not matter.
    virtual DWORD list(const std::u16string& folder, std::vector<FileEntry>& entries);
    // At least the entries of the folder that `name` (no wildcards, not "."
    // or "..") may match; the caller filters. By default the whole list().
    virtual DWORD find(const std::u16string& folder, std::u16string_view name,
                       std::vector<FileEntry>& entries);
    virtual DWORD volume(const std::u16string& root, VolumeFacts& facts);
    // Only the sizes of `facts` (sector, cluster, total, free, available);
    // the others may be left empty. By default the whole volume().
    virtual DWORD volume_sizes(const std::u16string& root, VolumeFacts& facts);
};

// Registers (or with null, removes) the route. Thread-safe; a call already
// inside the previous route finishes there.
void register_kernel_route(std::shared_ptr<FileRoute> route);
void register_pipe_route(std::shared_ptr<FileRoute> route);

std::shared_ptr<FileRoute> kernel_route();
std::shared_ptr<FileRoute> pipe_route();

}  // namespace win32
