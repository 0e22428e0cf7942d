// The activator's commands called directly over the recording client
// manager: activation with its refusals and undo rules, the state report and
// user changes.

#include "activator_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_client_manager.h"
#include "support/recording_sink.h"
#include "support/temp_machine.h"
#include "vxlx/error.h"
#include "vxlx/recovery_file.h"
#include "vxlx/user_list.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/text.h"
#include "wmi/scripted_volumes.h"
#include "wmi/wbem.h"

namespace {

namespace fs = std::filesystem;
using Call = FakeClientManager::Call;

constexpr char16_t options_key[] = u"Software\\Lorexa\\Drive Encryption for LX Guardwell";
// Every drive, recovery drive R, keyboard 0x0407.
constexpr char16_t default_options[] = u"/////1IABwQ=";

// Each new user gets the next id.
class Manager : public FakeClientManager {
public:
    // Ids start at 0x11, so a test with two new users expects 0x11 for the first and 0x12 for the
    // second.
    Manager() { added_user_id = 0x11; }
    DWORD add_user(const WCHAR* logon, const WCHAR* display, const WCHAR* domain, const VXLX_sid& sid,
                   const BYTE* key, DWORD key_length, const BYTE* blob, DWORD blob_length,
                   DWORD tpm) override {
        const DWORD id = FakeClientManager::add_user(logon, display, domain, sid, key, key_length,
                                                     blob, blob_length, tpm);
        // Moved on after the base class has used the value. When the base call throws, this line
        // is skipped and the id is not used up.
        ++added_user_id;
        return id;
    }
};

// The defaults describe a password token that an activation accepts, so a test names just the
// fields it wants different. An empty key or payload drops that element from the XML.
struct Token {
    std::string name = "Password";
    std::string status = "Enabled";
    std::string key = "a2V5LWJ5dGVz";  // "key-bytes"
    std::string payload;               // empty: absent
};

// The sid "none" is a marker: the user is then written without a UserID element. An empty sid is a
// different case, a UserID whose SID element is empty.
struct User {
    std::string sid;
    std::string extra;  // Name, NTDomain, FullName elements
    std::vector<Token> tokens = {Token{}};
    std::string rule = "OR";
};

std::string token_xml(const Token& t) {
    std::string x = "<Token><Name>" + t.name + "</Name><Status>" + t.status + "</Status>";
    // The element is left out altogether for an empty key, so the row "empty SymmetricKey" below
    // sends a token with no such element.
    if (!t.key.empty()) x += "<SymmetricKey>" + t.key + "</SymmetricKey>";
    if (!t.payload.empty()) x += "<Payload>" + t.payload + "</Payload>";
    return x + "</Token>";
}

// Holds a complete activation request that succeeds as it stands. Tests change one field and
// render it with xml(), so a refusal can be put down to that field. version is a whole element and
// can be blanked to leave it out, while domain and command are the text inside theirs.
struct Activation {
    std::string version = "<Version>5</Version>";
    std::string domain = "KRD";
    std::string command = "Activate";
    std::string policies;  // OneStepLogonPolicy and TollmerePolicy elements
    std::vector<User> users = {User{"S-1-5-21-10-20-30-1001", "<Name>ann</Name><NTDomain>CORP</NTDomain>"}};
    bool user_policy = true;

    // Joins the fields without escaping, so they must already be valid XML text. The policies go
    // in ahead of DomainPolicy. With user_policy false the UserPolicy element is absent; with no
    // users it is present but empty, and the refusal table has a row for both.
    std::u16string xml() const {
        std::string x = "<DA_ActivateDomain>" + version + "<SystemPolicy>" + policies +
                        "<DomainPolicy><Domain><Name>" + domain +
                        "</Name><ActivationState><Command>" + command +
                        "</Command></ActivationState></Domain></DomainPolicy>";
        if (user_policy) {
            x += "<UserPolicy>";
            for (const User& u : users) {
                x += "<User>";
                if (u.sid != "none") x += "<UserID><SID>" + u.sid + "</SID>" + u.extra + "</UserID>";
                x += "<MultiFactorRule>" + u.rule + "</MultiFactorRule><Tokens>";
                for (const Token& t : u.tokens) x += token_xml(t);
                x += "</Tokens></User>";
            }
            x += "</UserPolicy>";
        }
        x += "</SystemPolicy></DA_ActivateDomain>";
        return win32::utf8_to_utf16(x);
    }
};

// A null argument leaves that policy out, which is not the same as "Disable": an absent policy
// also drops out of the mask sent to the manager. In the Tollmere policy the SARMOverride command
// is the one part that varies; the other two commands stay at Enable.
std::string policy(const char* sso, const char* sarm) {
    std::string x;
    if (sso) x += std::string("<OneStepLogonPolicy><Status><Command>") + sso + "</Command></Status></OneStepLogonPolicy>";
    if (sarm)
        x += std::string("<TollmerePolicy><Status><Command>Enable</Command></Status><USBRequired><Status>"
                         "<Command>Enable</Command></Status></USBRequired><SARMOverride><Status><Command>") +
             sarm + "</Command></Status></SARMOverride><Types></Types></TollmerePolicy>";
    return x;
}

// Turns an outcome into a number the tables can compare: the VXLX_error's code, or 0 for a normal
// return. Other exceptions pass through to the test framework.
std::uint32_t code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const VXLX_error& e) {
        return e.code();
    }
    return 0;
}

