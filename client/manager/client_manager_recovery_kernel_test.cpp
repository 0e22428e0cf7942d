// The key records of a backup on an activated in-process machine: the
// driver's disk key and the recovery key the activation stored.

#include "manager/client_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/activated_machine_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the key records of a backup in two machine states, first with an activation only begun,
// then with one carried through. Each read goes through a newly made client manager, so the
// records must come from what was stored and not from the memory of the manager that activated.
// The helpers turn a key into bytes, the whole record or just its filled part, for comparison.
Bytes image_of(VXLX_auth_data& key) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.get_record());
    return Bytes(bytes, bytes + sizeof(VXLX_auth_record));
}

Bytes data_of(VXLX_auth_data& key) {
    return Bytes(key.get_data(), key.get_data() + key.get_length());
}

class ClientManagerRecoveryKernel : public ActivatedMachineFixture {};

TEST_F(ClientManagerRecoveryKernel, RecordsAreTheDiskKeyAndTheStoredRecoveryKey) {
    auto manager = make_client();
    manager->begin_activation(u"Drive Encryption", u"", machine_key_, recovery_key_);
    {
        // Pending: nothing to back up yet.
        VXLX_auth_data machine_record, recovery_record;
        make_client()->get_recovery_records(machine_record, &recovery_record);
        EXPECT_EQ(machine_record.get_length(), 0u);
        // Compares the whole record and not just its length, so stray bytes behind a zero length
        // would fail too.
        EXPECT_EQ(image_of(recovery_record), Bytes(sizeof(VXLX_auth_record), 0));
    }
    manager->abandon_activation();
    manager.reset();

    manager = make_client();
    activate(*manager);
    manager.reset();
    VXLX_auth_data machine_record, recovery_record;
    make_client()->get_recovery_records(machine_record, &recovery_record);
    ASSERT_NE(machine_record.get_length(), 0u);
    EXPECT_EQ(data_of(machine_record), data_of(machine_key_));
    EXPECT_EQ(image_of(recovery_record), image_of(recovery_key_));
}

}  // namespace
