#pragma once
// The process's error-text hook (the description in every boundary's
// "Error [...]" line) served by the newest live environment's lookup.

class VXLX_environment;

namespace environment_error_hook {

// Makes `environment` the one whose lookup the hook uses.
void install(VXLX_environment* environment) noexcept;

// When `environment` is the one in use, the hook goes; returns only once no
// description is still being looked up through it.
void remove(VXLX_environment* environment) noexcept;

}  // namespace environment_error_hook