std::string utf8(const std::u16string& text) { return win32::utf16_to_utf8(text); }

std::vector<std::uint8_t> sid_bytes(const char16_t* text) {
    VXLX_sid sid(text);
    const auto* p = static_cast<const std::uint8_t*>(sid.get_sid());
    // Copies the bytes into the result, because p points into sid, which ends with this function.
    return {p, p + sid.get_sid_length()};
}

// Gives a test a temporary machine with a recovery drive, a valid DOPT value and a recording
// manager in state 0, which is all a default Activation needs to succeed. Tests then spoil one of
// these or look at the recorded calls.
class Activator : public ::testing::Test {
public:
    // Maps drive R: to the folder "medium", matching the recovery drive named in default_options.
    Activator() : machine_("[folders]\nR:\\ = medium\n") {
        // The mapping does not stand in for the folder: a test that removes it makes R: lead
        // nowhere and the recovery file fail.
        fs::create_directories(machine_.path("medium"));
        fake_->activation_state = 0;
        set_options(REG_SZ, default_options);
    }

    // REG_NONE deletes the value instead of writing one. REG_DWORD writes the first 4 bytes of the
    // text, so it needs at least two characters, as in u"ab". Other types store the text with its
    // terminating null: the 12 characters of default_options become 13 * 2 = 26 bytes.
    void set_options(DWORD type, const std::u16string& text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, options_key, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr), ERROR_SUCCESS);
        if (type == REG_NONE) {
            RegDeleteValueW(key, u"DOPT");
        } else {
            const DWORD size = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
            ASSERT_EQ(RegSetValueExW(key, u"DOPT", 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                     type == REG_DWORD ? 4 : size), ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }

    // Returns the error code, and hands the output to the caller only if asked to. The activator
    // is new for each call, so a sequence of calls shares nothing but the manager and the machine.
    std::uint32_t activate(const Activation& a, std::u16string* output = nullptr) {
        std::u16string ignored;
        std::u16string& out = output ? *output : ignored;
        return code_of([&] { VXLX_activator_impl(*fake_).activate_domain(a.xml(), out); });
    }
    std::uint32_t set_user(const std::string& xml) {
        return code_of([&] { VXLX_activator_impl(*fake_).set_user(win32::utf8_to_utf16(xml)); });
    }
    // The report is expected to succeed here; a test of its refusal calls get_all_info directly.
    std::string all_info() {
        std::u16string out;
        EXPECT_EQ(code_of([&] { VXLX_activator_impl(*fake_).get_all_info(out); }), 0u);
        return utf8(out);
    }
    // Puts the user straight into the manager's list, so no add_user is recorded and a test can
    // still claim that the call list is empty. flags become the token flags that a later AddUser
    // may inherit from.
    void add_machine_user(DWORD id, const char16_t* logon, const char16_t* sid, DWORD flags = 0) {
        FakeClientManager::User u{id, logon, sid_bytes(sid), u"", 0x01008004, {}};
        u.token_flags = flags;
        fake_->users.push_back(u);
    }
    fs::path recovery_file() const { return machine_.path("medium/LxDriveEncryptionBackup.dat"); }

    // Replaces the manager alone. Its recorded calls, users and planned failures go with it, but
    // the registry value and the recovery file stay, so a loop that needs those fresh restores
    // them itself.
    void reset() { fake_ = std::make_unique<Manager>(); }

    // Declared before fake_, so the machine is set up first and outlives the manager.
    TempMachine machine_;
    std::unique_ptr<Manager> fake_ = std::make_unique<Manager>();
};

