// The activation lifecycle on the in-process machine with the real driver and
// disk manager: activate with a user, look at what the pre-boot side will
// read, deactivate back to the original boot sector, and deactivate while a
// drive holds encrypted data.

#include "manager/client_manager.h"
#include "manager/client_manager_activation.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "support/activated_machine_fixture.h"
#include "vxlx/bitlocker_check.h"
#include "vxlx/datastore.h"
#include "vxlx/machine_object.h"
#include "vxlx/sid.h"
#include "win32/find.h"

namespace {

namespace fs = std::filesystem;

// Adds a VXFS lookup to the shared machine fixture. The tests go by what a manager leaves behind:
// the activation state, the files in the VXFS volume and the boot sector. Where they must know
// what others see, or what outlives a manager, they ask a second one from make_client().
class ClientManagerActivationKernel : public ActivatedMachineFixture {
protected:
    // `tail` is appended as it stands, so it must begin with a backslash.
    static bool vxfs_has(const std::u16string& root, const char16_t* tail) {
        WIN32_FIND_DATAW found{};
        return find_file_data((root + tail).c_str(), found);
    }
};

TEST_F(ClientManagerActivationKernel, ActivatesAndDeactivatesBackToTheOriginalBootSector) {
    // Starts at 1 so that the 0 expected below can only come from the call having written it.
    std::uint32_t bitlocker = 1;
    EXPECT_EQ(VXLX_bitlocker_check().is_bitlocker_active(bitlocker), 0u);
    EXPECT_EQ(bitlocker, 0u) << "the stand-in reports no encrypted volume";
    const auto sector0 = boot_sector0();

    auto manager = make_client();
    ASSERT_TRUE(manager->has_local_access());
    manager->begin_activation(u"Drive Encryption", u"", machine_key_, recovery_key_);
    EXPECT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_INSTALLING);
    EXPECT_EQ(make_client()->get_activation_state(), VXLX_ACTIVATION_INSTALLING)
        << "another manager sees the pending installation, and leaves it when it goes";
    WCHAR guid[64] = {};
    const DWORD mid = manager->get_machine_id(guid, 64);
    manager->store_machine_id(mid, 0);
    const VXLX_sid sid(u"S-1-5-21-1-2-3-1001");
    // Only eight bytes are named; the other eight are zero, and all 16 are passed on.
    const std::array<BYTE, 16> credential{1, 2, 3, 4, 5, 6, 7, 8};
    manager->add_user(u"alice", u"Alice", u"CORP", sid, credential.data(),
                      DWORD(credential.size()), nullptr, 0, 0);
    manager->finalise_activation();
    EXPECT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_ACTIVE);

    const std::u16string root = vxfs_root(*manager);
    for (const char16_t* tail :
         {u"\\DataStore\\DATASTORE.DAT", u"\\VxAlgs\\VXALG12.DLM", u"\\VxTokens\\VxTokenLx.DLM",
          u"\\Locale\\Locale.ini", u"\\Boot\\BootCode.ini"}) {
        const std::u16string name = tail;
        EXPECT_TRUE(vxfs_has(root, tail)) << std::string(name.begin(), name.end());
    }
    for (bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted copy" : "plain copy");
        const VXLX_machine_record record = record_copy(root, encrypted);
        EXPECT_EQ(record.mid, mid);
        EXPECT_EQ(record.activated, 1u);
        EXPECT_EQ(record.version, VXLX_MACHINE_RECORD_VERSION);
    }

    expect_boot_vxfs_clean();

    // With E: in mode none no drive holds encrypted data, so deactivate() can take the protection
    // off at once and the state goes straight to NONE.
    const VXLX_crypt_letter letters[] = {{'E', VXLX_CRYPT_MODE_NONE}};
    manager->set_crypt_letters(letters, 1);
    manager->deactivate();
    EXPECT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_NONE);
    const auto restored = boot_sector0();
    // Only the first 440 bytes are compared; the check says nothing about the rest of the sector.
    EXPECT_EQ(std::memcmp(restored.data(), sector0.data(), 440), 0);
}

TEST_F(ClientManagerActivationKernel, AManagerGoneBeforeFinalisingLeavesNothingInstalled) {
    // The temporary manager dies at the end of this statement, with its installation still
    // pending. The next manager reads NONE, so the destructor must have abandoned it.
    make_client()->begin_activation(u"Drive Encryption", u"", machine_key_, recovery_key_);
    EXPECT_EQ(make_client()->get_activation_state(), VXLX_ACTIVATION_NONE);
}

TEST_F(ClientManagerActivationKernel, DeactivatingWithEncryptedDataWaitsForTheWorker) {
    auto manager = make_client();
    activate(*manager);
    // A fatal assertion inside activate() only leaves that helper, so the test has to stop itself
    // here.
    ASSERT_FALSE(HasFatalFailure());

    // What the service's worker would do with the table: the first tenth of E:.
    const VXLX_crypt_letter letters[] = {{'E', VXLX_CRYPT_MODE_FIRST_TENTH}};
    manager->set_crypt_letters(letters, 1);
    // Storing the table encrypts nothing by itself. Without this call E: would hold no encrypted
    // data and deactivate() would end in NONE instead of DEACTIVATING.
    make_manager()->apply_cryption(letters, nullptr);

    manager->deactivate();
    EXPECT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_DEACTIVATING);
    manager->reactivate();
    EXPECT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_ACTIVE);
}

}  // namespace
