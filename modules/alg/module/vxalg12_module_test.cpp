// The shipped module as the library loads it: by file name from the
// installation tree, its table of entry points, its start-up per process.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/evp_reference.h"
#include "vxlx/alg.h"
#include "win32/text.h"
#include "win32/version.h"

namespace {

using vxalg::test::Bytes;

// The tests open the built module with dlopen, fetch its table through VXALG_get_interface, and
// compare what the table does with the exported symbols and with a reference cipher. Two of them
// only read files from disk: one compares the two copies byte for byte, the other queries the
// version block. Key generation runs in forked children, so that each key comes from a process
// that loaded the module for itself.
const std::string kModuleDir = VX_ALG_MODULE_DIR;

// A module loaded for the life of the object.
class LoadedModule {
public:
    // RTLD_NOW resolves every function at load, so an unresolved one gives a null handle here and
    // not a crash at a later call. RTLD_LOCAL keeps the module's symbols out of the global scope.
    explicit LoadedModule(const std::string& name)
        : handle_(dlopen((kModuleDir + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedModule() {
        // Pointers taken from the table or from symbol() must not be used once this has run.
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A copy would close the same handle twice.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    // Needs a loaded module: with glibc a null handle makes dlsym search the global scope. A
    // missing export comes back as 0xFFFFFFFF, so callers see a failed status and no null call.
    DWORD get_interface(VXALG_interface& table) const {
        auto get = reinterpret_cast<VXALG_get_interface_fn>(dlsym(handle_, "VXALG_get_interface"));
        return get != nullptr ? get(&table) : 0xFFFFFFFF;
    }
    void* symbol(const char* name) const { return dlsym(handle_, name); }

private:
    void* handle_;
};

// A file that cannot be opened yields an empty vector, so callers check the size first.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(VxAlg12, LoadsByNameAndFillsNineEntries) {
    LoadedModule module("VXALG12.DLL");
    ASSERT_TRUE(module) << dlerror();
    VXALG_interface table;
    // The filler makes an entry the module leaves untouched look non-null, so the null checks on
    // the unused tail prove that the module wrote there.
    std::memset(&table, 0xCC, sizeof table);
    ASSERT_EQ(module.get_interface(table), VXALG_OK);
    void* const* entries = reinterpret_cast<void* const*>(&table);
    for (std::size_t i = 0; i < VXALG_INTERFACE_ENTRIES; ++i) {
        EXPECT_EQ(entries[i] != nullptr, i < VXALG_INTERFACE_USED_ENTRIES) << "entry " << i;
    }
    const char* names[] = {"VXALG_get_info",    "VXALG_set_key",     "VXALG_update_key",
                           "VXALG_release_key", "VXALG_crypt",       "VXALG_crypt_bytes",
                           "VXALG_crypt_blocks", "VXALG_generate_key"};
    // The names stand in table order, so each index serves both the export and its entry.
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(module.symbol(names[i]), entries[i]) << names[i];
    }
    // Nothing but the entry points leaves the module.
    EXPECT_EQ(module.symbol("_ZN5vxalg13module_attachEv"), nullptr);

    VXALG_info info;
    table.get_info(&info);
    EXPECT_EQ(info.algorithm_id, 0x12u);
    EXPECT_STREQ(info.name, "FIPS AES (256 bit)");
    DWORD size = 0;
    EXPECT_NE(table.get_boot_image(&size), nullptr);
    EXPECT_EQ(size, 22640u);
}

TEST(VxAlg12, PreBootCopyIsTheSameSignedFile) {
    const Bytes dll = file_bytes(kModuleDir + "/VXALG12.DLL");
    // Also keeps size() - 20 below from wrapping round when the file is missing or empty.
    ASSERT_GT(dll.size(), 60u);
    EXPECT_EQ(file_bytes(kModuleDir + "/VXALG12.DLM"), dll);
    // The 16 bytes compared are the 15 characters and their terminating zero. They start 20 bytes
    // before the end, and the last 4 bytes are not checked here.
    EXPECT_EQ(std::memcmp(dll.data() + dll.size() - 20, "VaultrixModSig1", 16), 0);
}

TEST(VxAlg12, SectorsCryptThroughTheTableAsTheOracleSays) {
    LoadedModule module("VXALG12.DLL");
    ASSERT_TRUE(module);
    VXALG_interface table{};
    ASSERT_EQ(module.get_interface(table), VXALG_OK);
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 5 + 1);
    DWORD handle = 0;
    ASSERT_EQ(table.set_key(VXALG_KEY_FLAGS_STRICT, 32, key.data(), &handle), VXALG_OK);
    Bytes sectors(512 * 4);
    // The pattern repeats every 256 bytes, so all four sectors hold the same plaintext and only
    // the block number tells their ciphertexts apart.
    for (std::size_t i = 0; i < sectors.size(); ++i) sectors[i] = std::uint8_t(i);
    const Bytes plain = sectors;
    // The start number makes the 32-bit block number wrap inside the run: the sectors are
    // 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1.
    ASSERT_EQ(table.crypt_blocks(VXALG_MODE_ENCRYPT, handle, 0xFFFFFFFE, 512, 4, sectors.data()),
              VXALG_OK);
    for (DWORD k = 0; k < 4; ++k) {
        std::uint8_t iv[16];
        vxalg::test::block_iv(0xFFFFFFFE + k, iv);
        const Bytes expected = vxalg::test::evp_crypt(
            true, key.data(), iv, Bytes(plain.begin() + 512 * k, plain.begin() + 512 * (k + 1)));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sectors.begin() + 512 * k))
            << "sector " << k;
    }
    ASSERT_EQ(table.crypt_blocks(VXALG_MODE_DECRYPT, handle, 0xFFFFFFFE, 512, 4, sectors.data()),
              VXALG_OK);
    EXPECT_EQ(sectors, plain);
    EXPECT_EQ(table.release_key(handle), VXALG_OK);
}

