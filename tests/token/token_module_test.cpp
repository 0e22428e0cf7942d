// The installed token module, loaded the way the library loads it: through
// the token manager from a copy of <build>/install/VxTokens/VxTokenLx.DLL in
// an installation folder. Its exports, its token, enrolment, and the
// default logon's cancel reaching the library's boundary as its code.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "vxlx/token_manager.h"
#include "support/fake_installation.h"
#include "support/fake_user.h"
#include "support/host_double.h"
#include "vxlx/error.h"
#include "vxlx/token.h"
#include "win32/text.h"

namespace {

class TokenModule : public ::testing::Test {
protected:
    TokenModule() {
        install_module(VX_PRODUCT_INSTALL_DIR, "VxTokens/VxTokenLx.DLL", installation_.root());
        module_path_ = installation_.root() / "VxTokens" / "VxTokenLx.DLL";
    }

    FakeInstallation installation_;
    std::filesystem::path module_path_;
    HostDouble host_{win32::utf8_to_utf16(installation_.root().string())};
};

TEST_F(TokenModule, OnlyTheTwoEntryPointsLeaveIt) {
    void* module = ::dlopen(module_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(module, "VXTOK_new"), nullptr);
    EXPECT_NE(::dlsym(module, "VXTOK_delete"), nullptr);
    for (const char* inner : {"_Z17VXLX_token_modulev", "_Z10VXLX_throwj",
                              "_Z22default_logon_callbackP10VXTOK_hostP19VXTOK_logon_request"}) {
        SCOPED_TRACE(inner);
        EXPECT_EQ(::dlsym(module, inner), nullptr);
    }
    ::dlclose(module);
}

TEST_F(TokenModule, TheTokenManagerLoadsItAndMakesItsToken) {
    VXLX_token_manager manager(&host_);
    manager.load_token_modules();
    EXPECT_EQ(manager.get_token_module_type(0), VXTOK_TYPE_MULTI_FACTOR);
    EXPECT_EQ(manager.get_token_module_type(1), 0u);

    VXTOK_token* token = manager.create_token(VXTOK_TYPE_MULTI_FACTOR);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->get_type(), VXTOK_TYPE_MULTI_FACTOR);
    EXPECT_EQ(std::u16string(token->get_list_name()), u"Click here to logon...");
    EXPECT_TRUE(token->get_capabilities() & VXTOK_CAP_LOGON_WITH_PASSWORD);
    EXPECT_EQ(token->find_token(0), 1);
    EXPECT_EQ(token->get_availability(), 0);  // no TPM stack on this machine
    manager.delete_token(token);
}

TEST_F(TokenModule, EnrolsAndItsDefaultLogonCancels) {
    VXLX_token_manager manager(&host_);
    manager.load_token_modules();
    VXTOK_token* token = manager.create_token(VXTOK_TYPE_MULTI_FACTOR);
    ASSERT_NE(token, nullptr);
    FakeUser user(5);
    EXPECT_EQ(VXLX_run_boundary([&] { token->enrol(&user, u"", 0); }), 0u);
    EXPECT_EQ(user.token_data_of(5).size(), 2596u);
    // The module's callback cancels: the code reaches the library's boundary.
    EXPECT_EQ(VXLX_run_boundary([&] { token->logon(&user, 0); }), 0xE0000000u);
    EXPECT_TRUE(user.events().empty());
    manager.delete_token(token);
}

}  // namespace
