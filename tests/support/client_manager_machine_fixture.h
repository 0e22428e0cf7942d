#pragma once
// The client manager's real machine: DiskManagerFixture with an installation
// pending (begun by a disk manager of the fixture's own, as another process
// would hold it), and on its VXFS the datastore with the machine object and
// a version-2 record keyed with the install key, which is also the disk key
// the driver hands out. A program using it links vx_fat_support.

#include <memory>
#include <string>

#include "disk_manager_fixture.h"
#include "vxlx/machine_record.h"

class ClientManagerMachineFixture : public DiskManagerFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The VXFS root of the pending installation, and its DataStore folder.
    const std::u16string& vxfs_root() const { return root_; }
    std::u16string store_folder() const { return root_ + u"\\DataStore"; }
    // The stored machine record: the encrypted copy, read with the disk key,
    // or the plain copy. A bad magic or CRC fails the test.
    VXLX_machine_record stored_record(bool encrypted_copy);
    // A whole file (up to 4 KiB) read through the platform, as the client
    // manager reaches VXFS paths; "<missing>" when it cannot be opened.
    static std::string platform_file(const std::u16string& path);

private:
    std::unique_ptr<VXLX_disk_manager> installer_;
    std::u16string root_;
};
