#pragma once
// The activation request of the demo: a DA_ActivateDomain document (version
// 5, domain KRD, Activate) enrolling one user with a password token whose
// symmetric key is fresh and whose payload is a password-protected key
// container holding that key, sealed by the installation's own host (key
// derivation and default algorithm), so the token module's logon opens it.

#include <filesystem>
#include <ostream>
#include <string>

#include "vxlx/secure.h"

namespace mkmachine {

struct ActivateOptions {
    std::string user;
    std::string sid;
    std::string domain;  // empty: the machine's computer name
    std::filesystem::path out;
};

// Writes the document to `options.out` (made new, mode 0600); nothing of it
// is printed. `password` is UTF-8 without its line end. 0 on success, 1 with
// a line on `err`.
int make_activate(const ActivateOptions& options, const vxlx::SecureBytes& password, std::ostream& err);

}  // namespace mkmachine
