#pragma once
// The seam between the domain objects' COM methods and the handlers that do
// the work. Each Get or Set asks its factory for a fresh handler, calls it
// once and destroys it, as if the handler lived on the method's stack. The
// program (or the in-process shell) fills the factories once at start with
// the real handlers; tests fill them with scripted ones.
//
// Handlers take and give the documents as wide XML text and fail by throwing
// an internal error code (VXLX_error); anything else they throw is an
// unhandled exception at the COM boundary.

#include <functional>
#include <memory>
#include <string>

class VXLX_activator_handler {
public:
    virtual ~VXLX_activator_handler() = default;
    virtual void get_all_info(std::u16string& output) = 0;
    virtual void activate_domain(const std::u16string& input, std::u16string& output) = 0;
    virtual void set_user(const std::u16string& input) = 0;
};

class VXLX_policy_manager_handler {
public:
    virtual ~VXLX_policy_manager_handler() = default;
    virtual void get_all_policies(std::u16string& output) = 0;
    virtual void get_capabilities(std::u16string& output) = 0;
    virtual void set_all_policies(const std::u16string& input) = 0;
};

class VXLX_token_config_manager_handler {
public:
    virtual ~VXLX_token_config_manager_handler() = default;
    virtual void set_user_token_credentials(const std::u16string& input) = 0;
};

class VXLX_authentication_handler {
public:
    virtual ~VXLX_authentication_handler() = default;
    virtual void get_auth_boot_status(std::u16string& output) = 0;
};

// One factory per object. An empty factory (no handler built into this
// program yet) or one that returns null makes the call fail as an unhandled
// exception (E_FAIL).
struct VXLX_domain_handlers {
    std::function<std::unique_ptr<VXLX_activator_handler>()> activator;
    std::function<std::unique_ptr<VXLX_policy_manager_handler>()> policy_manager;
    std::function<std::unique_ptr<VXLX_token_config_manager_handler>()> token_config_manager;
    std::function<std::unique_ptr<VXLX_authentication_handler>()> authentication;
};

// Replaces the process's factories and returns the previous ones.
// Thread-safe; a call already running keeps the handler it made.
VXLX_domain_handlers VXLX_set_domain_handlers(VXLX_domain_handlers handlers);

// A new handler from the current factory; throws (not a VXLX_error) when
// there is none.
std::unique_ptr<VXLX_activator_handler> VXLX_make_activator_handler();
std::unique_ptr<VXLX_policy_manager_handler> VXLX_make_policy_manager_handler();
std::unique_ptr<VXLX_token_config_manager_handler> VXLX_make_token_config_manager_handler();
std::unique_ptr<VXLX_authentication_handler> VXLX_make_authentication_handler();