// Each row starts from a request that would succeed and spoils one thing. The flag begun splits
// the rows in two: most are refused before begin_activation, while the last two get past it and
// must be abandoned.
TEST_F(Activator, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(Activator&, Activation&)> setup;
        std::uint32_t code;
        bool begun;      // begin_activation was called (and abandoned)
    };
    // Its first 256 characters alone are a valid SID.
    std::u16string long_sid = u"S-1-5";
    // The prefix is exactly 5 + 11 * 21 + 20 = 256 characters, and the last part brings the text
    // to 300. Code that cut the text at 256 would accept it, so the refusal shows that the length
    // is checked first.
    for (int i = 0; i < 11; ++i) long_sid += u"-" + std::u16string(19, u'0') + u"1";
    long_sid += u"-" + std::u16string(17, u'0') + u"18" + u"-" + std::u16string(43, u'7');
    const Case cases[] = {
        {"Version 4", [](Activator&, Activation& a) { a.version = "<Version>4</Version>"; }, 0xE0800003, false},
        {"Version absent", [](Activator&, Activation& a) { a.version = ""; }, 0xE0800003, false},
        {"already active", [](Activator& t, Activation&) { t.fake_->activation_state = 2; }, 0xE0800029, false},
        {"no users", [](Activator&, Activation& a) { a.users.clear(); }, 0x80070057, false},
        {"no user policy", [](Activator&, Activation& a) { a.user_policy = false; }, 0x80070057, false},
        {"command 7", [](Activator&, Activation& a) { a.command = "7"; }, 0xE0800029, false},
        {"Deactivate when not active", [](Activator&, Activation& a) { a.command = "Deactivate"; }, 0xE0800029, false},
        {"Deactivate when deactivating",
         [](Activator& t, Activation& a) { a.command = "Deactivate"; t.fake_->activation_state = 3; }, 0xE0800029, false},
        {"DOPT missing", [](Activator& t, Activation&) { t.set_options(REG_NONE, u""); }, 0xE0800027, false},
        {"DOPT a number", [](Activator& t, Activation&) { t.set_options(REG_DWORD, u"ab"); }, 0xE0800027, false},
        {"DOPT 2049 bytes", [](Activator& t, Activation&) { t.set_options(REG_SZ, std::u16string(1024, u'A')); }, 0xE0800027, false},
        {"DOPT too short", [](Activator& t, Activation&) { t.set_options(REG_SZ, u"QUJD"); }, 0xE080000E, false},
        {"user without UserID", [](Activator&, Activation& a) { a.users.push_back(User{"none", "", {Token{}}, "OR"}); }, 0xE0800003, false},
        {"empty SID", [](Activator&, Activation& a) { a.users[0].sid = ""; }, 0xE0800004, false},
        {"token Tollmere", [](Activator&, Activation& a) { a.users[0].tokens.push_back(Token{"Tollmere", "Enabled", "a2V5", ""}); }, 0xE0800003, false},
        {"SID text over the limit",
         [&](Activator&, Activation& a) { a.users[0].sid = utf8(long_sid); }, 0xE0800004, false},
        {"smart card only", [](Activator&, Activation& a) { a.users[0].tokens = {Token{"SmartCard", "Enabled", "a2V5", ""}}; }, 0xE0800003, true},
        {"empty SymmetricKey", [](Activator&, Activation& a) { a.users[0].tokens[0].key = ""; }, 0xE0800003, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fake_->activation_state = 0;
        // Written again for each row, because an earlier row may have deleted the value or changed
        // its type.
        set_options(REG_SZ, default_options);
        Activation a;
        // Runs after the defaults are restored; the other way round they would wipe out what the
        // row changes.
        c.setup(*this, a);
        // A marker, so that a refused call that clears the output is caught as well as one that
        // fills it.
        std::u16string output = u"untouched";
        EXPECT_EQ(activate(a, &output), c.code);
        EXPECT_EQ(output, u"untouched");
        EXPECT_EQ(fake_->called("begin_activation"), c.begun);
        // Compared with the same flag as the line above: an activation that was begun is
        // abandoned, and one that was not begun gets no stray abandon.
        EXPECT_EQ(fake_->called("abandon_activation"), c.begun);
        for (const char* call : {"add_user", "deactivate", "reactivate", "finalise_activation"})
            EXPECT_FALSE(fake_->called(call)) << call;
        // Also holds for the two rows that were begun: their tokens are refused before the
        // recovery file is written.
        EXPECT_FALSE(fs::exists(recovery_file()));
    }
}

