// The error-text hook and its registration.

#include "env/environment_error_hook.h"

#include <mutex>
#include <shared_mutex>

#include "vxlx/environment.h"
#include "vxlx/error.h"
#include "win32/text.h"

namespace {

// Serves the process-wide error-text hook from one environment at a time: install sets the pointer
// and the hook together, describe looks codes up under a shared lock, and remove needs the
// exclusive lock to clear both.
std::shared_mutex hook_mutex;
VXLX_environment* hook_environment = nullptr;

void describe(std::uint32_t code, char* text, std::size_t size) {
    if (!text || size == 0) return;
    text[0] = '\0';
    std::shared_lock lock(hook_mutex);
    if (!hook_environment) return;
    WCHAR wide[VXLX_ENV_SAVED_TEXT_CHARS] = {};
    hook_environment->lookup_error_text(code, wide, VXLX_ENV_SAVED_TEXT_CHARS);
    win32::copy_text(text, size, win32::utf16_to_ansi(wide));
}

}  // namespace

namespace environment_error_hook {

void install(VXLX_environment* environment) noexcept {
    std::unique_lock lock(hook_mutex);
    hook_environment = environment;
    VXLX_set_error_text_hook(&describe);
}

void remove(VXLX_environment* environment) noexcept {
    std::unique_lock lock(hook_mutex);
    // An older environment that goes after a newer one was installed must leave the newer one's
    // registration in place.
    if (hook_environment != environment) return;
    hook_environment = nullptr;
    VXLX_set_error_text_hook(nullptr);
}

}  // namespace environment_error_hook
