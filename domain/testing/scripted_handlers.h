#pragma once
// Handlers for tests of the domain objects, scripted through the machine's
// registry so that one script drives them in the test's process and in a
// service program started by COM. Under HKLM\Software\VxTest\DomainHandlers
// each operation ("get_all_info", "activate_domain", "set_user",
// "get_all_policies", "get_capabilities", "set_all_policies",
// "set_user_token_credentials", "get_auth_boot_status") may have a REG_SZ
// value:
//   absent          a Get answers "<operation/>", activate_domain gives its
//                   input back, the others do nothing
//   "text:T"        the output is T (may be empty)
//   "code:XXXXXXXX" throws that internal error code (hex)
//   "unhandled"     throws std::runtime_error
//   "whoami"        answers <whoami thread="id" pid="pid" overlapped="0|1"/>:
//                   the handler's thread and process, and whether another
//                   handler ran at the same time
// Every call appends "operation input-length\n" to the REG_SZ value "calls".

#include <string>
#include <string_view>

#include "domain_handlers.h"

namespace domain_test {

inline constexpr char16_t scripted_handlers_key[] = u"Software\\VxTest\\DomainHandlers";

VXLX_domain_handlers scripted_handlers();

// The script's value for `operation` (empty text: remove it), and the call
// log; both on the current machine.
void script_handler(std::u16string_view operation, std::u16string_view action);
std::string handler_calls();
void clear_handler_script();

}  // namespace domain_test
