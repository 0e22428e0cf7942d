// The environment's algorithm operations over slot doubles: slots made once
// per id, the default scan, one-shot crypts that always release the key,
// and new keys.

#include "vxlx/environment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "env/algorithm_module_test_hooks.h"
#include "env/algorithm_slot.h"
#include "env/environment_test_installation.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"

namespace {

// Checks how VXLX_environment drives its algorithm slots. Apart from the first test, which uses a
// plain environment, the tests run on SlotHost, whose slot factory hands out SlotDouble objects
// configured per id through this struct. The environment's own slot keeping, scanning and key
// handling run unchanged above them. The doubles write the calls of interest into one vector in
// the host, so the order of its entries is the order of calls across all its slots. Failures are
// compared by the code of the thrown VXLX_error.
struct SlotSetup {
    bool available = false;
    bool is_default = false;
    DWORD max_key = 32;
    bool crypt_fails = false;
};

// Logs every call as "<id>:<operation>(<arguments>)".
class SlotDouble final : public VXLX_algorithm_slot {
public:
    SlotDouble(VXLX_host* host, DWORD id, SlotSetup setup, std::vector<std::string>& log)
        : host_(host), id_(id), setup_(setup), log_(log) {}

    bool is_available() override {
        BYTE reentry[4];
        // If the environment held a non-recursive mutex while asking a slot, this call would
        // deadlock, so the default scans below also cover a slot that calls back into its host.
        host_->get_random(sizeof reentry, reentry);  // takes the environment mutex again
        note("is_available");
        return setup_.available;
    }
    void get_info(VXLX_algorithm_info*) override { note("get_info"); }
    // Returns the id the slot was made for, which lets a test see that the factory received the id
    // asked for.
    DWORD get_held_pointer() override { return id_; }
    DWORD get_max_key_size() override { return setup_.max_key; }
    DWORD get_min_key_size() override { return 16; }
    bool is_default() override {
        note("is_default");
        return setup_.is_default;
    }
    DWORD create_key_from(VXLX_auth_data& key) override {
        note("create_key_from(" + std::to_string(key.get_length()) + ")");
        // The fixed handle appears as 119 in the log, because note() texts use decimal numbers.
        return 0x77;
    }
    DWORD create_key(DWORD, const BYTE*) override { return 0; }
    void select_key(DWORD) override {}
    void set_key_from(VXLX_auth_data& key) override {
        note("set_key_from(" + std::to_string(key.get_length()) + ")");
    }
    void set_key(DWORD, const BYTE*) override {}
    DWORD get_key_handle(bool) override { return 0; }
    void release_key(DWORD handle) override { note("release_key(" + std::to_string(handle) + ")"); }
    void release_current_key() override { note("release_current_key"); }
    void crypt_with_iv32(DWORD, DWORD, DWORD, void*, DWORD) override {}
    void crypt(DWORD, DWORD, const BYTE*, DWORD, void*, DWORD) override {}
    void crypt_bytes(DWORD mode, DWORD iv, DWORD length, void* buffer, DWORD handle) override {
        note("crypt_bytes(" + args({mode, iv, length, handle}) + ")");
        // The call is logged before the throw and the buffer is touched only after it, so a
        // failing crypt still shows in the log and leaves the data alone.
        if (setup_.crypt_fails) VXLX_throw(0xA1000002);
        // One changed byte is enough to show that the caller's buffer arrived here: a zero byte
        // becomes 0xFF.
        static_cast<BYTE*>(buffer)[0] ^= 0xFF;
    }
    void crypt_blocks(DWORD mode, DWORD first, DWORD size, DWORD count, void*,
                      DWORD handle) override {
        note("crypt_blocks(" + args({mode, first, size, count, handle}) + ")");
    }
    void generate_key_from(VXLX_auth_data&) override {}
    void generate_key(BYTE* buffer, DWORD buffer_length, DWORD key_length) override {
        note("generate_key(" + args({buffer_length, key_length}) + ")");
        // Copies the buffer as it arrives and writes nothing into it, so a test can compare what
        // the environment supplied with what ends up in the key.
        generated.assign(buffer, buffer + buffer_length);
    }
    void install_module(const WCHAR*) override {}
    DWORD get_boot_image(void*, DWORD) override { return 0; }
    void load_algorithm() override {}
    DWORD load_algorithm_module(const WCHAR*) override { return 0; }
    void unload_algorithm() override {}

