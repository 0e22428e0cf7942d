#pragma once
// The service database: HKLM\SYSTEM\CurrentControlSet\Services\<name> with
// Type, Start, ErrorControl, ImagePath (REG_EXPAND_SZ), DisplayName,
// ObjectName and DependOnService (REG_MULTI_SZ). A key without Type (an
// event-log source, say) is not a service.

#include <string>
#include <string_view>
#include <vector>

#include "win32/services.h"

namespace machine {

// 0 and the entry; ERROR_SERVICE_DOES_NOT_EXIST for no key or no Type;
// ERROR_INVALID_DATA with `bad_value` naming a value of the wrong type.
DWORD read_service(std::u16string_view name, win32::ServiceConfig& config,
                   std::u16string& bad_value);
DWORD write_service(const win32::ServiceConfig& config);
DWORD delete_service_key(std::u16string_view name);
// Every subkey of Services, in the registry's order.
std::vector<std::u16string> service_key_names();

}  // namespace machine
