// The algorithm slot over the fake algorithm modules: which module serves an
// id, the default test, key handles counted by the fakes, crypts, the boot
// image, installing module files, verification and the generic module
// shared by threads.

#include "env/algorithm_slot_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "env/algorithm_test_installation.h"
#include "vxlx/auth_data.h"
#include "support/file_bytes.h"

namespace {

// Runs the slot against fake modules placed in a temporary-style installation folder, with a host
// that records which files it was asked about. The table-driven test gives each case its own
// installation, sets the host flags and hands over to one of the check functions above it. The
// remaining tests build their own installations for copied information, failed loads, module error
// codes, key ownership, verification and threads. Most key checks compare the fake's count of live
// keys before and after a slot operation, so the order of calls inside a check matters.
constexpr DWORD no_module = 0xE0060001;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Seed 1 gives 1, 8, 15 and so on up to 218. Two different seeds differ in every byte, so keys
// made from them are never partly equal.
std::array<BYTE, 32> key_bytes(BYTE seed) {
    std::array<BYTE, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = BYTE(seed + i * 7);
    return key;
}

struct Files {
    std::vector<std::pair<std::string, std::string>> list;  // fake, as
};

struct EdgeCase {
    const char* name;
    Files files;
    DWORD flags;
    std::function<void(AlgorithmInstallation&)> check;
};

// Both slots live at once on the shared module. The second finds the generic module reporting 0x12
// instead of 0x11, drops it and looks for VXALG11, which is not there.
void generic_only(AlgorithmInstallation& i) {
    VXLX_algorithm_slot_impl served(&i.host, 0x12);
    EXPECT_TRUE(served.is_available());
    EXPECT_TRUE(served.is_default());
    VXLX_algorithm_slot_impl other(&i.host, 0x11);
    EXPECT_EQ(thrown_code([&] { other.load_algorithm(); }), no_module);
    EXPECT_FALSE(other.is_available());
    EXPECT_TRUE(i.is_loaded("VxAlgs/VXALG.DLL")) << "the generic module stays loaded";
    // The generic module is requested three times here, once by the first slot and twice by the
    // second, yet the host may be asked only once.
    const auto asked = i.host.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), i.wide("VxAlgs/VXALG.DLL")), 1)
        << "loaded once, then shared";
}

void default_id_settings(AlgorithmInstallation& i) {
    struct Setting {
        const char* text;  // null: no key
        bool is_default;
    };
    // Each text is tested against id 0x12. "112" is a valid number but another id, "0x" reads as
    // 0, and "100000012" exceeds 32 bits, so a parser that kept only the low bits would wrongly
    // match it.
    const Setting settings[] = {
        {"12", true},        {"0x12", true},  {"0X12", true},   {" 12", true},
        {"12zz", true},      {nullptr, false}, {"unknown", false}, {"UNKNOWN", false},
        {"zz", false},       {"", false},     {"0x", false},    {"112", false},
        {"100000012", false},
        // Only the first 32 characters are read: "...0012", not the digits after.
        {"000000000000000000000000000000" "12" "ffffffff", true},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.text ? s.text : "(no key)");
        i.settings(s.text ? std::string("[Algorithm]\r\nDefault.ID=") + s.text + "\r\n" : "");
        VXLX_algorithm_slot_impl slot(&i.host, 0x12);
        EXPECT_EQ(slot.is_default(), s.is_default);
    }
    // The setting matches the id this time, so only the missing module can make the answer false.
    i.settings("[Algorithm]\r\nDefault.ID=20\r\n");
    EXPECT_FALSE(VXLX_algorithm_slot_impl(&i.host, 0x20).is_default()) << "no module for 0x20";
}

void set_key_twice(AlgorithmInstallation& i) {
    VXLX_algorithm_slot_impl slot(&i.host, 0x12);
    const auto first_key = key_bytes(1), second_key = key_bytes(2);
    slot.set_key(32, first_key.data());
    const DWORD first = slot.get_key_handle(false);
    slot.set_key(32, second_key.data());
    const HeldAlgorithm fake(i.path("VxAlgs/VXALG12.DLL"));
    EXPECT_EQ(fake.live_keys(), 1u);
    // Equal handles show the order because the fake hands out a freed number again; making the
    // second key first would have given a different one.
    EXPECT_EQ(slot.get_key_handle(false), first) << "released before the second was made";
    slot.release_current_key();
    EXPECT_EQ(fake.live_keys(), 0u);
}

