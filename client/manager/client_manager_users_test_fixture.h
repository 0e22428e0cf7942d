#pragma once
// What the users-and-tokens tests share: a client manager over the recording
// seams, a real datastore with its machine object in a temporary VXFS folder
// keyed by the fake disk manager's disk key, a token module in a temporary
// installation (the fake unless a test names another; held loaded so the
// fake's answers can be scripted), and readers of what a user object holds
// that do not go through the manager.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "manager/client_manager.h"
#include "support/call_outcome.h"
#include "support/client_manager_fakes.h"
#include "support/fake_installation.h"
#include "support/fakes/fake_exports.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_object.h"
#include "vxlx/machine_object.h"
#include "vxlx/sid.h"
#include "win32/identity_test_hooks.h"

namespace users_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr DWORD algorithm = HostDouble::default_algorithm_id;
inline constexpr char token_fake[] = "VxTokens/VxTokenLx.DLL";

inline std::u16string to_wide(const std::filesystem::path& path) {
    const std::string text = path.string();
    return std::u16string(text.begin(), text.end());
}

inline Bytes pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = std::uint8_t(seed + 7 * i);
    return bytes;
}

// A host whose crypt fails for one key's bytes and that can lose its token host.
class UsersHost : public HostDouble {
public:
    using HostDouble::HostDouble;
    Bytes fail_crypt_with_key;  // crypts under a key with these bytes throw
    bool no_token_host = false;

    void crypt_with_key(DWORD algorithm_id, DWORD mode, DWORD iv, VXLX_auth_data* key,
                        void* buffer, DWORD length) override {
        if (!fail_crypt_with_key.empty() && key != nullptr &&
            key->get_length() == fail_crypt_with_key.size() &&
            std::equal(fail_crypt_with_key.begin(), fail_crypt_with_key.end(), key->get_data())) {
            VXLX_throw(0xE00A0001);
        }
        HostDouble::crypt_with_key(algorithm_id, mode, iv, key, buffer, length);
    }
    VXTOK_host* get_token_host() override {
        return no_token_host ? nullptr : HostDouble::get_token_host();
    }
};

class ClientManagerUsers : public ::testing::Test {
protected:
    ClientManagerUsers() : ClientManagerUsers(FakeInstallation::fakes_dir()) {}
    // Installs the token module of the installation tree `tree` (the fakes'
    // by default) as the installation's VxTokens/VxTokenLx.DLL.
    explicit ClientManagerUsers(const std::filesystem::path& tree) {
        install_module(tree, token_fake, installation_.root());
        std::filesystem::create_directories(vxfs("Boot"));
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
        fakes_.pipe.vxfs_root = machine_.wide("vxfs");
        fakes_.disk.installed = true;
        host_.generate_key(algorithm, &disk_key_);
        fakes_.disk.key.assign(disk_key_.get_data(), disk_key_.get_data() + disk_key_.get_length());
        VXLX_datastore store(host_);
        store.create(store_folder().c_str());
        VXLX_machine_object machine(store);
        VXLX_machine_record record{};
        record.version = VXLX_MACHINE_RECORD_VERSION;
        machine.create_machine(u"PC", record, algorithm, &disk_key_);
    }
    ~ClientManagerUsers() override {
        if (token_module_) ::dlclose(token_module_);
    }

    std::filesystem::path vxfs(const std::string& relative = {}) const {
        return machine_.path("vxfs") / relative;
    }
    std::u16string store_folder() const { return machine_.wide("vxfs") + u"\\DataStore"; }
    std::filesystem::path user_dir(DWORD id) const {
        char name[32];
        std::snprintf(name, sizeof name, "%08x/%08x", VXDS_CLASS_USER, unsigned(id));
        return vxfs("DataStore") / name;
    }

    // Made on first use, after the test set the identity it runs as.
    VXLX_client_manager& manager() {
        if (!manager_) manager_ = std::make_unique<VXLX_client_manager>(host_, host_, fakes_);
        return *manager_;
    }

