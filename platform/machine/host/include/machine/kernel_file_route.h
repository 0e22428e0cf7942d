#pragma once
// The file side of the kernel route: Win32 file calls on drive letters
// ("X:\..."), on names below a device ("\\.\VaultrixFs\DataStore\..."), on
// volume opens ("\\.\X:") and on shares ("\\server\share\...") become opens
// and requests where the file system mounted on the volume answers them: the
// kernel live in this process (through a KernelSession, as this process's
// user-mode caller), else the kernel host over the machine's socket (a
// connection per open file). Any other kernel path (a plain device,
// "\\.\VAULTRIX") goes to the route given at construction, if any.
//
// "X:\rest" is "\??\X:\rest", "\\.\NAME\rest" is "\??\NAME\rest" and
// "\\server\share\rest" is "\??\UNC\server\share\rest"; the namespace's links
// lead on to the volume device. The file-system name a letter reports is
// the one machine.ini's [letter.X] FileSystem sets, else the volume's own.

#include <memory>
#include <optional>
#include <string>

#include "machine/file_ops.h"
#include "nt/status.h"
#include "win32/file_route.h"

namespace machine {

class KernelFileRoute : public win32::FileRoute {
public:
    explicit KernelFileRoute(std::shared_ptr<win32::FileRoute> others);

    // True for the paths this route serves itself.
    static bool serves(const std::u16string& path);

    DWORD open(const win32::OpenRequest& request, std::shared_ptr<win32::FileObject>& file,
               bool& existed) override;
    DWORD delete_file(const std::u16string& path) override;
    DWORD create_directory(const std::u16string& path) override;
    DWORD remove_directory(const std::u16string& path) override;
    DWORD query(const std::u16string& path, win32::FileEntry& facts) override;
    DWORD set_attributes(const std::u16string& path, DWORD attributes) override;
    DWORD move(const std::u16string& from, const std::u16string& to, bool replace) override;
    DWORD list(const std::u16string& folder, std::vector<win32::FileEntry>& entries) override;
    // The folder is asked for the name alone: one question, as names are
    // unique in a folder.
    DWORD find(const std::u16string& folder, std::u16string_view name,
               std::vector<win32::FileEntry>& entries) override;
    DWORD volume(const std::u16string& root, win32::VolumeFacts& facts) override;
    DWORD volume_sizes(const std::u16string& root, win32::VolumeFacts& facts) override;

private:
    DWORD list_matching(const std::u16string& folder, std::u16string_view name,
                        std::vector<win32::FileEntry>& entries);
    std::shared_ptr<win32::FileRoute> others_;
};

// FSCTL `code` on `handle` when it is a file or volume this route opened:
// the file system's reply, its output copied to `out` (min(information,
// out_size) bytes, also with STATUS_BUFFER_OVERFLOW). Empty for any other
// handle. install_kernel_client() installs this route.
std::optional<FileOpReply> routed_fs_control(HANDLE handle, ULONG code, const void* in,
                                             ULONG in_size, void* out, ULONG out_size);

}  // namespace machine