void detach_then_unload(AlgorithmInstallation& i) {
    VXLX_algorithm_slot_impl slot(&i.host, 0x12);
    const auto key = key_bytes(3);
    slot.set_key(32, key.data());
    // Detaching returns the handle and leaves the slot without a current key, so the unload below
    // has nothing to release and the count stays at 1.
    const DWORD detached = slot.get_key_handle(true);
    const HeldAlgorithm fake(i.path("VxAlgs/VXALG12.DLL"));
    slot.unload_algorithm();
    EXPECT_EQ(fake.live_keys(), 1u);
    BYTE data[16] = {};
    slot.crypt_bytes(1, 0, sizeof data, data, detached);  // loads again; the key still works
    slot.release_key(detached);
    EXPECT_EQ(fake.live_keys(), 0u);
}

void mode_two_encrypts(AlgorithmInstallation& i) {
    VXLX_algorithm_slot_impl slot(&i.host, 0x12);
    const auto key = key_bytes(4);
    slot.set_key(32, key.data());
    std::array<BYTE, 40> plain{}, one{}, two{};
    for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = BYTE(k);
    one = plain;
    two = plain;
    slot.crypt_bytes(1, 77, one.size(), one.data(), 0);
    slot.crypt_bytes(2, 77, two.size(), two.data(), 0);
    EXPECT_NE(one, plain);
    EXPECT_EQ(two, one);
    // Matching mode 1 is not enough on its own; decrypting back to the plain bytes shows that mode
    // 2 produced real ciphertext. The value 77 stays the same in all three calls so the results
    // can be compared.
    slot.crypt_bytes(0, 77, two.size(), two.data(), 0);
    EXPECT_EQ(two, plain);
}

void boot_image(AlgorithmInstallation& i) {
    VXLX_algorithm_slot_impl slot(&i.host, 0x12);
    EXPECT_EQ(slot.get_boot_image(nullptr, 0), 512u);
    std::array<BYTE, 512> image;
    // The fill makes a partial copy visible: with a capacity of 511, one byte short, all 512 bytes
    // must still be 0xEE after the throw.
    image.fill(0xEE);
    EXPECT_EQ(thrown_code([&] { slot.get_boot_image(image.data(), 511); }), 0xE0060002u);
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](BYTE b) { return b == 0xEE; }));
    EXPECT_EQ(slot.get_boot_image(image.data(), 512), 512u);
    // Eleven bytes are compared: ten letters and a last byte of 0x12, which equals the slot's id.
    EXPECT_EQ(std::memcmp(image.data(), "VXFAKEBOOT\x12", 11), 0);
}

void preboot_modules(AlgorithmInstallation& i) {
    std::filesystem::create_directories(i.path("target-preboot"));
    std::filesystem::create_directories(i.path("target-windows"));
    {
        // The inner scope destroys this slot before the flags change. The extension is chosen when
        // a module loads, so a slot that already held the .DLM would keep it.
        VXLX_algorithm_slot_impl slot(&i.host, 0x12);
        ASSERT_TRUE(slot.is_available());
        EXPECT_TRUE(i.is_loaded("VxAlgs/VXALG12.DLM"));
        EXPECT_FALSE(i.is_loaded("VxAlgs/VXALG12.DLL"));
        slot.install_module(i.wide("target-preboot").c_str());
    }
    // Without the pre-boot flag the .DLL is loaded, but installing must still copy the .DLM, so
    // both targets are compared with the same source file.
    i.host.flags = VXLX_HOST_UI;
    VXLX_algorithm_slot_impl slot(&i.host, 0x12);
    slot.install_module(i.wide("target-windows").c_str());
    EXPECT_TRUE(i.is_loaded("VxAlgs/VXALG12.DLL"));
    const std::string module = read_file(i.path("VxAlgs/VXALG12.DLM"));
    for (const char* target : {"target-preboot", "target-windows"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(read_file(i.path(std::string(target) + "/VxAlgs/VXALG12.DLM")), module);
        EXPECT_FALSE(std::filesystem::exists(i.path(std::string(target) + "/VxAlgs/VXALG12.DLL")));
    }
}

}  // namespace

