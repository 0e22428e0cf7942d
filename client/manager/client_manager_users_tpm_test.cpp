// The TPM policy through the client manager: the users' protection state,
// applying a policy to them, and where the policy file is written.

#include "client_manager_users_test_fixture.h"

#include <fstream>
#include <iterator>

#include "vxlx/token.h"
#include "win32/errors.h"

using namespace users_test;

namespace {

// Follows the policy from the manager's calls to the users' state bits and the files on disk. The
// fake disk's installed flag decides whether write_tpm_policy also changes the users and writes
// the VXFS copy; the installation folder gets its file either way. The two copies are compared
// byte by byte.
Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST_F(ClientManagerUsers, TpmIsActiveOnlyWhenEveryUserIsProtected) {
    // With no users the loop finds nobody unprotected, so the answer is true.
    EXPECT_TRUE(manager().is_tpm_active());
    add(u"alice", "S-1-5-21-1-2-3-1001", 1);
    EXPECT_TRUE(manager().is_tpm_active());
    add(u"bob", "S-1-5-21-1-2-3-1002", 0);
    EXPECT_FALSE(manager().is_tpm_active());
}

TEST_F(ClientManagerUsers, ApplyingThePolicyProtectsOnlyUsersWhoseTokenHoldsTheBlob) {
    const DWORD held = add(u"alice", "S-1-5-21-1-2-3-1001", 0);
    const DWORD bare = add(u"bob", "S-1-5-21-1-2-3-1002", 0);
    // Takes the credential bit away from bob, which leaves alice as the only user who can be
    // protected.
    manager().set_user_token_properties(bare, 0, VXTOK_PROP_CREDENTIAL_HELD, nullptr, 0, nullptr,
                                        0, 0, 0, nullptr);
    manager().apply_tpm_policy_to_users(true);
    EXPECT_EQ(manager().get_user_token_state(held), 3u);
    // For bob the policy sends value 0 under the TPM mask, so the state stays 0 and nothing is
    // thrown.
    EXPECT_EQ(manager().get_user_token_state(bare), 0u);
    manager().apply_tpm_policy_to_users(false);
    // Switching off touches the TPM bit only: 3 goes back to the credential bit.
    EXPECT_EQ(manager().get_user_token_state(held), VXTOK_PROP_CREDENTIAL_HELD);
}

TEST_F(ClientManagerUsers, ThePolicyFileGoesToTheInstallationAndToTheVxfsWhenInstalled) {
    const auto installed_copy = installation_.root() / "LxPolicy" / "TpmPolicy.xml";
    fakes_.disk.installed = false;
    manager().write_tpm_policy(true);
    EXPECT_TRUE(std::filesystem::exists(installed_copy));
    // Without an installed disk not even the folder is created in the volume.
    EXPECT_FALSE(std::filesystem::exists(vxfs("LxPolicy")));
    EXPECT_TRUE(manager().read_tpm_policy());

    const DWORD id = add(u"alice", "S-1-5-21-1-2-3-1001", 0);
    // Set after the first write, so the same call now takes the longer route through users and
    // volume.
    fakes_.disk.installed = true;
    manager().write_tpm_policy(true);
    EXPECT_EQ(file_bytes(vxfs("LxPolicy/TpmPolicy.xml")), file_bytes(installed_copy));
    EXPECT_EQ(manager().get_user_token_state(id), 3u);  // applied to the users too

    manager().write_tpm_policy(false);
    EXPECT_FALSE(manager().read_tpm_policy());
    EXPECT_EQ(file_bytes(vxfs("LxPolicy/TpmPolicy.xml")), file_bytes(installed_copy));
    EXPECT_EQ(manager().get_user_token_state(id), VXTOK_PROP_CREDENTIAL_HELD);
}

TEST_F(ClientManagerUsers, AnUnwritableInstallationFolderThrowsItsWin32Code) {
    // Skips the users and the volume, so the error can only come from the installation folder.
    fakes_.disk.installed = false;
    std::filesystem::remove_all(installation_.root());
    EXPECT_EQ(thrown([&] { manager().write_tpm_policy(true); }), DWORD(ERROR_PATH_NOT_FOUND));
    // Reading the same missing folder gives false where writing throws.
    EXPECT_FALSE(manager().read_tpm_policy());
}
