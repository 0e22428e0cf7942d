#pragma once
// The root gate of module verification: a process running as root must not
// load a module that someone else could have changed, whatever the
// verification switch says. Same rule as the platform's module loader.

#include <string>

// False only when the effective user is root and the module file or its
// folder is not owned by root or is writable by group or others (or cannot
// be examined). True otherwise.
bool module_owner_check(const std::u16string& path);
