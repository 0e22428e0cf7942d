#pragma once
// The in-process machine of DiskManagerFixture with the files an activation
// copies into the VXFS (algorithm and token modules, a locale map) and the
// activation steps a suite host runs: begin, machine id, one user, finalise.

#include <memory>
#include <string>

#include "manager/client_manager.h"
#include "support/disk_manager_fixture.h"
#include "vxlx/auth_data.h"
#include "vxlx/machine_record.h"

class ActivatedMachineFixture : public DiskManagerFixture {
protected:
    void SetUp() override;

    // A client manager of this process with local access.
    std::unique_ptr<VXLX_client_manager> make_client();
    // Begun, machine id stored, user "alice" added, finalised: state 2.
    void activate(VXLX_client_manager& manager);
    std::u16string vxfs_root(VXLX_client_manager& manager);
    // One copy of the machine record: the encrypted one read with the
    // machine key, or the plain one.
    VXLX_machine_record record_copy(const std::u16string& root, bool encrypted);

    VXLX_auth_data machine_key_;
    VXLX_auth_data recovery_key_;
};
