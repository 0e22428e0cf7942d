// The activator over the real client manager on the in-process machine: the
// whole activation from nothing installed, with the recovery file on the
// fixture's FAT E:, and its refusal of two users without a domain.

#include "activator_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager/client_manager_activation.h"
#include "policy_manager_impl.h"
#include "support/activated_machine_fixture.h"
#include "support/secret_residue.h"
#include "token_config_manager_impl.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "vxlx/user_list.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

// Drive C to encrypt, recovery drive E, keyboard 0x0409.
constexpr char16_t options[] = u"BAAAAEUACQQ=";

// Wraps ready-made User elements in a version 5 document that asks for activation of the KRD
// domain. The text goes in unescaped, so callers pass finished XML.
std::u16string activation(const std::string& users) {
    return win32::utf8_to_utf16(
        "<DA_ActivateDomain><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>KRD</Name>"
        "<ActivationState><Command>Activate</Command></ActivationState></Domain></DomainPolicy>"
        "<UserPolicy>" + users + "</UserPolicy></SystemPolicy></DA_ActivateDomain>");
}

// The identity elements go in right after the SID, so a caller decides whether the user has a
// Name, an NTDomain or both. The rest is fixed: one enabled password token with a key and a
// payload, under the OR rule.
std::string user(const char* sid, const char* identity) {
    return std::string("<User><UserID><SID>") + sid + "</SID>" + identity +
           "</UserID><MultiFactorRule>OR</MultiFactorRule><Tokens><Token><Name>Password</Name>"
           "<Status>Enabled</Status><SymmetricKey>AAECAwQFBgcICQoLDA0ODw==</SymmetricKey>"
           "<Payload>cGF5bG9hZA==</Payload></Token></Tokens></User>";
}

// Reads the file through the Win32 calls, the same interface the machine's drive letters belong
// to. A file that cannot be opened gives an empty vector, which the caller's size check then
// reports. The loop ends on a failed read or on a read of zero bytes, the end of the file.
std::vector<unsigned char> platform_bytes(const char16_t* path) {
    std::vector<unsigned char> bytes;
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    unsigned char buffer[1024];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    CloseHandle(file);
    return bytes;
}

// Adds two things to the machine fixture: the DOPT value an activation needs before it begins, and
// a call that reports an activation's outcome as a number.
class ActivationKernel : public ActivatedMachineFixture {
protected:
    // The base set-up comes first because the registry written to below belongs to the machine it
    // prepares.
    void SetUp() override {
        ActivatedMachineFixture::SetUp();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Lorexa\\Drive Encryption for LX Guardwell",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
        // sizeof takes in the terminating null, as REG_SZ data should: 12 characters and the null
        // make 26 bytes.
        ASSERT_EQ(RegSetValueExW(key, u"DOPT", 0, REG_SZ, reinterpret_cast<const BYTE*>(options),
                                 sizeof options), ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Returns the code of a VXLX_error, or 0 when the call came back normally. Another kind of
    // exception is not caught here and fails the test. The activator is built for this one call;
    // what must last between calls lives in the manager.
    std::uint32_t activate_domain(VXLX_client_manager& manager, const std::u16string& input,
                                  std::u16string& output) {
        try {
            VXLX_activator_impl(manager).activate_domain(input, output);
        } catch (const VXLX_error& e) {
            return e.code();
        }
        return 0;
    }
};

// Follows one user through the whole cycle on one manager: nothing installed, activated, user
// list, recovery file, report, then deactivation. The steps depend on each other, so the early
// ones are ASSERTs that end the test.
TEST_F(ActivationKernel, OnePasswordUserFromNothingInstalled) {
    auto manager = make_client();
    ASSERT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_NONE);
    std::u16string output;
    ASSERT_EQ(activate_domain(*manager,
                              activation(user("S-1-5-21-1-2-3-1001", "<Name>ann</Name><NTDomain>CORP</NTDomain>")),
                              output), 0u);
    EXPECT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_ACTIVE);
    VXLX_user_list users;
    manager->get_user_list(users);
    ASSERT_EQ(users.count_user_entries(), 1u);
    // Passing null asks for the first entry; the count checked above guarantees that there is one
    // to dereference.
    const VXLX_user_entry* entry = users.next_user_entry(nullptr);
    EXPECT_EQ(std::u16string(entry->get_entry_logon_name()), u"CORP\\ann");
    EXPECT_TRUE(VXLX_sid(entry->get_entry_sid(), entry->get_entry_sid_length())
                    .sid_equals(VXLX_sid(u"S-1-5-21-1-2-3-1001")));

