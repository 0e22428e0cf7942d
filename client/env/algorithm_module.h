#pragma once
// Finding and loading the module file of an algorithm: the host is asked
// before a file loads, the module's table is bound through its one export,
// and the process's generic module "VXALG" is loaded once and kept for the
// life of the process, its table saved for every slot it serves.

#include <memory>
#include <string>
#include <string_view>

#include "vxlx/alg.h"
#include "vxlx/host.h"
#include "win32/types.h"

inline constexpr DWORD VXLX_ERROR_ALGORITHM_COPY = 0xE0060002;
inline constexpr DWORD VXLX_ERROR_MODULE_REFUSED = 0xE0000020;

// The name of the generic module; compared ignoring case.
inline constexpr char16_t VXLX_GENERIC_ALGORITHM_NAME[] = u"VXALG";

// A module bound for one slot: its library and its own copy of the table.
struct VXLX_algorithm_module {
    HMODULE module = nullptr;
    std::unique_ptr<VXALG_interface> table;
};

bool is_generic_algorithm_name(std::u16string_view name);

// True for the process's generic module, which is never freed.
bool is_generic_algorithm_module(HMODULE module);

// "<module folder>\VxAlgs" of the host.
std::u16string algorithm_folder(VXLX_host& host);

// Loads the module `name` ("VXALG12") from the host's VxAlgs folder as
// "<name>.DLL", or "<name>.DLM" under host flag bit 1. Returns 0 with
// `loaded` filled, or an error code with `loaded` empty and nothing left
// loaded: 0xE0060001 when there is no such file (the host is not asked),
// 0xE0000020 when the host refuses the file (control request 2),
// 0xE0060001 when it does not load, lacks VXALG_get_interface, or the export
// fails or leaves the first entry empty, 0xE0000001 without memory.
// The generic name gives the process's generic module, loaded from this
// host's folder by the first caller and shared from then on; a process-wide
// lock makes that happen once even when slots of several threads race.
// Thread-safe.
DWORD load_algorithm_module_file(VXLX_host& host, std::u16string_view name,
                                 VXLX_algorithm_module& loaded);
