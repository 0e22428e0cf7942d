// The client manager on the in-process machine with the real driver and
// disk manager: access as the driver grants it, the machine id in both
// record copies, and the VXFS files the pre-boot side reads.

#include "manager/client_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/client_manager_machine_fixture.h"
#include "support/file_bytes.h"

namespace {

class ClientManagerKernel : public ClientManagerMachineFixture {
protected:
    bool traced(const std::string& text, std::size_t from = 0) {
        const auto lines = host().traces();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(ClientManagerKernel, AdministratorGetsLocalAccessAndStoresTheMachineId) {
    VXLX_client_manager manager(host(), host());
    ASSERT_TRUE(manager.has_local_access());
    WCHAR root[VXLX_PATH_CHARS] = {};
    manager.get_vxfs_root(root);
    EXPECT_EQ(std::u16string(root), vxfs_root());

    manager.store_machine_id(0x12345678, 0x9ABC);
    for (bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted copy" : "plain copy");
        const VXLX_machine_record record = stored_record(encrypted);
        EXPECT_EQ(record.mid, 0x12345678u);
        EXPECT_EQ(record.dbid, 0x9ABCu);
        EXPECT_EQ(record.version, VXLX_MACHINE_RECORD_VERSION);
    }
}

TEST_F(ClientManagerKernel, SyncAndLocaleWriteTheVxfsAndASecondSyncCopiesNothing) {
    write_file(module_dir() / "Boot" / "LOADER.BIN", std::string(3000, 'b'));
    write_file(module_dir() / "VxAlgs" / "VXALG12.DLM", "algorithm for the pre-boot side");
    write_file(module_dir() / "Locale" / "Locale.ini",
               "[LanguageIdMap]\r\n0409.Language=ENU\r\n0409.Keyboard=US\r\n");
    {
        VXLX_client_manager manager(host(), host());
        ASSERT_TRUE(manager.has_local_access());
        manager.sync_vxfs_files();
        // FAT keeps write times in 2-second steps; the copies must still not
        // read back older than their sources.
        const std::size_t before = host().traces().size();
        manager.sync_vxfs_files();
        EXPECT_FALSE(traced("Updating VXFS file", before));
        manager.keyboard_layout_id = 0x0409;
        manager.set_default_locale();
    }
    EXPECT_EQ(platform_file(vxfs_root() + u"\\Boot\\LOADER.BIN"), std::string(3000, 'b'));
    EXPECT_EQ(platform_file(vxfs_root() + u"\\VxAlgs\\VXALG12.DLM"),
              "algorithm for the pre-boot side");
    const std::string locale = platform_file(vxfs_root() + u"\\Locale\\Locale.ini");
    EXPECT_NE(locale.find("[Settings]\r\n"), std::string::npos) << locale;
    EXPECT_NE(locale.find("DefaultKeyboard=US\r\n"), std::string::npos) << locale;

    // The volume's file system, read off the image.
    expect_boot_vxfs_clean();
}

}  // namespace
