// The console's policy over the shared recovery file steps.

#include "recovery_backup.h"

#include <atomic>
#include <string>

#include "mfc/app.h"
#include "ui/message_box.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/recovery_file.h"
#include "win32/errors.h"
#include "win32/file_names.h"

namespace {

// The renaming question runs a message loop, in which the calling page's
// notifications can ask for the same step again; only the outer call acts.
std::atomic<int> rename_nesting{0};

// Holds the count up for one scope, so it also falls again when the renaming step leaves by an
// exception. A copy would lower the count twice, hence no copying.
class NestingGuard {
public:
    NestingGuard() { ++rename_nesting; }
    ~NestingGuard() { --rename_nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

bool is_folder(const WCHAR* path) {
    const DWORD attributes = GetFileAttributesW(path);
    // INVALID_FILE_ATTRIBUTES has every bit set, the folder bit included, so a failed query must
    // be ruled out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void rename_existing_recovery_file(VXLX_recovery_progress_sink& sink, const WCHAR* path) {
    VXLX_trace_scope scope("rename_existing_recovery_file");
    if (rename_nesting.load() != 0) {
        scope.print("already running");
        return;
    }
    // Raised only after the test above, or the outer call would take itself for a nested one.
    NestingGuard guard;

    const DWORD error = vxlx::probe_recovery_file(path);
    if (error == ERROR_SUCCESS) return;
    // Only an "already exists" answer leads on to the question; a missing path or a
    // write-protected medium ends here with its own code.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        scope.print("CreateFile failed, GetLastError %x.  Path %S", error, path);
        VXLX_throw(error);
    }
    // A folder cannot be kept as a numbered copy: no question to ask.
    if (is_folder(path)) {
        scope.print("%S is a folder", path);
        VXLX_throw(VXLX_ERROR_RECOVERY_FILE);
    }
    const int answer = AfxMessageBox(VXLX_IDS_RECOVERY_FILE_FOUND,
                                     MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2);
    // Every answer but OK leaves before the earlier file is touched.
    if (answer != IDOK) VXLX_throw(VXLX_ERROR_USER_CANCELLED);
    sink.show_progress(VXLX_IDS_RENAMING_RECOVERY_DATA);
    vxlx::keep_earlier_recovery_file(path);
}

void write_recovery_file(WCHAR drive_letter, VXLX_auth_data& machine_key,
                         VXLX_auth_data& recovery_key, VXLX_recovery_progress_sink& sink) {
    VXLX_trace_scope scope("write_recovery_file");
    const std::u16string path = vxlx::recovery_file_path(drive_letter);
    sink.show_progress(VXLX_IDS_CHECKING_RECOVERY_DISK);
    // Must come before the writer is made, which needs the path free.
    rename_existing_recovery_file(sink, path.c_str());

    sink.show_progress(VXLX_IDS_CREATING_RECOVERY_FILE);
    vxlx::RecoveryFileWriter file(path.c_str());
    sink.show_progress(VXLX_IDS_WRITING_RECOVERY_DATA);
    // Only the write is covered: a failure to create the file leaves the "creating" status
    // showing. The blank status replaces "writing", and the bare throw passes the same error on.
    try {
        file.write(machine_key, recovery_key);
    } catch (const VXLX_error&) {
        sink.show_progress(VXLX_IDS_RECOVERY_STATUS_CLEAR);
        throw;
    }
    sink.show_progress(VXLX_IDS_RECOVERY_DATA_SAVED);
}