    std::vector<BYTE> generated;

private:
    static std::string args(std::initializer_list<DWORD> values) {
        std::string text;
        // The separator depends on the text so far, so none leads: {0, 3, 8, 0} gives "0,3,8,0",
        // and an empty list gives an empty text.
        for (DWORD v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
        return text;
    }
    void note(const std::string& what) { log_.push_back(std::to_string(id_) + ":" + what); }

    VXLX_host* host_;
    DWORD id_;
    SlotSetup setup_;
    // Refers to the vector in SlotHost, a member of the derived class that is destroyed before the
    // VXLX_environment part. A slot kept by that part must therefore not log from its destructor.
    std::vector<std::string>& log_;
};

class SlotHost : public VXLX_environment {
public:
    SlotHost(HMODULE module, std::map<DWORD, SlotSetup> setups)
        : VXLX_environment(module, nullptr, nullptr), setups_(std::move(setups)) {}

    std::vector<std::string> log;
    int made = 0;
    SlotDouble* last = nullptr;

protected:
    // Ownership goes to the caller; `last` is only a view of the newest slot and is valid as long
    // as the caller keeps it. An id without a setup gets a default entry from the map's
    // operator[]: not available, not default, maximum key 32.
    std::unique_ptr<VXLX_algorithm_slot> make_algorithm_slot(VXLX_host* host, DWORD id) override {
        ++made;
        auto slot = std::make_unique<SlotDouble>(host, id, setups_[id], log);
        last = slot.get();
        return slot;
    }

private:
    std::map<DWORD, SlotSetup> setups_;
};

// Gives 0 when nothing was thrown. Exceptions of other types pass through and fail the test.
DWORD code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const VXLX_error& error) {
        return error.code();
    }
    return 0;
}

}  // namespace

TEST(EnvironmentAlgorithms, NoAlgorithmWithoutModules) {
    forget_generic_algorithm_module();
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    EXPECT_FALSE(environment.get_algorithm_slot(0x12)->is_available());
    // Asked twice because a failed scan must not be remembered as an answer: the second call has
    // to throw as well.
    for (int call = 0; call < 2; ++call)
        EXPECT_EQ(code_of([&] { environment.get_default_algorithm(); }), 0xE0060001u);
    VXLX_auth_data key;
    BYTE data[16] = {};
    EXPECT_EQ(code_of([&] { environment.crypt_with_key(0x12, 1, 0, &key, data, 16); }),
              0xE0060001u);
}

TEST(EnvironmentAlgorithms, SlotsAreMadeOncePerId) {
    EnvironmentInstallation installation;
    SlotHost host(installation.module, {});
    VXLX_algorithm_slot* first = host.get_algorithm_slot(255);
    EXPECT_EQ(host.get_algorithm_slot(255), first);
    EXPECT_EQ(first->get_held_pointer(), 255u);
    EXPECT_EQ(host.made, 1);
    // 255 is the last valid id. 256 and above are refused with the same code as a missing
    // algorithm, before any slot is made.
    EXPECT_EQ(code_of([&] { host.get_algorithm_slot(256); }), 0xE0060001u);
    EXPECT_EQ(code_of([&] { host.get_algorithm_key_size(0x1000); }), 0xE0060001u);
    // The 32 is SlotSetup's default max_key, since this host was given no setups.
    EXPECT_EQ(host.get_algorithm_key_size(255), 32u);
}

