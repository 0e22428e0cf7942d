// The console's own client-manager operations: the key records of a backup
// from the recording disk manager and a real machine object, and the TPM
// question put to the installation's token module.

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "client_manager_users_test_fixture.h"
#include "vxlx/token.h"

namespace {

using namespace users_test;

// Puts the client manager's key record and TPM queries to a real datastore machine and a loadable
// token module, with a recording fake in place of the disk manager. A test first stores a recovery
// attribute through a datastore of its own, then has a manager read it back and compares raw
// bytes. The fake's state and call record decide and show how far a read got. The TPM test watches
// the process's loaded modules as well as the answer.
class ClientManagerRecovery : public UsersFixture {
protected:
    // The recovery key attribute of the machine object, `length` bytes of
    // `image`.
    void store_recovery_attribute(const VXLX_auth_record& image, DWORD length) {
        VXLX_datastore store(host_);
        // Store and machine object are locals, so both are gone before a manager under test opens
        // the same folder.
        store.open(store_folder().c_str(), true);
        VXLX_machine_object machine(store);
        machine.open_machine(true);
        machine.set_machine_key(&disk_key_);
        machine.write_attribute(VXDS_ATTR_RECOVERY_KEY, &image, length);
    }
    static Bytes image_of(VXLX_auth_data& key) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.get_record());
        return Bytes(bytes, bytes + sizeof(VXLX_auth_record));
    }
    static Bytes data_of(VXLX_auth_data& key) {
        return Bytes(key.get_data(), key.get_data() + key.get_length());
    }
    bool token_module_loaded() const {
        const auto path = installation_.root() / token_fake;
        // RTLD_NOLOAD gives a handle only for a module already loaded, so the probe cannot load it
        // itself. That handle counts as a reference, hence the dlclose.
        void* held = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (held != nullptr) ::dlclose(held);
        return held != nullptr;
    }
};

TEST_F(ClientManagerRecovery, RecordsOfAnInstalledMachineAreTheDiskKeyAndTheStoredImage) {
    // A full image whose length field no record may have, and a shorter
    // attribute: both are copied as stored, the rest of the record zero.
    VXLX_auth_record full{};
    std::memset(&full, 0xC3, sizeof full);
    // Set after the fill, which would overwrite it. 0x200 is 512, more than the 180 bytes this
    // case stores.
    full.length = 0x200;
    VXLX_auth_record shorter{};
    std::memset(&shorter, 0x3C, 100);
    struct Case {
        const char* name;
        const VXLX_auth_record& image;
        DWORD stored;
    };
    for (const Case& c : {Case{"full image", full, 180}, Case{"100 bytes", shorter, 100}}) {
        SCOPED_TRACE(c.name);
        store_recovery_attribute(c.image, c.stored);
        VXLX_auth_data machine_key, recovery_key;
        // Fills the output beforehand, so the comparison fails if the read leaves earlier content
        // in place.
        recovery_key.set_data("left over", 9);
        ASSERT_EQ(thrown([&] { manager().get_recovery_records(machine_key, &recovery_key); }), 0u);
        EXPECT_EQ(data_of(machine_key), data_of(disk_key_));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&c.image);
        Bytes expected(bytes, bytes + c.stored);
        // For the shorter case this gives 100 bytes of 0x3C, then zeros up to the record size.
        expected.resize(sizeof(VXLX_auth_record), 0);
        EXPECT_EQ(image_of(recovery_key), expected);
    }

    // Without a recovery record only the machine record is read.
    VXLX_auth_data machine_key;
    ASSERT_EQ(thrown([&] { manager().get_recovery_records(machine_key, nullptr); }), 0u);
    EXPECT_EQ(data_of(machine_key), data_of(disk_key_));
}

TEST_F(ClientManagerRecovery, OtherStatesAndFailures) {
    struct Case {
        const char* name;
        bool installed, partial, admin;
        Bytes disk_key;
        DWORD expected;
        bool opened;  // the datastore's machine was reached (the disk key asked)
    };
    const Bytes key = data_of(disk_key_);
    VXLX_auth_record stored{};
    // The non-zero length lets the checks for an empty record tell one that was never filled from
    // one that was read.
    stored.length = 16;
    store_recovery_attribute(stored, sizeof stored);
    const Case cases[] = {
        {"installed", true, false, true, key, 0, true},
        {"partial install: empty records, no error", true, true, true, key, 0, false},
        {"not installed", false, false, true, key, 0, false},
        {"no local access", true, false, false, key, VXLX_ERROR_NO_LOCAL_ACCESS, false},
        {"disk key of length 0", true, false, true, {}, VXLX_ERROR_DISK_KEY_EMPTY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recorded calls pile up over the cases; clearing them makes the disk key check below
        // speak for this case alone.
        fakes_.calls.clear();
        fakes_.disk.installed = c.installed;
        fakes_.disk.partially_installed = c.partial;
        fakes_.disk.key = c.disk_key;
        // Declared before the manager, so the manager is built, used and destroyed under this
        // identity, which ends with the loop body.
        win32::ScopedProcessIdentity as(c.admin ? win32::Identity{0, 0, {}, 0} : win32::Identity{1000, 1000, {}, 0});
        VXLX_client_manager manager(host_, host_, fakes_);
        VXLX_auth_data machine_key, recovery_key;
        EXPECT_EQ(thrown([&] { manager.get_recovery_records(machine_key, &recovery_key); }),
                  c.expected);
        EXPECT_EQ(fakes_.called("disk.get_disk_key"), c.opened);
        // The key of length 0 fails after the machine was reached, so c.opened alone would miss
        // it. The recovery record has to stay empty there too.
        if (c.expected != 0 || !c.opened) {
            EXPECT_EQ(recovery_key.get_length(), 0u);
            EXPECT_EQ(image_of(recovery_key), Bytes(sizeof(VXLX_auth_record), 0));
        }
        if (!c.opened) {
            EXPECT_EQ(machine_key.get_length(), 0u);
        }
    }
}

TEST_F(ClientManagerRecovery, TpmAvailabilityComesFromTheTokenModule) {
    EXPECT_EQ(outcome([&] { return manager().is_tpm_available(); }), 1u);
    EXPECT_FALSE(token_module_loaded()) << "the module is unloaded again";

    host_.no_token_host = true;
    EXPECT_EQ(thrown([&] { manager().is_tpm_available(); }), 0xE0010046u);
    host_.no_token_host = false;

    // Without the module file the answer is 0, whereas the refused token host above ends in an
    // error.
    std::filesystem::remove(installation_.root() / token_fake);
    EXPECT_EQ(outcome([&] { return manager().is_tpm_available(); }), 0u);
}

}  // namespace