// The domain name must match exactly: another case or one trailing space makes it somebody else's
// message. That is answered with success and an empty output, and the manager is not asked even
// for its state.
TEST_F(Activator, ForeignDomainIsSuccessWithoutAnything) {
    for (const char* domain : {"krd", "KRD ", "Other"}) {
        SCOPED_TRACE(domain);
        fake_->calls.clear();
        Activation a;
        a.domain = domain;
        std::u16string output;
        EXPECT_EQ(activate(a, &output), 0u);
        EXPECT_TRUE(output.empty());
        EXPECT_TRUE(fake_->calls.empty());
    }
}

TEST_F(Activator, BitlockerRefusesBeforeAnythingIsBegunAndAFailingCheckGoesOn) {
    {
        auto provider = std::make_shared<wmi::ScriptedVolumeEncryption>(
            std::vector<wmi::ScriptedVolume>{{u"V1", 0}, {u"V2", 1}});
        // Registered for the enclosing block alone, so the second half can bring in its own
        // provider.
        wmi::ScopedProvider registered(wmi::volume_encryption_namespace, provider);
        testing::internal::CaptureStdout();
        // V1 with 0 does not block the activation; V2 with 1 does, so one such volume among
        // several is enough.
        EXPECT_EQ(activate(Activation{}), 0xE0800030);
        // Ends the capture and drops the text. It has to come before the next CaptureStdout, as
        // the framework allows one capture at a time.
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(fake_->called("begin_activation"));
    }
    {
        auto provider = std::make_shared<wmi::ScriptedVolumeEncryption>(
            std::vector<wmi::ScriptedVolume>{{u"V1", 2}});
        // Here the check itself breaks down. That is not treated as a finding, and the activation
        // goes through to state 2.
        provider->fail_at(wmi::ScriptStep::exec_query, WBEM_E_ACCESS_DENIED);
        wmi::ScopedProvider registered(wmi::volume_encryption_namespace, provider);
        testing::internal::CaptureStdout();
        EXPECT_EQ(activate(Activation{}), 0u);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(fake_->activation_state, 2u);
    }
}