    const auto bytes = platform_bytes(u"E:\\LxDriveEncryptionBackup.dat");
    ASSERT_EQ(bytes.size(), 636u);
    // The explicit length 16 keeps the final null in the expected string: 15 visible characters
    // and one zero byte, at offsets 4 to 19.
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 20), std::string("LxKrdRecovery_1\0", 16));
    EXPECT_EQ(GetFileAttributesW(u"E:\\LxDriveEncryptionBackup.dat") & FILE_ATTRIBUTE_READONLY,
              FILE_ATTRIBUTE_READONLY);
    // Not all zero: the keys begin_activation made.
    EXPECT_NE(std::vector<unsigned char>(bytes.begin() + 20, bytes.begin() + 380),
              std::vector<unsigned char>(360, 0));

    // A second activator on the same manager makes the report, so it can draw on nothing the first
    // one kept in itself.
    std::u16string info;
    VXLX_activator_impl(*manager).get_all_info(info);
    const std::string text = win32::utf16_to_utf8(info);
    EXPECT_NE(text.find("<SID>S-1-5-21-1-2-3-1001</SID><Name>ann</Name><NTDomain>CORP</NTDomain>"),
              std::string::npos) << text;
    EXPECT_NE(win32::utf16_to_utf8(output).find("<ActivationState>Activated</ActivationState>"),
              std::string::npos);

    // Deactivate: state 3 while a drive still needs decrypting, else 0.
    const std::u16string deactivate = win32::utf8_to_utf16(
        "<DA_ActivateDomain><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>KRD</Name>"
        "<ActivationState><Command>Deactivate</Command></ActivationState></Domain></DomainPolicy>"
        "</SystemPolicy></DA_ActivateDomain>");
    ASSERT_EQ(activate_domain(*manager, deactivate, output), 0u);
    // Which of the two end states is reached depends on whether a drive still needs decrypting, so
    // the state is read once and the expected word in the answer is chosen from it.
    const DWORD state = manager->get_activation_state();
    EXPECT_TRUE(state == VXLX_ACTIVATION_NONE || state == VXLX_ACTIVATION_DEACTIVATING) << state;
    EXPECT_NE(win32::utf16_to_utf8(output).find(state == VXLX_ACTIVATION_NONE ? "Deactivated"
                                                                              : "DeactivationInProgress"),
              std::string::npos);
}

// Without an NTDomain the activator hands over an empty logon name, so these two users would share
// one although their SIDs differ. The refusal comes during the activation, and both the state and
// the output must look as if it had not been tried.
TEST_F(ActivationKernel, TwoUsersWithoutDomainAreRefusedAndAbandoned) {
    auto manager = make_client();
    std::u16string output;
    EXPECT_EQ(activate_domain(*manager,
                              activation(user("S-1-5-21-1-2-3-1001", "<Name>a</Name>") +
                                         user("S-1-5-21-1-2-3-1002", "<Name>b</Name>")),
                              output), 0xE0050036u);
    EXPECT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_NONE);
    EXPECT_TRUE(output.empty());
}

