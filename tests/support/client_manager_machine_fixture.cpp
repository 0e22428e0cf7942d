// The pending installation with its datastore, for the client manager's
// tests on the in-process machine.

#include "client_manager_machine_fixture.h"

#include <gtest/gtest.h>

#include "platform_file_io.h"
#include "vxlx/datastore.h"
#include "vxlx/error.h"
#include "vxlx/machine_object.h"
#include "win32/files.h"
#include "win32/handles.h"

// Gives each test a manager with a pending install and a datastore holding one activated machine
// record, then offers helpers to read that record and platform files back. The base fixture is set
// up first, and its fatal failure ends the setup early, since such an assertion only returns from
// its own function.
void ClientManagerMachineFixture::SetUp() {
    DiskManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    installer_ = make_manager();
    pending_install(*installer_);
    root_ = installer_->get_vxfs_root();
    VXLX_datastore store(host());
    store.create(store_folder().c_str());
    VXLX_machine_object machine(store);
    VXLX_machine_record record{};
    // The length is in bytes, so a 32-byte key gives 256 bits.
    record.key_bits = 8 * key().get_length();
    record.activated = 1;
    record.version = VXLX_MACHINE_RECORD_VERSION;
    machine.create_machine(u"VXTEST", record, alg_id(), &key());
    machine.close();
}

void ClientManagerMachineFixture::TearDown() {
    // Releases the manager before the base fixture is torn down.
    installer_.reset();
    DiskManagerFixture::TearDown();
}

VXLX_machine_record ClientManagerMachineFixture::stored_record(bool encrypted_copy) {
    VXLX_machine_record record{};
    try {
        VXLX_datastore store(host());
        store.open(store_folder().c_str(), false);
        VXLX_machine_object machine(store);
        machine.open_machine(false);
        if (encrypted_copy) machine.set_machine_key(&key());
        machine.read_machine_record(record);
    } catch (const VXLX_error& error) {
        // Marks the test failed without stopping it, so the caller still gets a record, zeroed
        // unless the read had begun filling it.
        ADD_FAILURE() << "machine record unreadable: " << std::hex << error.code();
    }
    return record;
}

std::string ClientManagerMachineFixture::platform_file(const std::u16string& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that cannot be opened gives this marker text, which keeps it distinct from an empty
    // file.
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    CloseHandle(file);
    const auto bytes = read_platform_file(path);
    return std::string(bytes.begin(), bytes.end());
}
