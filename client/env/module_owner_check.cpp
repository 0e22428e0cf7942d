// The root gate of module verification, over the platform loader's own rule.

#include "env/module_owner_check.h"

#include "win32/errors.h"
#include "win32/module.h"

bool module_owner_check(const std::u16string& path) {
    return win32::check_module_owner(path) == ERROR_SUCCESS;
}
