#pragma once
// The registry's reads over the kernel host's data socket (op
// KernelOp::registry), for a process that may not open the machine's
// registry file itself (the owner's alone, machine/machine_files.h). A
// request's `handle` names the call (RegistryCall) and its payload is the
// store path and a value's name (each a u32 count of UTF-16 units, then the
// units; little-endian throughout). The reply's `information` is the call's
// Win32 error and its bytes the answer: a value is its name, its type (u32)
// and its data (u32 length, then the bytes); subkeys are names one after
// another, values values. The host serves what its caller may read as the
// keys' rules say: the machine's keys (MACHINE\...), the list of hives
// (USER) and the caller's own hive (USER\<its SID>\...); administrators
// and the system all of it; anything else is ERROR_ACCESS_DENIED.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "win32/identity.h"
#include "win32/registry_route.h"

namespace machine {

enum class RegistryCall : std::uint32_t { open_key = 1, query_value = 2, subkeys = 3, values = 4 };

std::vector<std::byte> encode_registry_request(std::u16string_view path, std::u16string_view name);

// The host's side: runs `call` over `payload` for `caller` on the current
// machine's store and returns its Win32 error (ERROR_INVALID_PARAMETER for
// a malformed payload or an unknown call, ERROR_MORE_DATA with no bytes
// when the answer passes `out_length`); the answer goes to `out`.
DWORD execute_registry_call(const win32::Identity& caller, std::uint32_t call,
                            std::span<const std::byte> payload, std::uint32_t out_length,
                            std::vector<std::byte>& out);

// The client's side: the route that reads through the kernel host of the
// current machine (ERROR_ACCESS_DENIED when none serves, 1016 when the
// exchange fails or its answer is malformed).
std::shared_ptr<win32::RegistryRoute> make_kernel_registry_route();

}  // namespace machine
