#pragma once
// The policy manager object's handler: applies the suite's token and single
// sign-on policies to the enrolled users' tokens, and answers the fixed
// policy and capability documents of this domain.

#include "domain_handlers.h"
#include "vxlx/client_manager_ops.h"

class VXLX_policy_manager_impl : public VXLX_policy_manager_handler {
public:
    // `manager` is borrowed; null makes every command fail with
    // VXLX_ERROR_NO_CLIENT_MANAGER.
    explicit VXLX_policy_manager_impl(vxlx::ClientManagerOps* manager) : manager_(manager) {}

    // A DPM_SetAllPoliciesInput for this domain on an activated (or
    // deactivating) machine: each named user's token policy, then the
    // single sign-on bit of every user of the machine when the message
    // carries that policy. A user not enrolled here is skipped. Properties
    // set before a failure stay set.
    void set_all_policies(const std::u16string& input) override;
    // The fixed documents; the machine must be activated.
    void get_all_policies(std::u16string& output) override;
    void get_capabilities(std::u16string& output) override;

private:
    vxlx::ClientManagerOps* manager_;
};