TEST(AlgorithmSlot, EdgeCases) {
    const Files generic{{{"generic/VxAlgs/VXALG.DLL", "VxAlgs/VXALG.DLL"}}};
    const Files alg12{{{"VxAlgs/VXALG12.DLL", ""}}};
    const Files both12{{{"VxAlgs/VXALG12.DLL", ""}, {"VxAlgs/VXALG12.DLM", ""}}};
    const EdgeCase cases[] = {
        {"only a generic module reporting 0x12", generic, VXLX_HOST_UI, generic_only},
        {"VXALG12 with Default.ID texts", alg12, VXLX_HOST_UI, default_id_settings},
        {"set_key twice", alg12, VXLX_HOST_UI, set_key_twice},
        {"a detached handle outlives unloading", alg12, VXLX_HOST_UI, detach_then_unload},
        {"mode 2 encrypts", alg12, VXLX_HOST_UI, mode_two_encrypts},
        {"boot image", alg12, VXLX_HOST_UI, boot_image},
        {"host flag bit 1 loads and installs .DLM", both12, VXLX_HOST_UI | VXLX_HOST_PREBOOT,
         preboot_modules},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new installation per case keeps files, settings and the list of asked paths from
        // leaking into the next one.
        AlgorithmInstallation installation;
        for (const auto& [fake, as] : c.files.list) installation.add(fake, as);
        installation.host.flags = c.flags;
        c.check(installation);
    }
}

TEST(AlgorithmSlot, InformationIsCopiedFromTheModule) {
    AlgorithmInstallation installation;
    installation.add("VxAlgs/VXALG20.DLL");
    VXLX_algorithm_slot_impl slot(&installation.host, 0x20);
    VXLX_algorithm_info info;
    // The pattern exposes any field that get_info leaves unwritten, including the name's last
    // byte, which must come back as zero.
    std::memset(&info, 0xCC, sizeof info);
    slot.get_info(&info);
    EXPECT_EQ(info.algorithm_id, 0x20u);
    EXPECT_EQ(info.flags, 0x0004002Bu);
    EXPECT_STREQ(info.name, "Fake toy cipher");
    EXPECT_EQ(info.name[63], '\0');
    EXPECT_EQ(info.block_size, 16u);
    EXPECT_EQ(info.value_76, 14u);
    EXPECT_EQ(info.value_88, 16u);
    EXPECT_EQ(info.value_90, 24u);
    EXPECT_EQ(slot.get_min_key_size(), 32u);
    EXPECT_EQ(slot.get_max_key_size(), 32u);
    EXPECT_EQ(slot.get_held_pointer(), 0x20u);
    // 87 is ERROR_INVALID_PARAMETER, thrown before the module is used.
    EXPECT_EQ(thrown_code([&] { slot.get_info(nullptr); }), 87u);
}

TEST(AlgorithmSlot, ModulesThatDoNotLoadLeaveNothingLoaded) {
    struct Case {
        const char* name;
        std::function<void(AlgorithmInstallation&)> setup;
        DWORD id;
    };
    const Case cases[] = {
        {"no module file", [](AlgorithmInstallation&) {}, 0x12},
        {"not a shared object",
         [](AlgorithmInstallation& i) {
             i.installation.install.write_file("VxAlgs/VXALG12.DLL", "MZ not a module");
         },
         0x12},
        {"no VXALG_get_interface", [](AlgorithmInstallation& i) { i.add("VxAlgs/VXALG13.DLL"); },
         0x13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlgorithmInstallation installation;
        c.setup(installation);
        VXLX_algorithm_slot_impl slot(&installation.host, c.id);
        // The second round shows that a failed load leaves no half-filled state: every call tries
        // again and fails with the same code.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(thrown_code([&] { slot.load_algorithm(); }), no_module);
            EXPECT_EQ(thrown_code([&] { slot.get_max_key_size(); }), no_module);
            EXPECT_FALSE(slot.is_available());
            EXPECT_FALSE(slot.is_default());
        }
        char name[32];
        std::snprintf(name, sizeof name, "VxAlgs/VXALG%02x.DLL", c.id);
        // This matters most for 0x13, whose file does load and has to be freed again once its
        // export is found missing.
        EXPECT_FALSE(installation.is_loaded(name));
    }
}

