#pragma once
// What the datastore user tests share: a store in a throw-away machine over
// a host double whose crypt can be made to fail, a user on it, keys made
// from a seed, and a raw object for writing attributes the user never would.

#include "support/call_outcome.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_object.h"
#include "vxlx/datastore_user.h"
#include "vxlx/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace user_test {

using Bytes = std::vector<std::uint8_t>;

class FailingHost : public HostDouble {
public:
    bool fail_crypt = false;
    void crypt_with_key(DWORD algorithm_id, DWORD mode, DWORD iv, VXLX_auth_data* key,
                        void* buffer, DWORD length) override {
        if (fail_crypt) VXLX_throw(0xE00A0001);
        HostDouble::crypt_with_key(algorithm_id, mode, iv, key, buffer, length);
    }
};

inline VXLX_auth_data key_of(std::uint8_t seed) {
    VXLX_auth_data key;
    std::uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = std::uint8_t(seed + 13 * i);
    key.set_data(bytes, sizeof bytes);
    return key;
}

inline Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

constexpr DWORD token_type = 0x31;
constexpr DWORD algorithm = HostDouble::default_algorithm_id;

class UserFixture : public ::testing::Test {
protected:
    UserFixture() : store_(host_), user_(store_) {
        store_.create(machine_.wide("store").c_str());
        store_.close();
        store_.open(machine_.wide("store").c_str(), true);
    }

    // A user made with `key` (or none), its configuration carrying the magic.
    void make_user(DWORD id, const WCHAR* name, VXLX_auth_data* key) {
        VXLX_token_config_record config{};
        config.min_length = 1;
        config.max_length = 64;
        config.history_size = 5;
        VXLX_user_key_info info{};
        info.key_length = 32;
        user_.create(id, name, &config, &info, token_type, algorithm, key);
    }

    std::filesystem::path object_dir(DWORD id) const {
        char name[32];
        std::snprintf(name, sizeof name, "store/%08x/%08x", VXDS_CLASS_USER, unsigned(id));
        return machine_.path(name);
    }
    Bytes attribs(DWORD id) const { return file_bytes(object_dir(id) / "ATTRIBS.DAT"); }

    // Writes an attribute as given, behind the user's back (the user is closed
    // first, since the object is held exclusively while open).
    void raw_write(DWORD id, DWORD attribute, const void* data, DWORD length) {
        user_.close();
        VXLX_user_datastore_object raw(store_);
        raw.open(id, true);
        raw.set_encryption(false);
        raw.write_attribute(attribute, data, length);
    }

    TempMachine machine_;
    FailingHost host_;
    VXLX_datastore store_;
    VXLX_datastore_user user_;
};

}  // namespace user_test