// The user commands, the policy manager and the token configuration on the
// real client manager of an activated machine, one row per command, in turn
// on the same machine. What each stored is read back by a client manager of
// its own: the datastore's user list, and the token's properties and payload
// from the user's token data.
TEST_F(ActivationKernel, hostile_EachCommandStoresWhatItSaysOnTheRealManager) {
    auto manager = make_client();
    activate(*manager);
    // A fatal assertion inside a helper returns from that helper alone, so the test has to look
    // for it here before it runs commands on a machine that is not activated.
    ASSERT_FALSE(HasFatalFailure());
    const std::string alice = "S-1-5-21-1-2-3-1001", bob = "S-1-5-21-1-2-3-1002";
    // Varies the two parts the rows differ in, the command and the User elements; the domain and
    // version stay the ones the activator accepts.
    const auto set_user_input = [](const std::string& command, const std::string& users) {
        return win32::utf8_to_utf16(
            "<DA_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>KRD</Name>"
            "<ActivationState><Command>" + command + "</Command></ActivationState></Domain></DomainPolicy>"
            "<UserPolicy>" + users + "</UserPolicy></SystemPolicy></DA_SetUserInput>");
    };
    // Carries one machine-wide policy, single sign-on, and one user policy for alice alone. The
    // check of the same row uses this split: alice's token bits change, while bob gains the
    // sign-on bit.
    const auto policies = [&] {
        return win32::utf8_to_utf16(
            "<DPM_SetAllPoliciesInput><Version>5</Version><SystemPolicy><OneStepLogonPolicy><Status>"
            "<Command>Enable</Command></Status></OneStepLogonPolicy><DomainPolicy><Domain><Name>KRD</Name>"
            "</Domain></DomainPolicy><UserPolicy><User><UserID><SID>" + alice + "</SID></UserID>"
            "<MultiFactorRule>AND</MultiFactorRule><Tokens><Token><Name>SmartCard</Name><Status>Enabled"
            "</Status></Token></Tokens></User></UserPolicy></SystemPolicy></DPM_SetAllPoliciesInput>");
    };
    // Gives bob's password token a different payload from the one AddUser stored, so reading back
    // the new text proves a replacement.
    const auto credentials = [&] {
        return win32::utf8_to_utf16(
            "<TCM_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>KRD</Name>"
            "</Domain></DomainPolicy><UserPolicy><User><UserID><SID>" + bob + "</SID></UserID><Tokens>"
            "<Token><Name>Password</Name><SymmetricKey>AAECAwQFBgcICQoLDA0ODw==</SymmetricKey>"
            "<Payload>bmV3IHBheWxvYWQ=</Payload></Token></Tokens></User></UserPolicy></SystemPolicy>"
            "</TCM_SetUserInput>");
    };
    // The independent reader: a manager of its own, over the datastore.
    const auto entry_of = [&](const std::string& sid, std::u16string& logon_name) -> DWORD {
        // The list is local and the entry points into it, so the name is copied to the caller's
        // string before returning. An unknown SID gives id 0 and leaves the caller's string as it
        // was.
        VXLX_user_list list;
        make_client()->get_user_list(list);
        const VXLX_user_entry* entry = list.find_user_by_sid(VXLX_sid(win32::utf8_to_utf16(sid).c_str()));
        if (!entry) return 0;
        logon_name = entry->get_entry_logon_name();
        return entry->get_entry_user_id();
    };
    // An unknown user gives 0xFFFFFFFF, not a plausible state: under the AddUser row's mask it
    // would read 0xF14E, where 0x1002 is expected.
    const auto properties_of = [&](const std::string& sid) {
        std::u16string name;
        const DWORD id = entry_of(sid, name);
        return id ? make_client()->get_user_token_state(id) : 0xFFFFFFFFu;
    };
    // Declared outside the rows because their checks capture it by reference and run later, in the
    // loop.
    std::u16string name;

    struct Row {
        const char* name;
        std::function<void()> command;
        std::function<void()> check;
    };
    // The order of the rows matters, as they share one machine. Bob must be added before the
    // policies are checked on him and before his credentials are replaced, and he is removed last.
    const Row rows[] = {
        {"AddUser",
         [&] {
             VXLX_activator_impl(*manager).set_user(set_user_input(
                 "AddUser", "<User><UserID><SID>" + bob + "</SID><Name>bob</Name><NTDomain>CORP</NTDomain>"
                            "<FullName>Bob</FullName></UserID><MultiFactorRule>OR</MultiFactorRule><Tokens>"
                            "<Token><Name>Password</Name><Status>Enabled</Status><SymmetricKey>"
                            "AAECAwQFBgcICQoLDA0ODw==</SymmetricKey><Payload>cGF5bG9hZA==</Payload></Token>"
                            "</Tokens></User>"));
         },
         [&] {
             EXPECT_NE(entry_of(bob, name), 0u);
             // The mask picks out the token, rule and policy bits. 0x1002 is the password pair
             // 0x1000 + 0x0002, with 0x8000 and 0x0100 clear.
             EXPECT_EQ(properties_of(bob) & 0xF14E, 0x1002u);  // password, alice's SSO and Tollmere off
         }},
        {"EditUser",
         [&] {
             // The edit sends no tokens at all, just the identity, so it shows that a change of
             // names is accepted by itself.
             VXLX_activator_impl(*manager).set_user(set_user_input(
                 "EditUser", "<User><UserID><SID>" + alice + "</SID><Name>alicia</Name>"
                             "<FullName>Alicia</FullName></UserID></User>"));
         },
         [&] {
             ASSERT_NE(entry_of(alice, name), 0u);
             // Looks for the new name inside the logon name and leaves open whether a domain
             // stands in front of it.
             EXPECT_NE(name.find(u"alicia"), std::u16string::npos);
         }},
        {"SetAllPolicies",
         [&] { VXLX_policy_manager_impl(manager.get()).set_all_policies(policies()); },
         [&] {
             // 0xA044 is 0x8000 for single sign-on, 0x2004 for the smart card and 0x0040 for the
             // AND rule. The password bits 0x1002 are inside the mask, so they must have been
             // cleared. 0x0100 is left out of the mask because the document has no Tollmere
             // policy.
             EXPECT_EQ(properties_of(alice) & 0xF04E, 0xA044u);  // card, AND, single sign-on
             EXPECT_EQ(properties_of(bob) & 0x8000, 0x8000u);    // single sign-on for every user
         }},
        {"SetUserTokenCredentials",
         [&] { VXLX_token_config_manager_impl(manager.get()).set_user_token_credentials(credentials()); },
         [&] {
             std::u16string ignored;
             vxlx::SecureBytes payload;
             // The id is looked up again through a new manager, so the payload comes from what was
             // stored and not from the state of the manager that ran the command.
             make_client()->get_user_token_data(entry_of(bob, ignored), payload);
             EXPECT_EQ(std::string(payload.begin(), payload.end()), "new payload");
             EXPECT_EQ(properties_of(bob) & 0x2, 0x2u);
         }},
        {"RemoveUser",
         [&] {
             // Names bob alone. With alice still on the machine this is a removal; a list naming
             // all of its users would deactivate the machine instead.
             VXLX_activator_impl(*manager).set_user(
                 set_user_input("RemoveUser", "<User><UserID><SID>" + bob + "</SID></UserID></User>"));
         },
         [&] {
             EXPECT_EQ(entry_of(bob, name), 0u);
             // Alice must survive, which tells the removal of one user from a wipe of the list.
             EXPECT_NE(entry_of(alice, name), 0u);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.command();
        } catch (const VXLX_error& error) {
            // Records the code without ending the test, so this row's check and the later rows
            // still run and show how far the damage goes.
            ADD_FAILURE() << std::hex << error.code();
        }
        row.check();
    }
}

}  // namespace

