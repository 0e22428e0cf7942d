// The signer's key file: written owner-only, never over an existing file,
// and read back to the same key.

#include "signing_key.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "public_key_header.h"

namespace {

// A fresh folder under the temporary directory, removed with its contents.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vxsign-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

TEST(SigningKey, SavesOwnerOnlyLoadsBackAndNeverOverwrites) {
    TempFolder folder;
    const auto file = folder / "key.pem";
    const auto key = SigningKey::generate();
    ASSERT_TRUE(key);
    std::string error;
    ASSERT_TRUE(key->save(file, error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto loaded = SigningKey::load(file, error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(loaded->public_key().y, key->public_key().y);
    EXPECT_EQ(loaded->public_key().p, key->public_key().p);
    const auto pem_public = load_public_key_pem(file, error);
    ASSERT_TRUE(pem_public) << error;
    EXPECT_EQ(pem_public->y, key->public_key().y);

    const auto other = SigningKey::generate();
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->save(file, error));
    EXPECT_EQ(SigningKey::load(file, error)->public_key().y, key->public_key().y);
}

TEST(SigningKey, RefusesFilesThatHoldNoModuleKey) {
    TempFolder folder;
    const auto file = folder / "not-a-key.pem";
    std::ofstream(file) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    std::string error;
    EXPECT_FALSE(SigningKey::load(file, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(SigningKey::load(folder / "missing.pem", error));
}

TEST(PublicKeyHeader, ReadsBackWhatItWritesAndRejectsDamage) {
    const auto key = SigningKey::generate();
    ASSERT_TRUE(key);
    const auto pair = make_self_test_pair(*key);
    ASSERT_TRUE(pair);
    const std::string header = render_public_key_header(key->public_key(), *pair);
    const auto parsed = parse_public_key_header(header);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->p, key->public_key().p);
    EXPECT_EQ(parsed->q, key->public_key().q);
    EXPECT_EQ(parsed->g, key->public_key().g);
    EXPECT_EQ(parsed->y, key->public_key().y);
    EXPECT_TRUE(verify_dsa_sha1_digest(parsed->view(), pair->digest, pair->signature));

    std::string cut = header;
    cut.erase(cut.find("0x", cut.find(" y[128]")), 6);  // one byte of y gone
    EXPECT_FALSE(parse_public_key_header(cut));
    EXPECT_FALSE(parse_public_key_header("p[128] = { 0x01 };"));
}

}  // namespace
