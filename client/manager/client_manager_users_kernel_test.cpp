// Users on the in-process machine with the real driver, disk manager and
// datastore, while an installation is pending: enrolment, the list, the
// pre-boot side's BootCode.ini, the disk key and the token state, removal.

#include "manager/client_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "support/client_manager_machine_fixture.h"
#include "support/fake_installation.h"
#include "vxlx/sid.h"
#include "vxlx/token.h"
#include "vxlx/user_list.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace {

// Takes one user through its whole life on the fixture's machine: enrolled, found by SID, checked
// in the boot file and token state, then removed. SetUp first puts the fake token module where
// enrolment will load it. The steps share one manager and run in order, since the id returned by
// add_user feeds the later token and removal calls.
class ClientManagerUsersKernel : public ClientManagerMachineFixture {
protected:
    void SetUp() override {
        ClientManagerMachineFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the module would be installed into a half-built machine.
        if (HasFatalFailure()) return;
        install_module(FakeInstallation::fakes_dir(), "VxTokens/VxTokenLx.DLL", module_dir());
    }
};

TEST_F(ClientManagerUsersKernel, AUserIsEnrolledListedReadAndRemoved) {
    VXLX_client_manager manager(host(), host());
    ASSERT_TRUE(manager.has_local_access());
    const VXLX_sid sid(u"S-1-5-21-1-2-3-1001");
    const std::array<BYTE, 16> credential{1, 2, 3, 4, 5, 6, 7, 8};
    const std::array<BYTE, 8> blob{9, 9, 9};
    const DWORD id = manager.add_user(u"alice", u"Alice", u"CORP", sid, credential.data(),
                                      DWORD(credential.size()), blob.data(), DWORD(blob.size()), 0);

    VXLX_user_list list;
    manager.get_user_list(list);
    const VXLX_user_entry* entry = list.find_user_by_sid(sid);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->get_entry_user_id(), id);
    EXPECT_EQ(std::u16string(entry->get_entry_logon_name()), u"alice");
    EXPECT_EQ(std::u16string(entry->get_entry_domain()), u"CORP");
    const std::string boot_code = platform_file(vxfs_root() + u"\\Boot\\BootCode.ini");
    EXPECT_NE(boot_code.find("Default=0x01008004"), std::string::npos) << boot_code;

    // The token unlocks the user through the driver's disk key.
    EXPECT_EQ(manager.get_user_token_state(id), VXTOK_PROP_CREDENTIAL_HELD);
    std::vector<BYTE> data(180);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i);
    const std::vector<BYTE> plain = data;
    const DWORD algorithm = host().get_default_algorithm();
    // The second argument is the direction: 1 must change the buffer, and 0 with the same
    // algorithm and zero IV must restore it.
    manager.crypt_with_disk_key(algorithm, 1, 0, data.data(), DWORD(data.size()));
    EXPECT_NE(data, plain);
    manager.crypt_with_disk_key(algorithm, 0, 0, data.data(), DWORD(data.size()));
    EXPECT_EQ(data, plain);

    manager.remove_user(id, 0);
    // A fresh list is needed because get_user_list appends and does not clear; reusing the first
    // one would still show alice.
    VXLX_user_list after;
    manager.get_user_list(after);
    EXPECT_EQ(after.count_user_entries(), 0u);
}

}  // namespace