TEST(AlgorithmSlot, ModuleResultsAreThrownUnchanged) {
    AlgorithmInstallation installation;
    installation.add("VxAlgs/VXALG12.DLL");
    VXLX_algorithm_slot_impl slot(&installation.host, 0x12);
    BYTE data[16] = {};
    // Handle 0 stands for the current key, and none is set, so the module itself reports the
    // error.
    EXPECT_EQ(thrown_code([&] { slot.crypt_bytes(1, 0, sizeof data, data, 0); }), 0xA1000002u)
        << "no current key";
    EXPECT_EQ(thrown_code([&] { slot.crypt_blocks(1, 0, 8, 2, data, 999); }), 0xA1000002u);
    EXPECT_EQ(thrown_code([&] { slot.crypt_with_iv32(1, 5, sizeof data, data, 999); }),
              0xA1000002u);
    EXPECT_EQ(thrown_code([&] { slot.release_key(999); }), 0xA1000002u);
    EXPECT_EQ(thrown_code([&] { slot.release_key(0); }), 0u);
    BYTE buffer[16] = {};
    // A 16-byte buffer cannot supply the 32-byte key asked for. The handle check after it shows
    // that the failed call set no current key.
    EXPECT_EQ(thrown_code([&] { slot.generate_key(buffer, 16, 32); }), 0xA1000003u);
    EXPECT_EQ(slot.get_key_handle(false), 0u);
}

TEST(AlgorithmSlot, KeyHandlesAreReleasedByTheirOwner) {
    AlgorithmInstallation installation;
    installation.add("VxAlgs/VXALG12.DLL");
    const auto key = key_bytes(9);
    DWORD kept = 0;
    {
        VXLX_algorithm_slot_impl slot(&installation.host, 0x12);
        const DWORD created = slot.create_key(32, key.data());
        const HeldAlgorithm fake(installation.path("VxAlgs/VXALG12.DLL"));
        EXPECT_EQ(slot.get_key_handle(false), 0u) << "a created key is the caller's";
        slot.select_key(created);
        EXPECT_EQ(slot.get_key_handle(false), created);
        // The live count stays at 1 because the selected key is released as the new one is made.
        // Had selecting left ownership with the caller, it would be 2.
        slot.set_key(32, key.data());  // the selected key is the slot's now: released
        EXPECT_EQ(fake.live_keys(), 1u);

        VXLX_auth_data record;
        record.set_data(key.data(), 32);
        // This key belongs to the test, so generating a new current key must not touch it: the
        // count goes from 1 to 2 here and stays there after the next call.
        kept = slot.create_key_from(record);
        slot.generate_key_from(record);
        EXPECT_EQ(fake.live_keys(), 2u) << "the generated key replaced the set one";
        slot.release_key(kept);
        EXPECT_EQ(fake.live_keys(), 1u);
        slot.unload_algorithm();
        EXPECT_EQ(fake.live_keys(), 0u) << "unloading released the current key";
    }
    // Checked after the block, when both the slot and the counting helper are gone.
    EXPECT_FALSE(installation.is_loaded("VxAlgs/VXALG12.DLL"));
}

TEST(AlgorithmSlot, VerificationRefusesATamperedModule) {
    AlgorithmInstallation installation;
    installation.add("VxAlgs/VXALG12.DLL").add("VxAlgs/VXALG13.DLL").add("VxAlgs/VXALG20.DLL");
    flip_middle_byte(installation.path("VxAlgs/VXALG12.DLL"));
    installation.host.verify_signatures();
    VXLX_algorithm_slot_impl tampered(&installation.host, 0x12);
    // Three ids separate the outcomes: 0x12 is refused by the host before it loads, 0x13 passes
    // the host but lacks the export, and 0x20 works. The differing codes show which step failed.
    EXPECT_EQ(thrown_code([&] { tampered.load_algorithm(); }), 0xE0000020u);
    EXPECT_FALSE(installation.is_loaded("VxAlgs/VXALG12.DLL"));
    VXLX_algorithm_slot_impl no_export(&installation.host, 0x13);
    EXPECT_EQ(thrown_code([&] { no_export.load_algorithm(); }), no_module);
    EXPECT_TRUE(VXLX_algorithm_slot_impl(&installation.host, 0x20).is_available());
}

TEST(AlgorithmSlot, ThreadsShareOneGenericModule) {
    AlgorithmInstallation installation;
    installation.add_generic();
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own slot, since a slot serves one thread at a time; only the
            // generic module behind them is shared.
            VXLX_algorithm_slot_impl slot(&installation.host, 0x12);
            if (slot.is_available() && slot.is_default()) ++served;
        });
    }
    // Joining comes before the count is read and before the installation, which the threads use by
    // reference, is destroyed.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(served.load(), 16);
    const auto asked = installation.host.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), installation.wide("VxAlgs/VXALG.DLL")), 1)
        << "one thread loaded it, the others copied its table";
    EXPECT_TRUE(installation.is_loaded("VxAlgs/VXALG.DLL"));
}
