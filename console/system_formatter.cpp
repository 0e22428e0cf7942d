// The system formatter through the library's callback, which carries no
// context: the sink of the format running on this thread stands in for it.

#include "system_formatter.h"

#include <memory>
#include <type_traits>

#include "format_codes.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/fmifs.h"
#include "win32/module.h"

namespace {

// Loads the system's format library, runs its formatter and passes its reports to the caller's
// sink. This pointer links the two: system_format sets it before the call, and the callback, run
// on the same thread, reads it.
thread_local VXLX_format_progress_sink* running_sink = nullptr;

BOOLEAN format_callback(FMIFS_CALLBACK_COMMAND command, DWORD, PVOID info) {
    // On a thread without a running format the pointer is null and the report is dropped.
    if (!running_sink || !info) return TRUE;
    if (command == FMIFS_PROGRESS) {
        running_sink->progress(*static_cast<const DWORD*>(info));
    } else if (command == FMIFS_DONE) {
        if (*static_cast<const BOOLEAN*>(info)) running_sink->done();
        else running_sink->error(0);
    }
    return TRUE;
}

struct LibraryCloser {
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};

}  // namespace

void system_format(char letter, VXLX_format_progress_sink& sink) {
    VXLX_trace_scope scope("system_format");
    // Frees the library on the throwing paths too. Declared before the sink guard, it is released
    // after the pointer is cleared.
    const std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryCloser> library(
        LoadLibraryW(u"fmifs.dll"));
    if (!library) VXLX_throw(VXLX_FORMAT_NO_FMIFS);
    const auto format_ex = reinterpret_cast<PFORMATEX>(GetProcAddress(library.get(), "FormatEx"));
    if (!format_ex) VXLX_throw(VXLX_FORMAT_NO_FORMATEX);
    char16_t root[] = {char16_t(letter), u':', u'\\', 0};
    char16_t file_system[] = u"FAT";
    char16_t label[] = u"Recovery";
    struct Running {
        explicit Running(VXLX_format_progress_sink& sink) { running_sink = &sink; }
        // Clears the pointer even on an exception, so it cannot outlast the sink.
        ~Running() { running_sink = nullptr; }
    } running(sink);
    format_ex(root, FMIFS_REMOVABLE_MEDIA, file_system, label, FALSE, 0, format_callback);
}