// The documents of an activation, of a user's change and of a token
// configuration carry a user's key: on the real manager over the in-process
// machine, no copy of it is left in freed memory.
TEST_F(ActivationKernel, secrets_walk_of_the_domain_documents_leaves_no_key) {
    // Freed memory can be inspected only where the sanitizer calls back on each free; in other
    // builds the test is skipped, as a pass would say nothing.
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    const std::uint8_t key[32] = {0x6b, 0x1d, 0xf0, 0x48, 0x93, 0x2e, 0xc7, 0x51, 0x0a, 0xbd, 0x64,
                                  0x38, 0xe9, 0x15, 0x7c, 0xa2, 0x5f, 0xd6, 0x03, 0x8e, 0x41, 0xb9,
                                  0x27, 0xfa, 0x6c, 0x90, 0x1b, 0xe5, 0x32, 0x87, 0xcd, 0x74};
    // The key's Base64, written out so that the test makes no copy.
    const std::string key64 = "ax3wSJMux1EKvWQ46RV8ol/WA45BuSf6bJAb5TKHzXQ=";
    const std::string payload64 = "kUzoJbN/DaZYwTqeYvcU24YpvkNw1Q+s";
    // One token element serves all three documents, so the same key travels through activation,
    // user change and token configuration.
    const std::string token = "<Tokens><Token><Name>Password</Name><Status>Enabled</Status><SymmetricKey>" +
                              key64 + "</SymmetricKey><Payload>" + payload64 + "</Payload></Token></Tokens>";
    // All three inputs are built before the key is planted, so the temporaries freed by these
    // concatenations are not counted against the product code.
    const std::u16string activate_input = activation(
        "<User><UserID><SID>S-1-5-21-1-2-3-1001</SID><Name>ann</Name></UserID>"
        "<MultiFactorRule>OR</MultiFactorRule>" + token + "</User>");
    const std::u16string edit_input = win32::utf8_to_utf16(
        "<DA_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>KRD</Name>"
        "<ActivationState><Command>EditUser</Command></ActivationState></Domain></DomainPolicy>"
        "<UserPolicy><User><UserID><SID>S-1-5-21-1-2-3-1001</SID><Name>ann</Name></UserID>"
        "<MultiFactorRule>OR</MultiFactorRule>" + token + "</User></UserPolicy></SystemPolicy></DA_SetUserInput>");
    const std::u16string configure_input = win32::utf8_to_utf16(
        "<TCM_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>KRD</Name>"
        "</Domain></DomainPolicy><UserPolicy><User><UserID><SID>S-1-5-21-1-2-3-1001</SID></UserID>" +
        token + "</User></UserPolicy></SystemPolicy></TCM_SetUserInput>");
    auto manager = make_client();
    std::u16string output;
    SecretResidue residue;
    // The payload is not looked for: it is the user's sealed key container,
    // which the Vault file system stores as it is, so the simulated disk's
    // sector buffers carry it as the disk does.
    residue.plant("user key", std::span<const std::uint8_t>(key));
    // Activation goes first because the two later commands name the user it creates.
    ASSERT_EQ(activate_domain(*manager, activate_input, output), 0u);
    VXLX_activator_impl(*manager).set_user(edit_input);
    VXLX_token_config_manager_impl(manager.get()).set_user_token_credentials(configure_input);
    // Read while the three input strings are still alive: their own release at the end of the test
    // is outside the count.
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}
