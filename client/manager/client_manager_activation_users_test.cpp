// Reactivation with enrolled users: the TPM policy the pre-boot side reads
// comes back on only when every user's token reports TPM protection.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client_manager_users_test_fixture.h"
#include "manager/client_manager_activation.h"

namespace {

using users_test::UsersFixture;

class ClientManagerReactivation : public UsersFixture {
protected:
    // "" when the installation holds no policy file.
    std::string tpm_policy() const {
        std::ifstream in(installation_.root() / "LxPolicy" / "TpmPolicy.xml", std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::string ascii;
        for (std::size_t i = 0; i < bytes.size(); i += 2) ascii.push_back(bytes[i]);
        return ascii;
    }
};

}  // namespace

TEST_F(ClientManagerReactivation, TurnsTheTpmPolicyOnOnlyWhenEveryUserIsTpmProtected) {
    add(u"alice", "S-1-5-21-1-2-3-1001", 1);
    const DWORD bob = add(u"bob", "S-1-5-21-1-2-3-1002", 0, 8, u"CORP", 2);

    manager().reactivate();
    EXPECT_EQ(manager().get_activation_state(), VXLX_ACTIVATION_ACTIVE);
    EXPECT_EQ(tpm_policy().find("Enabled"), std::string::npos) << "bob's token is not TPM-protected";

    manager().remove_user(bob, 0);
    manager().reactivate();
    EXPECT_NE(tpm_policy().find("<ActivationState>Enabled</ActivationState>"), std::string::npos);
}
