// Writing the five output messages as their handlers fill them, byte for byte
// against the documents of the test tree, and write-then-read of all nine.

#include "binding_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace binding_test;

// ---- QS_GetAuthStatusOutput ---------------------------------------------------

TEST(MessageWriting, AuthStatusWithEmptyNamesAndPayload) {
    QS_GetAuthStatusOutput message;
    message.Version = 5;
    // The message refers to its optional parts by address and the test keeps them as locals, so
    // they have to be declared in this scope and stay alive until write() has run.
    SimpleDomainPolicySingleDomain domain;
    domain.Domain.Name = u"KRD";
    message.SystemPolicy.DomainPolicy = &domain;

    UserType id;
    id.SID = u"S-1-5-21-1004336348-1177238915-682003330-1001";
    // Both strings are left empty but their addresses are set below, so the document has to show
    // the members as present without text, which is not the same as leaving them out.
    vx_wide_string name, nt_domain;
    id.Name = &name;
    id.NTDomain = &nt_domain;
    QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User_Tokens tokens;
    // Indexed in step with the token names: token 0 passed, token 1 failed, and tokens 2 and 3
    // were not verified.
    const int statuses[] = {tokenAuthStatusValue_Passed, tokenAuthStatusValue_Failed,
                            tokenAuthStatusValue_NotVerified, tokenAuthStatusValue_NotVerified};
    for (int i = 0; i < 4; ++i) {
        tokens.Token.emplace_back();
        tokens.Token.back().Name = i;
        tokens.Token.back().AuthStatus = statuses[i];
    }
    vx_base64_bytes payload;
    QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User user;
    user.UserID = &id;
    user.Tokens = &tokens;
    user.Payload = &payload;
    QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy users;
    // push_back copies the user together with its pointers, so UserID, Tokens and Payload must be
    // set before this line. The objects they point to are shared and not copied.
    users.User.push_back(user);
    message.SystemPolicy.UserPolicy = &users;

    EXPECT_EQ(write(message, "QS_GetAuthStatusOutput"), golden("qs_get_auth_status_output.xml"));
}

// ---- DA_ActivateDomainOutput and DA_GetAllInfoOutput ---------------------------

// Fills either activation output as the activator does, with `users`
// enrolled when the state is "Activated".
template <class Output, class UserPolicy, class User>
void fill_activation_output(Output& message, int state, UserPolicy& policy,
                            const std::vector<User>& users) {
    message.Version = 5;
    message.SystemPolicy.DomainPolicy.Domain.Name = u"KRD";
    message.SystemPolicy.DomainPolicy.Domain.ActivationState = state;
    // For any other state the function returns with UserPolicy untouched, so users passed along
    // with "Deactivated" would not reach the message.
    if (state != activationStateValue_Activated)
        return;
    policy.User = users;
    // The message keeps the address of the caller's object. That is why policy is a parameter: a
    // local here would be gone before the caller writes the message.
    message.SystemPolicy.UserPolicy = &policy;
}

// Three cases: deactivated with no UserPolicy, activated with a UserPolicy that has no users, and
// activated with two users. The first two differ in a null pointer against an empty list, and each
// has its own expected document.
TEST(MessageWriting, ActivationOutputs) {
    {
        DA_ActivateDomainOutput message;
        DA_USCOREActivateDomainOutput_SystemPolicy_UserPolicy policy;
        std::vector<DA_USCOREActivateDomainOutput_SystemPolicy_UserPolicy_User> users;
        fill_activation_output(message, activationStateValue_Deactivated, policy, users);
        EXPECT_EQ(write(message, "DA_ActivateDomainOutput"),
                  golden("da_activate_domain_output_deactivated.xml"));
    }
    {
        DA_ActivateDomainOutput message;
        DA_USCOREActivateDomainOutput_SystemPolicy_UserPolicy policy;
        std::vector<DA_USCOREActivateDomainOutput_SystemPolicy_UserPolicy_User> users;
        fill_activation_output(message, activationStateValue_Activated, policy, users);
        EXPECT_EQ(write(message, "DA_ActivateDomainOutput"),
                  golden("da_activate_domain_output_no_users.xml"));
    }
    {
        DA_GetAllInfoOutput message;
        DA_USCOREGetAllInfoOutput_SystemPolicy_UserPolicy policy;
        // Sized to two up front so that the loop can assign by index. The ids and the name arrays
        // beside it are pointed to by the users and must live until the write.
        std::vector<DA_USCOREGetAllInfoOutput_SystemPolicy_UserPolicy_User> users(2);
        UserType ids[2];
        vx_wide_string names[] = {u"ann", u"b\u00f6b"};
        vx_wide_string domains[] = {u"CORP", u"LAB"};
        vx_wide_string full[] = {u"CORP\\ann", u"LAB\\b\u00f6b"};
        for (int i = 0; i < 2; ++i) {
            ids[i].SID = i == 0 ? u"S-1-5-21-10-20-30-1001" : u"S-1-5-21-10-20-30-1002";
            ids[i].Name = &names[i];
            ids[i].NTDomain = &domains[i];
            ids[i].FullName = &full[i];
            users[i].UserID = &ids[i];
        }
        fill_activation_output(message, activationStateValue_Activated, policy, users);
        EXPECT_EQ(write(message, "DA_GetAllInfoOutput"),
                  golden("da_get_all_info_output_activated.xml"));
    }
}

