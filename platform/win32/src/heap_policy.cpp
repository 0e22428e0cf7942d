// The heap policy of service processes: the value the service manager passes,
// taken out again as a service's process loads the platform, and the trim.

#include "win32/heap_policy.h"

#include <malloc.h>

#include <cstdlib>

#include "win32/services.h"

namespace win32 {

std::string with_service_heap_policy(const char* inherited) {
    std::string value = service_heap_settings;
    if (inherited && *inherited) value.append(":").append(inherited);
    return value;
}

std::optional<std::string> without_service_heap_policy(std::string_view value) {
    const std::string_view policy = service_heap_settings;
    if (!value.starts_with(policy)) return std::string(value);
    const std::string_view rest = value.substr(policy.size());
    if (rest.empty()) return std::nullopt;
    if (rest.front() != ':') return std::string(value);
    if (rest.size() == 1) return std::nullopt;
    return std::string(rest.substr(1));
}

void release_free_heap() noexcept { ::malloc_trim(0); }

namespace {

// The C library has read the policy by the time the platform loads. Only a
// process the manager started as a service carries it (with its control
// channel); its children get the manager's own setting back.
bool take_policy_out_of_environment() {
    if (!std::getenv(service_channel_variable)) return false;
    const char* const value = std::getenv(heap_settings_variable);
    if (!value) return false;
    const std::optional<std::string> rest = without_service_heap_policy(value);
    if (!rest) return ::unsetenv(heap_settings_variable) == 0;
    if (*rest == value) return false;
    return ::setenv(heap_settings_variable, rest->c_str(), 1) == 0;
}

[[maybe_unused]] const bool policy_taken_out = take_policy_out_of_environment();

}  // namespace

}  // namespace win32
