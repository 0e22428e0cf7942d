#pragma once
// For tests only: replace, for the life of a scope object, what the module
// takes from its surroundings: the folder its data files are looked for in,
// the sector size of the wipe, the provider calls, and the self-tests
// start-up runs. Not synchronised with running entry points: set them up
// while no other thread is inside the module.

#include <span>
#include <string>

#include "win32/crypt_provider.h"
#include "win32/types.h"

namespace vxalg {

using SelfTest = bool (*)() noexcept;

namespace test {

// TPMCSPS.LST and entropy.bin are looked for in `folder` (a Windows path).
class ScopedExecutableFolder {
public:
    explicit ScopedExecutableFolder(std::u16string folder);
    ~ScopedExecutableFolder();
    ScopedExecutableFolder(const ScopedExecutableFolder&) = delete;
    ScopedExecutableFolder& operator=(const ScopedExecutableFolder&) = delete;

private:
    std::u16string saved_;
};

class ScopedSectorSize {
public:
    explicit ScopedSectorSize(DWORD bytes);
    ~ScopedSectorSize();
    ScopedSectorSize(const ScopedSectorSize&) = delete;
    ScopedSectorSize& operator=(const ScopedSectorSize&) = delete;

private:
    DWORD saved_;
};

// `table` is borrowed and must outlive the scope.
class ScopedCryptProviders {
public:
    explicit ScopedCryptProviders(const CryptProviderTable& table);
    ~ScopedCryptProviders();
    ScopedCryptProviders(const ScopedCryptProviders&) = delete;
    ScopedCryptProviders& operator=(const ScopedCryptProviders&) = delete;

private:
    const CryptProviderTable* saved_;
};

// Start-up runs `tests` in place of the standard ones (borrowed).
class ScopedSelfTests {
public:
    explicit ScopedSelfTests(std::span<const SelfTest> tests);
    ~ScopedSelfTests();
    ScopedSelfTests(const ScopedSelfTests&) = delete;
    ScopedSelfTests& operator=(const ScopedSelfTests&) = delete;

private:
    std::span<const SelfTest> saved_;
};

}  // namespace test
}  // namespace vxalg
