// HostDouble stands in for a host: one object behind three interfaces, and
// crypts that agree with the fake algorithm module byte for byte.

#include "support/host_double.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/fake_installation.h"
#include "vxlx/alg.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"

namespace {

// Runs the host double beside the fake algorithm module and through each of its interfaces, then
// checks the temporary fake installation. The crypt test gives one key and one plaintext to both
// sides and compares whole buffers, each step starting from the bytes the last one left. The
// interface test acts through one reference and reads the effect through another or through the
// double's own accessors. Inputs come from a repeatable pattern, the seed plus 31 times the index
// cut to 8 bits: seed 3 gives 3, 34, 65, and at index 9 the sum 282 wraps to 26.
std::vector<BYTE> pattern(std::size_t length, BYTE seed) {
    std::vector<BYTE> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = BYTE(seed + i * 31);
    }
    return bytes;
}

TEST(HostDouble, CryptsAsTheFakeAlgorithmModuleDoes) {
    void* module = dlopen((FakeInstallation::fakes_dir() / "VxAlgs/VXALG12.DLL").c_str(), RTLD_NOW);
    ASSERT_NE(module, nullptr);
    VXALG_interface table{};
    reinterpret_cast<VXALG_get_interface_fn>(dlsym(module, "VXALG_get_interface"))(&table);

    VXLX_auth_data key;
    const std::vector<BYTE> key_bytes = pattern(20, 3);  // short: zero-padded by both
    key.set_data(key_bytes.data(), DWORD(key_bytes.size()));
    DWORD handle = 0;
    // The module takes length and bytes from the same key object the host is handed below, so both
    // sides start from one key.
    ASSERT_EQ(table.set_key(0, WORD(key.get_length()), key.get_data(), &handle), VXALG_OK);

    HostDouble host;
    const std::vector<BYTE> plain = pattern(1024, 9);
    std::vector<BYTE> by_host = plain, by_module = plain;
    // Only 1000 of the 1024 bytes are crypted, yet the whole vectors are compared, so a write past
    // the count by one side alone would show.
    host.crypt_with_key(0x12, 1, 77, &key, by_host.data(), 1000);
    table.crypt_bytes(1, handle, 77, 1000, by_module.data());
    EXPECT_EQ(by_host, by_module);

    // This runs on the output of the crypt above, and 512 times 2 covers the whole buffer. The two
    // signatures differ in order: the module takes 40 before 512 and 2, the host after them.
    host.crypt_blocks_with_key(0x12, 1, 512, 2, 40, &key, by_host.data());
    table.crypt_blocks(1, handle, 40, 512, 2, by_module.data());
    EXPECT_EQ(by_host, by_module);

    VXLX_host& library_host = host;
    const DWORD host_handle = library_host.create_algorithm_key(0x12, &key);
    // Each side uses the handle it issued itself.
    library_host.algorithm_crypt_bytes(0x12, 0, 5, host_handle, by_host.data(), 64);
    table.crypt_bytes(0, handle, 5, 64, by_module.data());
    EXPECT_EQ(by_host, by_module);
    library_host.release_algorithm_key(0x12, host_handle);
    EXPECT_EQ(host.live_algorithm_keys(), 0u);
    try {
        library_host.release_algorithm_key(0x12, host_handle);
        // Reached only when the second release does not throw. An exception of another type would
        // pass the catch below and fail the test through gtest.
        ADD_FAILURE() << "a released handle was accepted";
    } catch (const VXLX_error& error) {
        EXPECT_EQ(error.code(), VXALG_E_BAD_HANDLE);
    }

    // The key goes back while the module is still loaded, since the table's functions must not be
    // called after dlclose.
    table.release_key(handle);
    dlclose(module);
}

TEST(HostDouble, ThreeInterfacesReachOneObject) {
    HostDouble host;
    VXTOK_host& token_host = host;
    VXRDR_host& reader_host = host;
    VXLX_host& library_host = host;

    reader_host.report_error(0xE0010002, "ignored", 5);
    library_host.display_error(0xE0050041);
    // Codes from both interfaces land in one list, in call order.
    EXPECT_EQ(host.displayed_errors(), (std::vector<DWORD>{0xE0010002, 0xE0050041}));

    token_host.trace_w(0x1000400, u"Module verify (%s): %s\n", u"VXALG12.DLL", u"Pass");
    reader_host.trace(0, "%S reader %d\n", u"Fake", 3);
    EXPECT_EQ(host.traces(),
              (std::vector<std::string>{"Module verify (VXALG12.DLL): Pass\n", "Fake reader 3\n"}));

    library_host.write_setting_int(u"Debug", u"Trace", 7);
    // Section and name match whatever their case; a miss would give the default 0 instead of 7.
    EXPECT_EQ(token_host.get_setting_int(u"DEBUG", u"trace", 0), 7);
    EXPECT_EQ(library_host.get_token_host(), &token_host);

    token_host.report_event(0x4000001, 9);
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].code, 0x4000001u);
    EXPECT_EQ(host.events()[0].data, 9u);
}

