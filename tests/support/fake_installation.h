#pragma once
// FakeInstallation: a temporary installation folder assembled from the fake
// modules of the build's test installation tree (<build>/test-install), for
// tests that load modules the way the library does. The folder and all it
// holds are removed when the fixture goes.

#include <filesystem>
#include <string_view>

// Installs the module at `module` (relative to the installation tree `tree`,
// e.g. "VxTokens/VxTokenLx.DLL") as `as` inside `folder`, by default the same
// relative path, as the build installs it: a module's run path names the
// platform libraries in <its installation>/lib, so the folder gets the tree's
// (a link to them) unless it has its own. Missing folders are made; throws
// std::filesystem::filesystem_error when the module does not exist.
void install_module(const std::filesystem::path& tree, std::string_view module,
                    const std::filesystem::path& folder, std::string_view as = {});

class FakeInstallation {
public:
    // Makes an empty folder under the system's temporary folder; throws
    // std::filesystem::filesystem_error when it cannot.
    FakeInstallation();
    ~FakeInstallation();
    FakeInstallation(const FakeInstallation&) = delete;
    FakeInstallation& operator=(const FakeInstallation&) = delete;

    // Copies the fake at `fake` (relative to the test installation tree, e.g.
    // "VxAlgs/VXALG12.DLL" or "variants/VxEntropy.dll") to `as` inside the
    // folder, by default the same relative path; missing folders are made.
    // Throws std::filesystem::filesystem_error when the fake does not exist.
    FakeInstallation& add(std::string_view fake, std::string_view as = {});

    // The fakes of the standard tree: the algorithm modules of VxAlgs, both
    // token modules, both reader modules and the working entropy module.
    FakeInstallation& add_standard();

    // Writes a file of the installation, e.g. a settings file.
    FakeInstallation& write_file(std::string_view relative, std::string_view content);

    const std::filesystem::path& root() const { return root_; }

    // Where the build put the fakes.
    static std::filesystem::path fakes_dir();

private:
    std::filesystem::path root_;
};