    // Adds a user with local access; the key and blob are made from `seed`.
    DWORD add(const char16_t* name, const char* sid_text, DWORD tpm = 0, std::size_t blob = 8,
              const char16_t* domain = u"CORP", std::uint8_t seed = 1) {
        const VXLX_sid sid(std::u16string(sid_text, sid_text + std::strlen(sid_text)).c_str());
        const Bytes key = pattern(16, seed), data = pattern(blob, seed + 100);
        return manager().add_user(name, u"Display", domain, sid, key.data(), DWORD(key.size()),
                                  data.data(), DWORD(data.size()), tpm);
    }

    // An export of the installation's token module, which stays loaded from
    // then on, so what is set in it survives the token managers that load
    // and unload it per call. Never copy over the module while it is held.
    template <class Function>
    Function token_export(const char* name) {
        if (!token_module_) {
            const auto path = installation_.root() / token_fake;
            token_module_ = ::dlopen(path.c_str(), RTLD_NOW);
        }
        return token_module_
                   ? reinterpret_cast<Function>(::dlsym(token_module_, name))
                   : nullptr;
    }
    void script(DWORD code, DWORD answer, DWORD status = 0) {
        auto set = token_export<VXFAKE_script_control_fn>("VXFAKE_script_control");
        ASSERT_NE(set, nullptr);
        set(code, answer, status);
    }

    // ---- reading a user behind the manager's back

    // The user's object opened read-only, keyed with its own key (recovered
    // from its authentication data with the disk key) when `keyed`.
    struct RawUser {
        VXLX_datastore store;
        VXLX_user_datastore_object object;
        explicit RawUser(VXLX_host& host) : store(host), object(store) {}
    };
    std::unique_ptr<RawUser> open_raw(DWORD id, bool keyed) {
        auto raw = std::make_unique<RawUser>(host_);
        raw->store.open(store_folder().c_str(), false);
        raw->object.open(id, false);
        if (keyed) {
            VXLX_auth_data user_key = user_key_of(raw->object);
            raw->object.set_key(algorithm, &user_key);
        }
        return raw;
    }
    VXLX_auth_data user_key_of(VXLX_datastore_object& object) {
        VXLX_auth_record record{};
        object.read_attribute(VXDS_ATTR_AUTH_DATA, &record, sizeof record, true);
        host_.crypt_with_key(algorithm, 0, 0, &disk_key_, &record, sizeof record);
        VXLX_auth_data key;
        key.set_record(record);
        return key;
    }
    static Bytes attribute(VXLX_datastore_object& object, DWORD id) {
        Bytes bytes(object.get_attribute_size(id));
        if (!bytes.empty()) object.read_attribute(id, bytes.data(), DWORD(bytes.size()), true);
        return bytes;
    }
    std::u16string object_name(DWORD id) {
        auto raw = open_raw(id, false);
        WCHAR name[256] = {};
        raw->object.get_name(name);
        return name;
    }
    // The fake token's record in the user's token data.
    VXFAKE_token_data token_header(DWORD id) {
        auto raw = open_raw(id, false);
        const Bytes data = attribute(raw->object, VXDS_ATTR_TOKEN_DATA);
        VXFAKE_token_data header{};
        if (data.size() >= sizeof header) std::memcpy(&header, data.data(), sizeof header);
        return header;
    }

    bool traced(const std::string& fragment) const {
        const auto lines = host_.traces();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        });
    }

    TempMachine machine_;
    FakeInstallation installation_;
    UsersHost host_{to_wide(installation_.root())};
    ClientManagerFakes fakes_;
    VXLX_auth_data disk_key_;
    // Root counts as an administrator; tests of the pipe form override it.
    win32::ScopedProcessIdentity admin_{win32::Identity{0, 0, {}, 0}};
    std::unique_ptr<VXLX_client_manager> manager_;
    void* token_module_ = nullptr;
};

// The name other suites derive from.
using UsersFixture = ClientManagerUsers;

inline std::u16string utf16(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace users_test
