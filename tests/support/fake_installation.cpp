// FakeInstallation: copies of the built fakes in a folder of the test's own.

#include "support/fake_installation.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace {

// Builds a throwaway installation folder and fills it from the build's tree of fakes. The
// constructor makes the folder here, the add functions copy modules through install_module,
// write_file adds plain files, and the destructor deletes it all. The add and write functions
// return the object so that calls can be chained.
std::filesystem::path make_temporary_folder() {
    std::string name = (std::filesystem::temp_directory_path() / "vx-install-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `name` holds the real path afterwards.
    if (mkdtemp(name.data()) == nullptr) {
        throw std::filesystem::filesystem_error("cannot make an installation folder", name,
                                                std::error_code(errno, std::generic_category()));
    }
    return name;
}

}  // namespace

void install_module(const std::filesystem::path& tree, std::string_view module,
                    const std::filesystem::path& folder, std::string_view as) {
    const std::filesystem::path target = folder / (as.empty() ? module : as);
    // This also makes `folder` itself, which the link below needs.
    std::filesystem::create_directories(target.parent_path());
    // Overwriting lets a later add put a variant in place of a standard module.
    std::filesystem::copy_file(tree / module, target,
                               std::filesystem::copy_options::overwrite_existing);
    const std::filesystem::path libraries = folder / "lib";
    // symlink_status looks at the link itself, so even a link whose target is missing counts as
    // present and is not made twice.
    if (!std::filesystem::exists(std::filesystem::symlink_status(libraries)))
        std::filesystem::create_directory_symlink(tree / "lib", libraries);
}

FakeInstallation::FakeInstallation() : root_(make_temporary_folder()) {}

FakeInstallation::~FakeInstallation() {
    std::error_code ignored;
    // The error_code form keeps the destructor from throwing; remove_all deletes the lib link, not
    // the tree it points to.
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path FakeInstallation::fakes_dir() { return VX_TEST_INSTALL_DIR; }

FakeInstallation& FakeInstallation::add(std::string_view fake, std::string_view as) {
    install_module(fakes_dir(), fake, root_, as);
    return *this;
}

FakeInstallation& FakeInstallation::add_standard() {
    for (const char* fake :
         {"VxAlgs/VXALG12.DLL", "VxAlgs/VXALG12.DLM", "VxAlgs/VXALG13.DLL", "VxAlgs/VXALG20.DLL",
          "VxTokens/VxTokenLx.DLL", "VxTokens/VxTokenLx2.DLL", "VxReaders/VxReaderPcSc.DLL",
          "VxReaders/VxReaderFake.DLL", "VxEntropy.dll"}) {
        add(fake);
    }
    return *this;
}

FakeInstallation& FakeInstallation::write_file(std::string_view relative, std::string_view content) {
    const std::filesystem::path target = root_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(content.data(), std::streamsize(content.size()));
    // The stream keeps its failed state, so this one check also catches a file that could not be
    // opened.
    if (!file) {
        throw std::filesystem::filesystem_error("cannot write", target,
                                                std::make_error_code(std::errc::io_error));
    }
    return *this;
}