TEST(HostDouble, PromptsCancelUntilScriptedAndLeaveBuffersAlone) {
    HostDouble host;
    // Only the first element of each array is set, the rest are zero, so x and y show whether a
    // cancelled prompt wrote anything.
    std::array<WCHAR, 256> user{u'x'}, password{u'y'};
    EXPECT_EQ(host.username_password_prompt(nullptr, user.data(), password.data(), 0), 2);
    EXPECT_EQ(user[0], u'x');
    EXPECT_EQ(password[0], u'y');

    host.queue_prompt({VXLX_PROMPT_OK_CHANGE, u"alice", u"secret"});
    EXPECT_EQ(host.username_password_prompt(nullptr, user.data(), password.data(), 1), 3);
    EXPECT_EQ(std::u16string(user.data()), u"alice");
    EXPECT_EQ(std::u16string(password.data()), u"secret");
    EXPECT_EQ(host.token_insert_prompt(u"Card", nullptr, 0, nullptr), 2);
    EXPECT_EQ(host.wait_for_logon_timeout(1), 1);
    EXPECT_EQ(host.prompts(), (std::vector<std::string>{"username_password_prompt",
                                                        "username_password_prompt",
                                                        "token_insert_prompt",
                                                        "wait_for_logon_timeout"}));
}

TEST(HostDouble, SettingsRandomAndControlAnswer) {
    HostDouble host(u"C:\\Vx");
    std::array<WCHAR, 8> out{};
    // The count leaves out the terminator: "unknown" gives 7 and just fits the 8 units.
    EXPECT_EQ(host.get_setting_string(u"Algorithm", u"Default.ID", u"unknown", out.data(), 8), 7u);
    host.set_setting(u"Algorithm", u"Default.ID", u"20");
    EXPECT_EQ(host.get_setting_string(u"algorithm", u"default.id", u"unknown", out.data(), 8), 2u);
    EXPECT_EQ(std::u16string(out.data()), u"20");

    HostDouble other;
    std::array<BYTE, 16> a{}, b{};
    host.get_random(16, a.data());
    other.get_random(16, b.data());
    // Two separate hosts must give the same bytes, and the check after it rules out two buffers
    // left at zero.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, (std::array<BYTE, 16>{}));

    VXLX_folder_request folder{};
    // A buffer one byte short of the request is answered with 0.
    EXPECT_EQ(host.control(VXLX_CONTROL_GET_FOLDER, &folder, sizeof folder - 1, nullptr, nullptr), 0u);
    EXPECT_EQ(host.control(VXLX_CONTROL_GET_FOLDER, &folder, sizeof folder, nullptr, nullptr), 1u);
    EXPECT_EQ(std::u16string(folder.path), u"C:\\Vx");
    host.set_control(VXLX_CONTROL_VERIFY_MODULE, [](void* buffer, DWORD, void*, DWORD*) {
        static_cast<VXLX_verify_request*>(buffer)->result = 0;
        return DWORD(1);
    });
    VXLX_verify_request verify{};
    EXPECT_EQ(host.control(VXLX_CONTROL_VERIFY_MODULE, &verify, sizeof verify, nullptr, nullptr), 1u);
    EXPECT_EQ(verify.result, 0u);
}

TEST(FakeInstallation, CopiesChosenFakesAndCleansUp) {
    // Declared outside the inner block so that the path outlives the installation and can be
    // checked once its destructor has run.
    std::filesystem::path root;
    {
        FakeInstallation installation;
        root = installation.root();
        installation.add_standard().add("variants/VxEntropy.dll", "VxEntropy.dll");
        installation.write_file("Vaultrix.INI", "[Debug]\nTrace=1\n");
        EXPECT_TRUE(std::filesystem::exists(root / "VxAlgs/VXALG12.DLM"));
        EXPECT_TRUE(std::filesystem::exists(root / "VxReaders/VxReaderFake.DLL"));
        EXPECT_FALSE(std::filesystem::exists(root / "VxAlgs/VXALG.DLL"));
        EXPECT_EQ(std::filesystem::file_size(root / "VxEntropy.dll"),
                  std::filesystem::file_size(FakeInstallation::fakes_dir() / "variants/VxEntropy.dll"));
        EXPECT_THROW(installation.add("VxAlgs/VXALG99.DLL"), std::filesystem::filesystem_error);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
