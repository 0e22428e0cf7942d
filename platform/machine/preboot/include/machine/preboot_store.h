#pragma once
// The stand-in's hand-over through a machine's registry file: the hook
// overwrites the Int13Data marker blocks the driver left at its last start,
// as it would while the loader reads the system hive.

#include <cstdint>
#include <span>
#include <string_view>

#include "win32/registry_store.h"

namespace machine::preboot {

inline constexpr std::u16string_view driver_service_key =
    u"MACHINE\\System\\CurrentControlSet\\Services\\Vaultrix";

// ERROR_SUCCESS once the record is in the value; ERROR_FILE_NOT_FOUND when
// the value is missing or not REG_BINARY; ERROR_INVALID_DATA when it holds
// no marker block (the driver has not started since it was cleared); else
// the store's error. Copies of the value are wiped.
DWORD write_int13data_record(win32::RegistryStore& store, std::span<const std::uint8_t> record);

}  // namespace machine::preboot