TEST(EnvironmentAlgorithms, DefaultScan) {
    struct Case {
        const char* name;
        std::map<DWORD, SlotSetup> setups;
        DWORD expected;  // 0xFFFFFFFF: none
    };
    const SlotSetup available{true, false};
    const SlotSetup chosen{true, true};
    const Case cases[] = {
        {"a later default beats an earlier available id", {{3, available}, {7, chosen}}, 7},
        {"the first available without a default", {{3, available}, {5, available}}, 3},
        {"the first default ends the scan", {{2, chosen}, {9, chosen}}, 2},
        {"none", {}, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EnvironmentInstallation installation;
        SlotHost host(installation.module, c.setups);
        if (c.expected == 0xFFFFFFFF) {
            EXPECT_EQ(code_of([&] { host.get_default_algorithm(); }), 0xE0060001u) << c.name;
            // Cleared so that the count below covers the second scan alone. With ids 0 to 255, 512
            // entries come to two per id.
            host.log.clear();
            EXPECT_EQ(code_of([&] { host.get_default_algorithm(); }), 0xE0060001u) << c.name;
            EXPECT_EQ(host.log.size(), 512u) << c.name << ": the scan runs again";
            continue;
        }
        EXPECT_EQ(host.get_default_algorithm(), c.expected) << c.name;
        // The second question goes through another base class and must add no log entry, which
        // shows that a found default is answered without asking the slots again.
        const std::size_t calls = host.log.size();
        EXPECT_EQ(static_cast<VXTOK_host&>(host).get_default_algorithm(), c.expected);
        EXPECT_EQ(host.log.size(), calls) << c.name << ": kept";
    }
}

TEST(EnvironmentAlgorithms, OneShotCryptsSetAndReleaseTheKey) {
    EnvironmentInstallation installation;
    // Slot 4 works and is the default; slot 6 is available with the same maximum key, but its
    // crypt_bytes throws.
    SlotHost host(installation.module, {{4, {true, true}}, {6, {true, false, 32, true}}});
    VXLX_auth_data key;
    key.set_data("0123456789abcdef", 16);
    BYTE data[8] = {};

    static_cast<VXTOK_host&>(host).crypt_with_default_algorithm(1, 9, &key, data, 8);
    EXPECT_EQ(data[0], 0xFF);
    // Drops the entries of the default scan and the first crypt, so the exact comparison below
    // starts empty.
    host.log.clear();
    static_cast<VXLX_host&>(host).crypt_with_key(4, 0, 3, &key, data, 8);
    static_cast<VXLX_host&>(host).crypt_blocks_with_key(4, 1, 512, 2, 70, &key, data);
    host.algorithm_crypt_bytes(4, 1, 5, 0x77, data, 8);
    EXPECT_EQ(host.create_algorithm_key(4, &key), 0x77u);
    host.release_algorithm_key(4, 0x77);
    // Each one-shot call sets the key, crypts with handle 0 and releases the current key. The call
    // with handle 0x77 does neither and passes 119 on. The block call's last number, 70, reaches
    // the slot as its first block, ahead of size and count.
    EXPECT_EQ(host.log, (std::vector<std::string>{
                            "4:set_key_from(16)", "4:crypt_bytes(0,3,8,0)", "4:release_current_key",
                            "4:set_key_from(16)", "4:crypt_blocks(1,70,512,2,0)",
                            "4:release_current_key", "4:crypt_bytes(1,5,8,119)",
                            "4:create_key_from(16)", "4:release_key(119)"}));

    host.log.clear();
    // The slot's own error code reaches the caller, and the last entry shows that the key was
    // released on the way out of the failure too.
    EXPECT_EQ(code_of([&] { host.crypt_with_key(6, 1, 0, &key, data, 8); }), 0xA1000002u);
    EXPECT_EQ(host.log.back(), "6:release_current_key");
    // A null key gives 87, Win32's ERROR_INVALID_PARAMETER, although slot 4 itself would work.
    EXPECT_EQ(code_of([&] { host.crypt_with_key(4, 1, 0, nullptr, data, 8); }), 87u);
}

TEST(EnvironmentAlgorithms, GenerateKeyTakesRandomBytesAndTheMaximumLength) {
    EnvironmentInstallation installation;
    SlotHost host(installation.module, {{0x20, {true, false, 48}}});
    VXLX_auth_data key;
    static_cast<VXTOK_host&>(host).generate_key(0x20, &key);
    // The slot is handed 128 bytes and a key length of 128, yet the key reports 48, the slot's
    // maximum.
    EXPECT_EQ(key.get_length(), 48u);
    EXPECT_EQ(host.log, (std::vector<std::string>{"32:generate_key(128,128)",
                                                  "32:release_current_key"}));
    ASSERT_EQ(host.last->generated.size(), 128u);
    EXPECT_EQ(0, std::memcmp(host.last->generated.data(), key.get_data(), 128));
    // More than one distinct value shows that the buffer was not left zeroed or filled with a
    // single byte; random bytes would fail this only with negligible probability.
    EXPECT_NE(std::set<BYTE>(host.last->generated.begin(), host.last->generated.end()).size(), 1u);
}
