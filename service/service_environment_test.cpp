// The service's environment over a temporary installation standing in for
// the executable's folder: the slots it answers differently, its log, its
// error texts, crypts from many threads, and module verification.

#include "service_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "env/environment_test_installation.h"
#include "support/call_outcome.h"
#include "vxlx/token_manager.h"
#include "support/file_bytes.h"
#include "util/trace_scope.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/token.h"
#include "win32/errors.h"

namespace {

// Trace defaults to 0, so tests that read the log have to pass this text to Service.
constexpr char trace_on[] = "[Debug]\r\nTrace=1\r\n";
constexpr DWORD fake_algorithm = 0x12;
constexpr char saved[] = "Unauthorised access is not permitted";  // 36 characters

// Writes the settings before making the environment, whose constructor reads the trace switch
// once. `installation` is declared first, so the folder is still there when the environment is
// destroyed.
struct Service {
    explicit Service(std::string_view settings = {}) {
        // Without settings no file is written at all, which tests the defaults rather than an
        // empty file.
        if (!settings.empty()) installation.install.write_file("LXIHCRYPT.INI", settings);
        environment = make_service_environment(installation.module);
    }
    std::string log() const { return installation.read("LxIhCrypt.log"); }
    bool has_log() const { return std::filesystem::exists(installation.path("LxIhCrypt.log")); }

    EnvironmentInstallation installation;
    std::unique_ptr<VXLX_service_environment> environment;
};

std::u16string error_text(VXLX_service_environment& environment, DWORD code) {
    WCHAR text[512] = {};
    environment.get_error_description(code, text, 512);
    return text;
}

// Supplies the expected text from the same system call, so the tests hold no system wording of
// their own.
std::u16string system_text(DWORD code) {
    WCHAR text[512] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, 512, nullptr);
    return text;
}

}  // namespace

// Buffers are prefilled with a marker, so a slot that writes to them shows up even when its return
// value is right.
TEST(ServiceEnvironmentSlots, HeadlessAnswers) {
    Service service;
    VXLX_service_environment& env = *service.environment;
    // Calling through the base reference checks what library code gets when it knows only the host
    // interface.
    VXTOK_host& host = env;

    WCHAR first[64], second[64];
    std::fill(std::begin(first), std::end(first), u'#');
    std::fill(std::begin(second), std::end(second), u'#');
    INT polled = 7;
    EXPECT_EQ(host.password_prompt(u"m", first, 0), VXLX_PROMPT_CANCEL);
    EXPECT_EQ(host.username_password_prompt(u"m", first, second, 0), VXLX_PROMPT_CANCEL);
    EXPECT_EQ(host.username_prompt(u"m", first, 0), VXLX_PROMPT_CANCEL);
    EXPECT_EQ(host.new_password_prompt(u"m", first, 0), VXLX_PROMPT_CANCEL);
    EXPECT_EQ(host.token_insert_prompt(u"t", u"r", 0, &polled), VXLX_PROMPT_CANCEL);
    EXPECT_TRUE(std::all_of(std::begin(first), std::end(first), [](WCHAR c) { return c == u'#'; }));
    EXPECT_TRUE(std::all_of(std::begin(second), std::end(second), [](WCHAR c) { return c == u'#'; }));
    EXPECT_EQ(polled, 7);

    EXPECT_EQ(host.wait_for_logon_timeout(5), 0);
    EXPECT_EQ(host.get_reader(0, 0), nullptr);
    EXPECT_EQ(host.get_flags(), VXLX_HOST_UI);
    // Starts non-empty, so the check below shows that the call itself ended the text.
    WCHAR token_text[8] = {u'x', u'y'};
    host.get_token_text(1, token_text);
    EXPECT_EQ(token_text[0], u'\0');
    BYTE entropy[16];
    std::memset(entropy, 0x33, sizeof entropy);
    EXPECT_EQ(host.add_external_entropy(entropy, sizeof entropy), 0u);
    EXPECT_TRUE(std::all_of(std::begin(entropy), std::end(entropy), [](BYTE b) { return b == 0x33; }));

    // None of these is one of the two requests passed on to the base, so each must return 0 and
    // leave both buffers as they were.
    for (const DWORD request : {DWORD{VXLX_CONTROL_GET_FOLDER}, DWORD{VXLX_CONTROL_GET_VERIFICATION}, DWORD{99}}) {
        SCOPED_TRACE(request);
        BYTE buffer[sizeof(VXLX_verify_request)];
        std::memset(buffer, 0x5A, sizeof buffer);
        DWORD out = 0x5A5A5A5A, out_size = sizeof out;
        const DWORD size = request == VXLX_CONTROL_GET_FOLDER ? sizeof(VXLX_folder_request) : 4;
        EXPECT_EQ(env.control(request, buffer, size, &out, &out_size), 0u);
        EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](BYTE b) { return b == 0x5A; }));
        EXPECT_EQ(out, 0x5A5A5A5Au);
    }
}