// Pins the full conversation with the manager for a successful activation: the order of the calls,
// then their arguments, then what is left in the manager, the recovery file, the answer and the
// trace.
TEST_F(Activator, TwoUsersFromNothing) {
    // Created before the activation, so the trace lines it writes are collected for the check at
    // the end.
    RecordingSink sink;
    Activation a;
    a.policies = policy("Enable", "Disable");
    // The opposite of the first user in most respects: no Name or NTDomain, two tokens instead of
    // one, a payload, and the AND rule.
    a.users.push_back(User{"S-1-5-21-10-20-30-1002", "<FullName>Bo Bell</FullName>",
                           {Token{"Password", "Enabled", "a2V5", "cGF5"}, Token{"Fingerprint", "Enabled", "", ""}},
                           "AND"});
    fake_->tpm_policy = true;
    std::u16string output;
    ASSERT_EQ(activate(a, &output), 0u);

    // The order carries the rules: the machine id is stored before users are added, and token
    // properties are set after finalising. The last two calls build the answer.
    const std::vector<std::string> expected_names = {
        "get_activation_state", "set_keyboard_layout_id", "begin_activation", "get_machine_id",
        "store_machine_id", "read_tpm_policy", "add_user", "read_tpm_policy", "add_user",
        "finalise_activation", "set_crypt_letters", "set_user_token_properties",
        "set_user_token_properties", "get_activation_state", "get_user_list"};
    EXPECT_EQ(fake_->call_names(), expected_names);
    // The index is the position in expected_names, so a call added to that list shifts the checks
    // below it. at() throws on a list that is too short.
    auto args = [&](std::size_t i) { return fake_->calls.at(i).arguments; };
    EXPECT_EQ(args(1), "0x407");
    EXPECT_EQ(args(2), "\"Raved Ozodorazad Evazuz\", \"\"");
    EXPECT_EQ(args(3), "0x40");
    EXPECT_EQ(args(4), "0x1c291ca3, 0x0");
    // Name and NTDomain make the logon name CORP\ann. With no FullName the Name serves as display
    // name, and the absent payload arrives as null. The final 0x1 is the TPM policy switched on
    // above.
    EXPECT_EQ(args(6), "\"CORP\\ann\", \"ann\", \"CORP\", S-1-5-21-10-20-30-1001, <9 bytes>, null, 0x1");
    // Without a domain the logon name is empty and "LX" is passed as the domain. The FullName
    // becomes the display name.
    EXPECT_EQ(args(8), "\"\", \"Bo Bell\", \"LX\", S-1-5-21-10-20-30-1002, <3 bytes>, <3 bytes>, 0x1");
    // All 32 mask bits give 32 characters; the first 26 enter the table.
    EXPECT_EQ(args(10), "<130 bytes>, 0x1a");
    // 0x9002 is the password pair 0x1002 plus 0x8000 for single sign-on. The mask 0xf14e also
    // covers 0x0100, so the disabled override is written as a cleared bit.
    EXPECT_EQ(args(11), "0x11, 0x9002, 0xf14e, null, null, 0x0, 0x0, null");
    // 0xd04a adds up from 0x8000 for single sign-on, 0x1002 for the password, 0x4008 for the
    // fingerprint and 0x0040 for the AND rule.
    EXPECT_EQ(args(12), "0x12, 0xd04a, 0xf14e, null, null, 0x0, 0x0, null");
    EXPECT_EQ(fake_->activation_state, 2u);
    EXPECT_EQ(fake_->keyboard_layout_id, 0x407);
    EXPECT_EQ(fake_->stored_mid, fake_->machine_id);

    // The recovery file holds the keys begin_activation made.
    std::ifstream in(recovery_file(), std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(bytes.size(), 636u);
    // The two key blocks start at offsets 20 and 200, and the key bytes begin 32 bytes into each.
    EXPECT_EQ(bytes[20 + 32], fake_->machine_key[0]);
    EXPECT_EQ(bytes[200 + 32], fake_->recovery_key[0]);

    const std::string out = utf8(output);
    EXPECT_NE(out.find("<ActivationState>Activated</ActivationState>"), std::string::npos) << out;
    // The request gave ann no FullName; the report fills that element with the logon name.
    EXPECT_NE(out.find("<SID>S-1-5-21-10-20-30-1001</SID><Name>ann</Name><NTDomain>CORP</NTDomain>"
                       "<FullName>CORP\\ann</FullName>"), std::string::npos) << out;
    // Keys never reach the trace.
    for (const auto& line : sink.lines()) {
        EXPECT_EQ(line.find("a2V5"), std::string::npos) << line;
    }
}

// Shows the difference between a policy that is off and one that is not mentioned. Off is a
// cleared bit inside the mask; not mentioned takes the bit out of the mask.
TEST_F(Activator, PolicyFlagsGiveValueAndMask) {
    struct Case {
        const char* sso;
        const char* sarm;
        const char* properties;
    };
    // The base is 0x1002 for the password under mask 0x704e. The sign-on policy adds 0x8000 to the
    // mask and SARMOverride adds 0x0100, and Enable sets the same bit in the value: 0x1002 +
    // 0x8000 + 0x0100 = 0x9102.
    const Case cases[] = {
        {nullptr, nullptr, "0x11, 0x1002, 0x704e"},
        {"Enable", "Enable", "0x11, 0x9102, 0xf14e"},
        {"Disable", "Disable", "0x11, 0x1002, 0xf14e"},
        {nullptr, "Enable", "0x11, 0x1102, 0x714e"},
    };
    for (const Case& c : cases) {
        reset();
        fake_->activation_state = 0;
        // Takes away the file the previous row's activation left, since reset() does not touch the
        // disk.
        fs::remove(recovery_file());
        Activation a;
        a.policies = policy(c.sso, c.sarm);
        ASSERT_EQ(activate(a), 0u);
        // Keeps the leading arguments, id, value and mask, cut to the length of the expected text.
        // Comparing with a one-element list also proves that there was exactly one such call.
        std::vector<std::string> sent;
        for (const Call& call : fake_->calls) {
            if (call.name == "set_user_token_properties")
                sent.push_back(call.arguments.substr(0, std::string(c.properties).size()));
        }
        EXPECT_EQ(sent, std::vector<std::string>{c.properties});
    }
}

// Makes one manager call fail per row and checks how the activation is taken back. A failed begin
// needs no undo. From then on up to set_crypt_letters, which comes after finalising, the undo is
// abandon_activation. Later failures, even one while the answer is built, are undone by
// deactivate.
TEST_F(Activator, UndoRules) {
    struct Case {
        const char* name;
        const char* failing;
        const char* undo;   // null: none
    };
    const Case cases[] = {
        {"begin fails", "begin_activation", nullptr},
        {"get_machine_id fails", "get_machine_id", "abandon_activation"},
        {"store_machine_id fails", "store_machine_id", "abandon_activation"},
        {"add_user fails (a second user of the same name)", "add_user", "abandon_activation"},
        {"finalise fails", "finalise_activation", "abandon_activation"},
        {"crypt letters fail", "set_crypt_letters", "abandon_activation"},
        {"token policy fails", "set_user_token_properties", "deactivate"},
        {"output fails", "get_user_list", "deactivate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fake_->activation_state = 0;
        // Clears out the recovery file of an earlier row and puts back the empty folder that R:
        // needs.
        fs::remove_all(machine_.path("medium"));
        fs::create_directories(machine_.path("medium"));
        // One code is used in all rows, so getting it back from activate shows that the undo does
        // not replace the original error.
        fake_->fail(c.failing, 0xE0050036);
        std::u16string output = u"untouched";
        EXPECT_EQ(activate(Activation{}, &output), 0xE0050036u);
        EXPECT_EQ(output, u"untouched");
        // A null undo makes the right side false here and in the next line, so that row demands
        // that neither call was made.
        EXPECT_EQ(fake_->called("abandon_activation"), c.undo && std::string(c.undo) == "abandon_activation");
        EXPECT_EQ(fake_->called("deactivate"), c.undo && std::string(c.undo) == "deactivate");
    }
}

TEST_F(Activator, RecoveryFileFailureAbandons) {
    Activation a;
    // The folder behind the drive goes, while DOPT still names R as recovery drive. The options
    // are therefore accepted and the failure comes later, when the file is written.
    fs::remove_all(machine_.path("medium"));  // R: leads nowhere
    EXPECT_EQ(activate(a), VXLX_ERROR_RECOVERY_FILE);
    EXPECT_TRUE(fake_->called("abandon_activation"));
    EXPECT_EQ(fake_->activation_state, 0u);
}

TEST_F(Activator, StatesOfReactivationAndDeactivation) {
    // Activate in state 3 is a reactivation: the users in the request are not added, and the
    // existing keys stay, so no recovery file is written.
    fake_->activation_state = 3;
    std::u16string output;
    ASSERT_EQ(activate(Activation{}, &output), 0u);
    EXPECT_EQ(fake_->call_names(),
              (std::vector<std::string>{"get_activation_state", "reactivate", "get_activation_state",
                                        "get_user_list"}));
    EXPECT_FALSE(fs::exists(recovery_file()));

    for (DWORD state : {1u, 2u}) {
        // A new manager for each state, so the deactivate found below was called in this round.
        reset();
        fake_->activation_state = state;
        Activation a;
        a.command = "Deactivate";
        ASSERT_EQ(activate(a, &output), 0u);
        EXPECT_TRUE(fake_->called("deactivate"));
        EXPECT_NE(utf8(output).find("<ActivationState>"), std::string::npos);
    }
}

// ---- eDA_GET_ALL_INFO ------------------------------------------------------------

TEST_F(Activator, AllInfoPerStateAndLogonName) {
    // The position in the array is the state number, 0 to 3.
    const char* names[] = {"Deactivated", "ActivationInProgress", "Activated", "DeactivationInProgress"};
    for (DWORD state = 0; state < 4; ++state) {
        fake_->activation_state = state;
        const std::string out = all_info();
        EXPECT_NE(out.find(std::string("<ActivationState>") + names[state] + "</ActivationState>"),
                  std::string::npos) << out;
        // For state 2 both sides are the same search, so nothing is asked there; in the other
        // states there must be no UserPolicy element.
        EXPECT_EQ(out.find("<UserPolicy"), state == 2 ? out.find("<UserPolicy") : std::string::npos) << out;
    }
    fake_->activation_state = 2;
    // Four shapes of logon name. The report splits at the backslash: "D\N" gives Name N and
    // NTDomain D, and a name without a backslash gets no NTDomain element. "\N" gets an empty one,
    // and FullName repeats the whole text.
    add_machine_user(1, u"D\\N", u"S-1-5-21-1-2-3-1001");
    add_machine_user(2, u"N", u"S-1-5-21-1-2-3-1002");
    add_machine_user(3, u"", u"S-1-5-21-1-2-3-1003");
    add_machine_user(4, u"\\N", u"S-1-5-21-1-2-3-1004");
    const std::string out = all_info();
    for (const char* user :
         {"<SID>S-1-5-21-1-2-3-1001</SID><Name>N</Name><NTDomain>D</NTDomain><FullName>D\\N</FullName>",
          "<SID>S-1-5-21-1-2-3-1002</SID><Name>N</Name><FullName>N</FullName>",
          "<SID>S-1-5-21-1-2-3-1003</SID><Name></Name><FullName></FullName>",
          "<SID>S-1-5-21-1-2-3-1004</SID><Name>N</Name><NTDomain></NTDomain><FullName>\\N</FullName>"})
        EXPECT_NE(out.find(user), std::string::npos) << user << "\n" << out;

    // One of the numbers outside 0 to 3, which has no name to report, so the call is refused.
    fake_->activation_state = 7;
    std::u16string text;
    EXPECT_EQ(code_of([&] { VXLX_activator_impl(*fake_).get_all_info(text); }), 0xE0800015u);
}

// ---- eDA_SET_USER ------------------------------------------------------------------

std::string set_user_xml(const std::string& command, const std::vector<std::string>& users,
                         const std::string& domains_before = "") {
    // domains_before lands ahead of the KRD domain, which lets a test check that KRD is found when
    // it is not first. The strings in users are the inside of a User element, as user_of makes
    // them.
    std::string x = "<DA_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy>" + domains_before +
                    "<Domain><Name>KRD</Name><ActivationState><Command>" + command +
                    "</Command></ActivationState></Domain></DomainPolicy><UserPolicy>";
    for (const auto& u : users) x += "<User>" + u + "</User>";
    return x + "</UserPolicy></SystemPolicy></DA_SetUserInput>";
}

// tokens follows the UserID element and more goes inside it, so the names belong in the second
// argument.
std::string user_of(const char* sid, const std::string& more = "", const std::string& tokens = "") {
    return std::string("<UserID><SID>") + sid + "</SID>" + more + "</UserID>" + tokens;
}

const std::string password_token =
    "<Tokens><Token><Name>Password</Name><Status>Enabled</Status><SymmetricKey>a2V5</SymmetricKey></Token></Tokens>";

TEST_F(Activator, SetUserRefusals) {
    fake_->activation_state = 2;
    add_machine_user(1, u"D\\a", u"S-1-5-21-1-2-3-1001");
    // Another domain only: nothing at all.
    EXPECT_EQ(set_user("<DA_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>X</Name>"
                       "<ActivationState><Command>AddUser</Command></ActivationState></Domain></DomainPolicy>"
                       "<UserPolicy/></SystemPolicy></DA_SetUserInput>"), 0u);
    // Another domain's message ends before the manager is asked anything, its state included.
    EXPECT_TRUE(fake_->calls.empty());
    EXPECT_EQ(set_user("<DA_SetUserInput><Version>4</Version></DA_SetUserInput>"), 0xE0800003u);
    // A user change is refused until activation is complete, even with a request that would be
    // valid in state 2.
    for (DWORD state : {0u, 1u}) {
        fake_->activation_state = state;
        EXPECT_EQ(set_user(set_user_xml("AddUser", {user_of("S-1-5-21-1-2-3-1009", "", password_token)})),
                  0xE0800007u);
    }
    // Back to the state that accepts changes, so the refusals below come from the documents.
    fake_->activation_state = 2;
    for (const char* command : {"Activate", "Deactivate", "9"})
        EXPECT_EQ(set_user(set_user_xml(command, {user_of("S-1-5-21-1-2-3-1001")})), 0x80070057u) << command;
    EXPECT_EQ(set_user(set_user_xml("AddUser", {"<MultiFactorRule>OR</MultiFactorRule>"})), 0xE0800003u);
    EXPECT_EQ(set_user(set_user_xml("EditUser", {user_of("S-1-5-21-x")})), 0xE0800004u);
    // No reset happens in this test, so these two lines answer for all the requests above.
    EXPECT_FALSE(fake_->called("add_user"));
    EXPECT_FALSE(fake_->called("edit_user"));
}

// A request to add a user carries no policies, so the two policy bits are taken from the first
// user on the machine: 0x8100 joined with 0x1002 gives 0x9102. A cleared bit is inherited too,
// which is why the mask stays 0xf14e. With no user to copy from, the mask shrinks to 0x704e.
TEST_F(Activator, AddUserInheritsTheFirstUsersBits) {
    struct Case {
        DWORD first_flags;
        bool no_users;
        const char* properties;
    };
    const Case cases[] = {
        {0x8100, false, "0x11, 0x9102, 0xf14e"},
        {0x0000, false, "0x11, 0x1002, 0xf14e"},
        {0x0100, false, "0x11, 0x1102, 0xf14e"},
        {0, true, "0x11, 0x1002, 0x704e"},
    };
    for (const Case& c : cases) {
        reset();
        fake_->activation_state = 2;
        if (!c.no_users) add_machine_user(1, u"D\\a", u"S-1-5-21-1-2-3-1001", c.first_flags);
        // "KRD" second in the domain list.
        ASSERT_EQ(set_user(set_user_xml("AddUser", {user_of("S-1-5-21-1-2-3-1009", "<Name>b</Name>", password_token)},
                                        "<Domain><Name>Other</Name><ActivationState><Command>RemoveUser"
                                        "</Command></ActivationState></Domain>")),
                  0u);
        // With a Name but no NTDomain there is no logon name, and the Name ends up as the display
        // name. The user is added at all because the first domain's RemoveUser is passed over.
        EXPECT_EQ(fake_->last_logon_name, u"");
        EXPECT_EQ(fake_->last_display_name, u"b");
        const Call last = fake_->calls.back();
        EXPECT_EQ(last.name, "set_user_token_properties");
        EXPECT_EQ(last.arguments.substr(0, std::string(c.properties).size()), c.properties);
    }
}

TEST_F(Activator, RemoveUser) {
    // Starts each part again with the same two users and an empty call list, as the parts either
    // change the list or claim that it is unchanged.
    auto machine_with_two = [&] {
        reset();
        fake_->activation_state = 2;
        add_machine_user(1, u"D\\a", u"S-1-5-21-1-2-3-1001");
        add_machine_user(2, u"D\\b", u"S-1-5-21-1-2-3-1002");
    };
    // One user named twice on a two-user machine removes that user once.
    machine_with_two();
    ASSERT_EQ(set_user(set_user_xml("RemoveUser", {user_of("S-1-5-21-1-2-3-1001", "<Name>a</Name>"),
                                                   user_of("S-1-5-21-1-2-3-1001")})), 0u);
    EXPECT_FALSE(fake_->called("deactivate"));
    std::vector<Call> removes;
    for (const Call& call : fake_->calls) {
        if (call.name == "remove_user") removes.push_back(call);
    }
    // The id comes first and then the flag for a process user removing itself, which is 0 here.
    EXPECT_EQ(removes, (std::vector<Call>{{"remove_user", "0x1, 0x0"}}));

    // Every user: deactivation, nobody removed one by one.
    machine_with_two();
    ASSERT_EQ(set_user(set_user_xml("RemoveUser", {user_of("S-1-5-21-1-2-3-1002"),
                                                   user_of("S-1-5-21-1-2-3-1001")})), 0u);
    EXPECT_TRUE(fake_->called("deactivate"));
    // When the request covers all the users the machine is deactivated as a whole, whatever order
    // they are named in.
    EXPECT_FALSE(fake_->called("remove_user"));

    // An unknown SID after a known one: nobody removed.
    machine_with_two();
    EXPECT_EQ(set_user(set_user_xml("RemoveUser", {user_of("S-1-5-21-1-2-3-1001"),
                                                   user_of("S-1-5-21-1-2-3-1999")})), 0xE0800003u);
    // The known user comes first in the request, so this proves that the SIDs are looked up before
    // the first removal.
    EXPECT_FALSE(fake_->called("remove_user"));
    EXPECT_EQ(fake_->users.size(), 2u);

    // The process user removing itself says so.
    machine_with_two();
    VXLX_sid self;
    self.set_process_user_sid();
    // The second user takes on the SID of the account that runs the test, so the outcome does not
    // depend on who runs it.
    fake_->users[1].sid = sid_bytes(self.get_string_sid());
    ASSERT_EQ(set_user(set_user_xml("RemoveUser", {user_of(win32::utf16_to_utf8(self.get_string_sid()).c_str())})),
              0u);
    // The second argument is now 1, because the SID being removed is the process's own.
    EXPECT_EQ(fake_->calls.back(), (Call{"remove_user", "0x2, 0x1"}));
}

// Edits one user twice in a request, with names and without. Elements that are absent reach the
// manager as null, which differs from an empty text.
TEST_F(Activator, EditUserWithAndWithoutNames) {
    fake_->activation_state = 2;
    add_machine_user(1, u"D\\a", u"S-1-5-21-1-2-3-1001");
    ASSERT_EQ(set_user(set_user_xml("EditUser",
                                    {user_of("S-1-5-21-1-2-3-1001", "<Name>n</Name><NTDomain>E</NTDomain>"
                                                                    "<FullName>Full N</FullName>"),
                                     user_of("S-1-5-21-1-2-3-1001")})),
              0u);
    // Collected in call order, so the comparison also shows that the users are handled in the
    // order of the document.
    std::vector<Call> edits;
    for (const Call& call : fake_->calls) {
        if (call.name == "edit_user") edits.push_back(call);
    }
    EXPECT_EQ(edits, (std::vector<Call>{
                         {"edit_user", "S-1-5-21-1-2-3-1001, \"n\", \"Full N\", \"E\""},
                         {"edit_user", "S-1-5-21-1-2-3-1001, null, null, null"},
                     }));
}

}  // namespace
