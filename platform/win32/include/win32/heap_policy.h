#pragma once
// The platform's heap policy for long-running servers. A service process
// runs with one heap for all its threads and at most one cached free block of
// each size per thread, so what a burst of clients leaves free can go back to
// the system: the C library would give threads heaps of their own (a heap
// other than the first never gives back its free end) and let each keep
// seven free blocks of every size, taken from the heap's far end. The C
// library reads these settings only when a program starts, so the service
// manager passes them in the environment of the services it starts; such a
// process takes them out of its environment again as the platform loads, so
// whatever the service starts runs with the settings the manager itself had.
// When a thread of the platform's thread start ends (win32/threads.h), the
// heap's free pages go back to the system.

#include <optional>
#include <string>
#include <string_view>

namespace win32 {

// The C library's variable that carries the policy.
inline constexpr char heap_settings_variable[] = "GLIBC_TUNABLES";
// The policy, in that variable's syntax.
inline constexpr char service_heap_settings[] = "glibc.malloc.arena_max=1:glibc.malloc.tcache_count=1";

// The variable's value for a service's process, given the manager's own (null:
// none): the policy first, so a setting the manager was given wins.
std::string with_service_heap_policy(const char* inherited);
// The value without the policy that with_service_heap_policy put first:
// nullopt when nothing is left (the variable goes), `value` itself when it
// does not start with the policy.
std::optional<std::string> without_service_heap_policy(std::string_view value);

// Gives the heap's free pages back to the system. Thread-safe.
void release_free_heap() noexcept;

}  // namespace win32