TEST(ServiceEnvironmentSlots, SavedTextIsAlwaysTerminated) {
    Service service;
    struct Case {
        DWORD size;
        std::string expected;
    };
    // The size counts the terminator: 36 leaves room for 35 of the 36 characters, 37 takes the
    // whole text and 1 takes only the terminator.
    const Case cases[] = {
        {1, ""}, {36, std::string(saved, 35)}, {37, saved}, {100, saved}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The one extra element is a guard that reveals a write past the stated size.
        std::vector<WCHAR> out(c.size + 1, u'#');
        service.environment->get_saved_text(out.data(), c.size);
        EXPECT_EQ(std::u16string(out.data()), std::u16string(c.expected.begin(), c.expected.end()));
        EXPECT_EQ(out[c.size], u'#');  // nothing past the given size
    }
    // With size 0 not even a terminator may be written.
    WCHAR untouched = u'#';
    service.environment->get_saved_text(&untouched, 0);
    EXPECT_EQ(untouched, u'#');
}

TEST(ServiceEnvironmentTrace, OffWithoutSettingsFile) {
    Service service;
    service.environment->trace(0, "line %d\n", 1);
    service.environment->trace_w(0, u"line %d\n", 2);
    VXLX_trace_scope scope("Quiet");
    // The log must not even be created, which is why its existence is checked and not its content.
    EXPECT_FALSE(service.has_log());
}

TEST(ServiceEnvironmentTrace, LinesReachTheOwnerOnlyLogWholeAndCut) {
    const mode_t mask = ::umask(0);  // the mode must not depend on the umask
    Service service(trace_on);
    service.environment->trace_w(0, u"caf\u00e9 %s|", u"wide");
    service.environment->trace(0, "%s|", "narrow");
    // The accented letter becomes the single byte 0xE9, so the two lines take 10 + 7 = 17 bytes,
    // with no line break or prefix added.
    EXPECT_EQ(service.log(), "caf\xe9 wide|narrow|");

    service.environment->trace(0, "%s", std::string(3000, 'a').c_str());
    // Of the 3000 characters 2047 are kept, one less than the 2048-character buffer, for the
    // terminator.
    EXPECT_EQ(service.log().size(), 17u + 2047u);
    { VXLX_trace_scope scope("LibraryScope"); }
    EXPECT_NE(service.log().find("LibraryScope"), std::string::npos);
    ::umask(mask);

    struct stat st {};
    ASSERT_EQ(::stat(service.installation.path("LxIhCrypt.log").c_str(), &st), 0);
    // The mask removes the file type bits. With the umask at 0, the mode 0600 can only come from
    // how the log is created.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServiceEnvironmentTrace, AnotherSinkIsPutBackWhenTheServiceEnds) {
    EnvironmentInstallation installation;
    installation.install.write_file("LXIHCRYPT.INI", trace_on);
    // reset() destroys the environment at once, so the scope that follows runs with the earlier
    // sink back in place and must leave no line in this log.
    make_service_environment(installation.module).reset();
    { VXLX_trace_scope scope("AfterTheService"); }
    EXPECT_EQ(installation.read("LxIhCrypt.log"), "");
}

TEST(ServiceEnvironmentErrors, IniThenSystemTextNeverXml) {
    Service service(trace_on);
    service.installation.install.write_file(
        "VXERRORS.INI", "[e0050006]\r\nDescription=Vault not mounted\r\n[00000005]\r\nOther=x\r\n");
    // Has entries for two of the codes looked up below, so any use of this file would show as
    // "xml".
    service.installation.install.write_file(
        "VXERRORS.XML",
        "<VaultrixErrors><Error code=\"e0050006\"><Description>xml</Description></Error>"
        "<Error code=\"00000002\"><Description>xml</Description></Error></VaultrixErrors>");
    VXLX_service_environment& env = *service.environment;
    EXPECT_EQ(error_text(env, 0xE0050006), u"Vault not mounted");
    EXPECT_EQ(error_text(env, 5), system_text(5));  // a section without Description
    EXPECT_EQ(error_text(env, 2), system_text(2));
    // Neither the INI file nor the system knows this code, which leaves an empty text.
    EXPECT_EQ(error_text(env, 0xE0FFFFFF), u"");

    WCHAR cut[6];
    std::fill(std::begin(cut), std::end(cut), u'#');
    // Size 5 gives four characters and the terminator; the narrow call below gets seven out of 8
    // in the same way.
    env.get_error_description(0xE0050006, cut, 5);
    EXPECT_EQ(std::u16string(cut), u"Vaul");
    char narrow[8] = {};
    env.get_error_description_a(0xE0050006, narrow, sizeof narrow);
    EXPECT_STREQ(narrow, "Vault n");

    // A library boundary takes its text from the same lookup.
    VXLX_run_boundary([] { VXLX_throw(0xE0050006); });
    // The boundary's line reaches the log through the trace sink, so this needs the trace setting
    // passed above.
    EXPECT_NE(service.log().find("Error [e0050006]: Vault not mounted"), std::string::npos);
}