// In a child process: load the module, make a key from a fixed buffer, and
// write the key bytes to `out`.
void generate_in_child(int out) {
    LoadedModule module("VXALG12.DLL");
    VXALG_interface table{};
    Bytes buffer(128, 0x5A);
    DWORD handle = 0;
    if (!module || module.get_interface(table) != VXALG_OK ||
        table.generate_key(0, buffer.data(), 128, 32, &handle) != VXALG_OK) {
        // _exit ends the child without running the exit handlers and test framework state it
        // inherited from the parent.
        _exit(1);
    }
    _exit(write(out, buffer.data(), 32) == 32 ? 0 : 1);
}

// Any failure on the way gives an empty key, which the caller's size checks catch.
Bytes key_from_fresh_process() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        generate_in_child(fds[1]);
    }
    // With the parent's write end closed, a child that dies without writing gives end of file;
    // otherwise the read would block for ever.
    close(fds[1]);
    Bytes key(32);
    const ssize_t got = read(fds[0], key.data(), key.size());
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != 32 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return key;
}

TEST(VxAlg12, TwoFreshProcessesMakeDifferentKeysFromOneBuffer) {
    const Bytes first = key_from_fresh_process();
    const Bytes second = key_from_fresh_process();
    // Without the size checks, one failed child would give an empty key that differs from the
    // other, and the last check would pass.
    ASSERT_EQ(first.size(), 32u);
    ASSERT_EQ(second.size(), 32u);
    EXPECT_NE(first, second);
}

TEST(VxAlg12, CarriesTheProductsVersionBlock) {
    const std::u16string file = win32::utf8_to_utf16(kModuleDir + "/VXALG12.DLL");
    std::vector<std::byte> block(GetFileVersionInfoSizeW(file.c_str(), nullptr));
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
    // The high word is the major number and the low word the minor, so this is 5.2.
    EXPECT_EQ(static_cast<const VS_FIXEDFILEINFO*>(value)->dwFileVersionMS, 0x00050002u);
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\FileDescription", &value, &length));
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(value)), u"Encryption algorithm module");
}

}  // namespace
