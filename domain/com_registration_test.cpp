// The service module's command line and its registration: the keys a local
// server and a service registration write, the service it installs, and
// what unregistration leaves.

#include <gtest/gtest.h>

#include <string>

#include "com/guid_text.h"
#include "context_test_fixture.h"
#include "service_module.h"
#include "support/child_as_user.h"
#include "support/fake_scm.h"
#include "support/registry_dump.h"
#include "testing/registration_dump.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace {

using namespace domain_test;
using Command = VXLX_service_command;

TEST(ServiceCommandLine, OnlyTheLastWordCountsAsASwitch) {
    struct Case {
        const char16_t* line;
        Command expected;
    };
    // The rows fit one rule: what follows the last - or / must be exactly a known switch, in upper
    // or lower case. So a-b/Service counts, while "-RegServer x" leaves "RegServer x" and a
    // trailing blank spoils -Service. Everything else runs the program, including -Embedding,
    // which COM passes when it starts a local server.
    const Case cases[] = {
        {u"", Command::run},
        {u"-RegServer", Command::register_local_server},
        {u"/regserver", Command::register_local_server},
        {u"x -RegServer", Command::register_local_server},
        {u"-RegServer x", Command::run},
        {u"-Embedding", Command::run},
        {u"-UnregServer", Command::unregister},
        {u"/UNREG", Command::unregister},
        {u"-Service", Command::register_service},
        {u"-Service -RegServer", Command::register_local_server},
        {u"-RegServer -Service", Command::register_service},
        {u"a-b/Service", Command::register_service},
        {u"--Service", Command::register_service},
        {u"-Service ", Command::run},
        {u"-Services", Command::run},
        {u"-", Command::run},
        {u"RegServer", Command::run},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VXLX_scan_command_line(c.line), c.expected)
            << win32::utf16_to_utf8(c.line);
    }
}

class RegistrationTest : public ContextTest {
protected:
    RegistrationTest() { module_.Init(nullptr); }

    std::string classes() { return registered_classes(module_.com_module().module_path()); }

    // Declared before the module, so the fake service manager exists before the module is built
    // and outlives it.
    test_support::FakeScm scm_;
    CServiceModule module_;
};

// The flag selects which set of golden keys applies, and only a registration with true may create
// a service.
TEST_F(RegistrationTest, ALocalServerRegistrationWritesTheGoldenKeysAndNoService) {
    ASSERT_EQ(module_.RegisterServer(false), 0);
    EXPECT_EQ(classes(), golden_classes(false));
    EXPECT_FALSE(scm_.service(u"VUZedozi"));
}

TEST_F(RegistrationTest, AServiceRegistrationNamesTheServiceAndInstallsItQuoted) {
    ASSERT_EQ(module_.RegisterServer(true), 0);
    EXPECT_EQ(classes(), golden_classes(true));
    const auto service = scm_.service(u"VUZedozi");
    ASSERT_TRUE(service);
    EXPECT_EQ(service->config.display_name, u"VUZedozi");
    EXPECT_EQ(service->config.type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(service->config.start, SERVICE_DEMAND_START);
    EXPECT_EQ(service->config.error_control, SERVICE_ERROR_NORMAL);
    // The path is stored in quotes, so a path with blanks is still read as one program name.
    EXPECT_EQ(service->config.image_path, u"\"" + module_.com_module().module_path() + u"\"");
    // COM needs the RPC service, so it has to be started before this one.
    EXPECT_EQ(service->config.dependencies, std::vector<std::u16string>{u"RPCSS"});
    EXPECT_EQ(service->config.object_name, u"");

    // Registering again replaces the service; as a local server removes it.
    ASSERT_EQ(module_.RegisterServer(true), 0);
    EXPECT_EQ(classes(), golden_classes(true));
    ASSERT_EQ(module_.RegisterServer(false), 0);
    EXPECT_FALSE(scm_.service(u"VUZedozi"));
    // Going back to a local server takes the service away but keeps ServiceParameters in the AppID
    // key; no LocalService value may be left beside it.
    EXPECT_EQ(registry_dump(HKEY_CLASSES_ROOT, u"AppID\\{F107B96E-D0F8-4237-B926-CC379634AB60}"),
              ". = \"Authenticator\"\n. [ServiceParameters] = \"-Service\"\n");
}

// CLSID and AppID are shared with other programs, so unregistration may remove only what lies
// below them.
TEST_F(RegistrationTest, UnregistrationRemovesTheClassesAndTheServiceButKeepsTheParents) {
    ASSERT_EQ(module_.RegisterServer(true), 0);
    EXPECT_EQ(module_.UnregisterServer(), 0);
    EXPECT_FALSE(scm_.service(u"VUZedozi"));
    const std::string left = classes();
    EXPECT_EQ(left.find("VxLxAuthenticatorService"), std::string::npos) << left;
    EXPECT_EQ(left.find("{DBEFBB3F"), std::string::npos) << left;
    EXPECT_NE(left.find(".\\CLSID\n"), std::string::npos) << left;
    EXPECT_NE(left.find(".\\AppID\n"), std::string::npos) << left;
    // The first group of each class id is enough to find a leftover key or a value that still
    // refers to it.
    for (const char* clsid : {"{25747AEC", "{2DF98A3A", "{E286812E", "{F4D2D432"})
        EXPECT_EQ(left.find(clsid), std::string::npos) << clsid;
}

// A service that could not be created does not fail the registration: it returns 0 and writes the
// same keys as a successful one, and only the message on the error output tells of the failure.
TEST_F(RegistrationTest, ServiceManagerFailuresAreShownAndTheClassesStillRegistered) {
    testing::internal::CaptureStderr();
    scm_.fail_next(test_support::ScmCall::create, ERROR_ACCESS_DENIED);
    EXPECT_EQ(module_.RegisterServer(true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VUZedozi: Couldn't create service\n");
    EXPECT_FALSE(scm_.service(u"VUZedozi"));
    EXPECT_EQ(classes(), golden_classes(true));

    // The failure set above was used up by the first create, so this install succeeds and gives
    // Uninstall a service it can fail to delete.
    ASSERT_TRUE(module_.Install());
    testing::internal::CaptureStderr();
    scm_.fail_next(test_support::ScmCall::remove, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(module_.Uninstall());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VUZedozi: Service could not be deleted\n");
    EXPECT_TRUE(scm_.service(u"VUZedozi"));
}

// The registration runs in a child process as user and group 65534, so its result has to come back
// as text. The parent then reads the registry and must find neither key, which rules out a partly
// written registration.
TEST_F(RegistrationTest, AnotherUserRegistersNothing) {
    const std::string answer = test_support::in_child_as(65534, 65534, [this] {
        return std::to_string(module_.RegisterServer(false));
    });
    EXPECT_NE(answer, "0");
    EXPECT_EQ(registry_dump(HKEY_CLASSES_ROOT, u"CLSID"), "");
    EXPECT_EQ(registry_dump(HKEY_CLASSES_ROOT, u"AppID"), "");
}

}  // namespace
