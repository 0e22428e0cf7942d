// The client manager over the installed token module: adding a user enrols
// it and sets its token's properties, the state reads the stored flags, and
// after a password logon through a caller's callback the logon payload is
// handed out once.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/key_container_test_blobs.h"
#include "vxlx/token_manager.h"
#include "manager/client_manager_users_test_fixture.h"
#include "vxlx/datastore_user.h"
#include "vxlx/token_logon.h"

namespace {

using token_test::Bytes;

constexpr char16_t password[] = u"Secret 1";

// What the test's callback answers with.
DWORD logon_user_id = 0;

int fill_password(VXTOK_host*, VXTOK_logon_request* request) {
    request->user_id = logon_user_id;
    std::copy(std::begin(password), std::end(password), request->password);
    return 1;
}

class TokenClientManager : public users_test::ClientManagerUsers {
protected:
    TokenClientManager() : ClientManagerUsers(VX_PRODUCT_INSTALL_DIR) {}

    // A user whose container opens with `password` and holds `sealing_key_`.
    DWORD add_token_user(DWORD tpm) {
        const Bytes container = token_test::sealed_container(
            *host_.get_token_host(), password, token_test::key_bytes(16, 0xA0), payload_);
        const VXLX_sid sid(u"S-1-5-21-1-2-3-1001");
        return manager().add_user(u"alice", u"Alice", u"CORP", sid, sealing_key_.data(),
                                  DWORD(sealing_key_.size()), container.data(),
                                  DWORD(container.size()), tpm);
    }

    // The token's own logon with the test's callback, as a caller outside
    // the module runs it.
    DWORD logon(DWORD user_id) {
        VXLX_datastore store(host_);
        store.open(store_folder().c_str(), true);
        VXLX_datastore_user user(store);
        VXLX_token_manager tokens(host_.get_token_host());
        tokens.load_token_modules();
        VXTOK_token* token = tokens.create_token(VXTOK_TYPE_MULTI_FACTOR);
        EXPECT_NE(token, nullptr);
        if (token == nullptr) return 0;
        static_cast<VXTOK_logon_token*>(token)->set_logon_callback(fill_password);
        logon_user_id = user_id;
        DWORD id = 0;
        const DWORD code = VXLX_run_boundary([&] { id = token->logon(&user, 0); });
        tokens.delete_token(token);
        EXPECT_EQ(code, 0u);
        return id;
    }

    const Bytes sealing_key_ = token_test::key_bytes(32, 0x30);
    // The container's payload: a 44-byte key entry whose last 32 bytes are the key.
    const Bytes payload_ = [this] {
        Bytes entry(12, 0x11);
        entry.insert(entry.end(), sealing_key_.begin(), sealing_key_.end());
        return token_test::payload({{1, entry}, {2, Bytes(9, 0x22)}});
    }();
};

TEST_F(TokenClientManager, AddUserEnrolsAndSetsTheProperties) {
    const DWORD plain = add_token_user(0);
    EXPECT_EQ(manager().get_user_token_state(plain), VXTOK_PROP_CREDENTIAL_HELD);
    DWORD tried = 9, passed = 9;
    manager().get_user_token_info(plain, &tried, &passed);
    EXPECT_EQ(tried, 0u);
    EXPECT_EQ(passed, 0u);
}

TEST_F(TokenClientManager, ProtectedUserReportsTpmProtection) {
    const DWORD id = add_token_user(1);
    EXPECT_EQ(manager().get_user_token_state(id),
              VXTOK_PROP_CREDENTIAL_HELD | VXTOK_PROP_TPM_PROTECTION);
}

TEST_F(TokenClientManager, PayloadAfterAPasswordLogonIsHandedOutOnce) {
    const DWORD id = add_token_user(0);
    vxlx::SecureBytes data;
    manager().get_user_token_data(id, data);
    EXPECT_TRUE(data.empty());

    EXPECT_EQ(logon(id), id);
    DWORD tried = 0, passed = 0;
    manager().get_user_token_info(id, &tried, &passed);
    EXPECT_EQ(tried, 0x3u);
    EXPECT_EQ(passed, 0x3u);
    manager().get_user_token_data(id, data);
    EXPECT_EQ(Bytes(data.begin(), data.end()), payload_);
    manager().get_user_token_data(id, data);
    EXPECT_TRUE(data.empty());
}

}  // namespace