// Every thread crypts with its own key on the one slot of the id; a key
// switched by another thread in the middle of a sequence would show as a
// result that differs from the single-threaded one.
TEST(ServiceEnvironmentAlgorithms, OneShotCryptsFromManyThreadsKeepTheirKeys) {
    Service service;
    service.installation.install.add("VxAlgs/VXALG12.DLL");
    VXLX_service_environment& env = *service.environment;
    constexpr int threads = 8, rounds = 200;
    std::array<std::array<BYTE, 64>, threads> reference{};
    // Thread 0 gets bytes of 0x40 and thread 7 bytes of 0x47, so no two threads share a key.
    auto key_of = [](int t) {
        VXLX_auth_data key;
        std::array<BYTE, 32> bytes{};
        bytes.fill(static_cast<BYTE>(0x40 + t));
        key.set_data(bytes.data(), bytes.size());
        return key;
    };
    for (int t = 0; t < threads; ++t) {
        VXLX_auth_data key = key_of(t);
        // The references are computed before any thread starts, so they cannot suffer from the
        // mixing the test looks for.
        reference[t].fill(0x11);
        env.crypt_with_key(fake_algorithm, 0, 7, &key, reference[t].data(), 64);
    }
    // Each thread writes only its own element, so the counters need no lock.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is copied because the loop changes it while the threads run. The rest is taken by
        // reference and outlives them through the joins below.
        workers.emplace_back([&, t] {
            VXLX_auth_data key = key_of(t);
            for (int r = 0; r < rounds; ++r) {
                // The crypt works in place, so each round needs a fresh plaintext.
                std::array<BYTE, 64> buffer{};
                buffer.fill(0x11);
                env.crypt_with_key(fake_algorithm, 0, 7, &key, buffer.data(), 64);
                if (buffer != reference[t]) ++mismatches[t];
            }
        });
    }
    // All threads must be done before the counters are read.
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

TEST(ServiceEnvironmentAlgorithms, IdsAbove255HaveNoSlot) {
    Service service;
    VXLX_auth_data key;
    BYTE buffer[16] = {};
    // 256 is the first id that no longer fits in a byte. The call must throw rather than wrap
    // round to slot 0.
    EXPECT_EQ(thrown([&] { service.environment->crypt_with_key(256, 0, 0, &key, buffer, sizeof buffer); }),
              VXLX_ERROR_NO_ALGORITHM);
}

// Verification is on from the start: a module must carry a good signature,
// and under root its folder must not be writable by others.
TEST(ServiceEnvironmentModules, TokenModulesAreVerified) {
    struct Case {
        const char* name;
        bool tamper;
        mode_t folder_mode;
        bool loads;
    };
    // The tampered row breaks only the signature and the last row only the folder's mode. That
    // last one is refused under root and loads for other users, so its result depends on who runs
    // the test.
    const Case cases[] = {
        {"signed", false, 0755, true},
        {"tampered", true, 0755, false},
        {"in a group-writable folder", false, 0775, ::geteuid() != 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        service.installation.install.add("VxTokens/VxTokenLx.DLL");
        // The change is made after installing and before loading, so the manager meets a file that
        // no longer matches its signature.
        if (c.tamper) flip_middle_byte(service.installation.path("VxTokens/VxTokenLx.DLL"));
        ::chmod(service.installation.path("VxTokens").c_str(), c.folder_mode);
        // Declared after `service`, so the manager is destroyed before the environment it was
        // given.
        VXLX_token_manager manager(service.environment.get());
        manager.load_token_modules();
        // The type of module 0 serves as the sign of loading: it must be multi-factor exactly when
        // the row expects a load.
        EXPECT_EQ(manager.get_token_module_type(0) == VXTOK_TYPE_MULTI_FACTOR, c.loads);
    }
}