// ---- The policy manager's fixed documents ----------------------------------------

TEST(MessageWriting, FixedCapabilities) {
    DPM_GetCapabilitiesOutput message;
    message.Version = 5;
    message.Domains.Domain.Name = u"KRD";
    message.SystemCapabilities.OneStepLogonPolicy = supportedValue_Supported;
    auto& tokens = message.SystemCapabilities.TokenSupport.Tokens.Token;
    // The new tokens get names 0 to 3 from the loop. Version is then set on the last one alone, by
    // the address of a local that must outlive the write.
    tokens.resize(4);
    for (int i = 0; i < 4; ++i)
        tokens[i].Name = i;
    int version = versionType_1_5;
    tokens[3].Version = &version;
    EXPECT_EQ(write(message, "DPM_GetCapabilitiesOutput"),
              golden("dpm_get_capabilities_output.xml"));
}

// The root element comes from the name passed to write() and not from the class, so a DPM message
// is written here under a DA name.
TEST(MessageWriting, FixedAllPoliciesUnderTheActivatorsRootName) {
    DPM_GetAllPoliciesOutput message;
    message.Version = 5;
    auto& policy = message.SystemPolicy;
    policy.OneStepLogonPolicy.Status = statusValue_Enabled;
    policy.TollmerePolicy.Status = statusValue_Enabled;
    policy.TollmerePolicy.USBRequired.Status = statusValue_Enabled;
    policy.TollmerePolicy.SARMOverride.Status = statusValue_Enabled;
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_DomainPolicy_Domain domain;
    domain.Name = u"KRD";
    domain.Type = domainType_PreBoot;
    policy.DomainPolicy.Domain.push_back(domain);
    EXPECT_EQ(write(message, "DA_GetAllPoliciesOutput"),
              golden("dpm_get_all_policies_output.xml"));
}

// ---- Write then read -----------------------------------------------------------------

// Reads the document of the test tree and writes it again: every member a
// document can carry survives both directions.
template <class Message>
void expect_same_after_reading(const char* file, const char* root) {
    SCOPED_TRACE(file);
    const std::string document = golden(file);
    // Stops on an empty text, so the comparison below has real content to work on. The fatal
    // assertions in this helper leave just the helper, and the calls after it in the test still
    // run.
    ASSERT_FALSE(document.empty());
    Read<Message> read(std::string_view(document), root);
    ASSERT_EQ(read.code, 0u);
    // The comparison is on exact text, so the file has to be in the form that the writer produces,
    // including member order and spacing.
    EXPECT_EQ(write(read.message, root), document);
}

TEST(MessageWriting, WriteThenReadKeepsEveryMember) {
    expect_same_after_reading<DA_ActivateDomain>("da_activate_domain.xml", "DA_ActivateDomain");
    expect_same_after_reading<DA_SetUserInput>("da_set_user_input.xml", "DA_SetUserInput");
    expect_same_after_reading<DPM_SetAllPoliciesInput>("dpm_set_all_policies_input.xml",
                                                       "DPM_SetAllPoliciesInput");
    expect_same_after_reading<TCM_SetUserInput>("tcm_set_user_input.xml", "TCM_SetUserInput");
    expect_same_after_reading<DA_ActivateDomainOutput>("da_activate_domain_output_no_users.xml",
                                                       "DA_ActivateDomainOutput");
    expect_same_after_reading<DA_GetAllInfoOutput>("da_get_all_info_output_activated.xml",
                                                   "DA_GetAllInfoOutput");
    // Reads a fuller document than the fixed one written above, and again under the DA root name,
    // which must match for both the read and the write.
    expect_same_after_reading<DPM_GetAllPoliciesOutput>("dpm_get_all_policies_full.xml",
                                                        "DA_GetAllPoliciesOutput");
    expect_same_after_reading<DPM_GetCapabilitiesOutput>("dpm_get_capabilities_output.xml",
                                                         "DPM_GetCapabilitiesOutput");
    expect_same_after_reading<QS_GetAuthStatusOutput>("qs_get_auth_status_full.xml",
                                                      "QS_GetAuthStatusOutput");
}

// Text goes from UTF-16 to the document and back. A lone surrogate has no valid encoding, so it
// returns as U+FFFD and is the one row where the two strings differ.
TEST(MessageWriting, Utf16SurvivesWriteThenRead) {
    struct Case {
        const char* name;
        std::u16string written;
        std::u16string read;
    };
    const Case cases[] = {
        {"Latin-1", u"caf\u00e9", u"caf\u00e9"},
        {"a surrogate pair", u"\U0001F600!", u"\U0001F600!"},
        {"a lone surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", u"a\uFFFDb"},
        {"escaped characters", u"<&>\r\n\t\"'", u"<&>\r\n\t\"'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DA_GetAllInfoOutput message;
        message.SystemPolicy.DomainPolicy.Domain.Name = c.written;
        const std::string text = write(message, "DA_GetAllInfoOutput");
        Read<DA_GetAllInfoOutput> read(std::string_view(text), "DA_GetAllInfoOutput");
        ASSERT_EQ(read.code, 0u);
        EXPECT_EQ(read.message.SystemPolicy.DomainPolicy.Domain.Name, c.read);
    }
}

}  // namespace
