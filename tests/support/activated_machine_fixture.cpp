// The activation steps over the disk manager's in-process machine.

#include "support/activated_machine_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "manager/client_manager_activation.h"
#include "support/fake_installation.h"
#include "support/file_bytes.h"
#include "vxlx/datastore.h"
#include "vxlx/machine_object.h"
#include "vxlx/sid.h"

namespace fs = std::filesystem;

// Prepares the files an activation needs, takes a client manager through a whole activation, and
// reads the resulting machine record back through a datastore of its own. The base SetUp has to
// succeed before any module is installed. The fixture's machine_key_ ties the steps together:
// activate hands it to the manager, and record_copy uses it again to read the encrypted copy.
void ActivatedMachineFixture::SetUp() {
    DiskManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    // The modules the installation copies into the VXFS, and a locale map.
    for (const char* fake : {"VxAlgs/VXALG12.DLL", "VxAlgs/VXALG12.DLM", "VxTokens/VxTokenLx.DLL"})
        install_module(FakeInstallation::fakes_dir(), fake, module_dir());
    write_file(module_dir() / "VxTokens" / "VxTokenLx.DLM", "token for the pre-boot side");
    write_file(module_dir() / "Locale" / "Locale.ini",
               "[LanguageIdMap]\r\n0409.Language=ENU\r\n0409.Keyboard=US\r\n");
}

std::unique_ptr<VXLX_client_manager> ActivatedMachineFixture::make_client() {
    return std::make_unique<VXLX_client_manager>(host(), host());
}

void ActivatedMachineFixture::activate(VXLX_client_manager& manager) {
    manager.begin_activation(u"Drive Encryption", u"", machine_key_, recovery_key_);
    // A failed ASSERT leaves only this helper; the calling test carries on unless it checks for a
    // fatal failure.
    ASSERT_EQ(manager.get_activation_state(), VXLX_ACTIVATION_INSTALLING);
    WCHAR guid[64] = {};
    manager.store_machine_id(manager.get_machine_id(guid, 64), 0);
    const VXLX_sid sid(u"S-1-5-21-1-2-3-1001");
    // The bytes not listed are zero, and the full sizes of 16 and 8 are passed on.
    const std::array<BYTE, 16> credential{1, 2, 3, 4, 5, 6, 7, 8};
    const std::array<BYTE, 8> blob{9, 9, 9};
    manager.add_user(u"alice", u"Alice", u"CORP", sid, credential.data(), DWORD(credential.size()),
                     blob.data(), DWORD(blob.size()), 0);
    manager.finalise_activation();
    ASSERT_EQ(manager.get_activation_state(), VXLX_ACTIVATION_ACTIVE);
}

std::u16string ActivatedMachineFixture::vxfs_root(VXLX_client_manager& manager) {
    WCHAR root[VXLX_PATH_CHARS] = {};
    manager.get_vxfs_root(root);
    return root;
}

VXLX_machine_record ActivatedMachineFixture::record_copy(const std::u16string& root,
                                                         bool encrypted) {
    VXLX_datastore store(host());
    store.open((root + u"\\DataStore").c_str(), false);
    VXLX_machine_object machine(store);
    machine.open_machine(false);
    // The key has to be set before the encrypted record is read.
    if (encrypted) machine.set_machine_key(&machine_key_);
    VXLX_machine_record record{};
    machine.read_machine_record(record);
    // Returned by value, so the record outlives the store and the machine object, which end here.
    return record;
}
