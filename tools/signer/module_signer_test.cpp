// Signing files on disk: the signed file verifies with the signer's key and
// no other, one changed byte breaks it, and refused options leave the file
// as it was.

#include "module_signer.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<char>;

class ModuleSigner : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vxsign-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        file_ = folder_ / "module.so";
        Bytes content(5000);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
        write(content);
        key_ = SigningKey::generate();
        ASSERT_TRUE(key_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void write(const Bytes& bytes) {
        std::ofstream(file_, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }
    Bytes read() const {
        std::ifstream in(file_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    bool verifies(const VXLX_dsa_public_key& key) const {
        VXLX_signature_trailer trailer;
        std::string error;
        return verify_module_file(file_, key, trailer, error);
    }

    std::filesystem::path folder_, file_;
    std::optional<SigningKey> key_;
};

TEST_F(ModuleSigner, SignedFilesVerifyWithTheirKeyOnly) {
    for (std::uint16_t type : {1, 2}) {
        SCOPED_TRACE(type);
        SignOptions options;
        options.type = type;
        if (type == 2) options.ranges = {{10, 100}, {1000, 4000}};
        const Bytes before = read();
        std::string error;
        ASSERT_TRUE(sign_module_file(file_, *key_, options, error)) << error;
        const Bytes after = read();
        ASSERT_EQ(after.size(), before.size() + (type == 1 ? 60 : 224));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
        EXPECT_TRUE(verifies(key_->public_key().view()));
        const auto other = SigningKey::generate();
        EXPECT_FALSE(verifies(other->public_key().view()));

        Bytes changed = after;
        changed[1500] ^= 1;
        write(changed);
        EXPECT_FALSE(verifies(key_->public_key().view()));
        write(before);
    }
}

TEST_F(ModuleSigner, RefusedOptionsLeaveTheFileUnsigned) {
    struct Case {
        const char* name;
        SignOptions options;
    };
    const Case cases[] = {
        {"type 2 without ranges", {2, {}}},
        {"21 ranges", {2, std::vector<VXLX_signed_range>(21, {0, 1})}},
        {"range past the end", {2, {{4990, 11}}}},
        {"range beyond 32 bits", {2, {{0x100000000ull, 0}}}},
        {"ranges on type 1", {1, {{0, 1}}}},
        {"type 3", {3, {}}},
    };
    const Bytes before = read();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(sign_module_file(file_, *key_, c.options, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(read(), before);
    }
}

}  // namespace
