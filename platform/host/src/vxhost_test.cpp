// vxhost against the test server: registration in each view, the listing,
// calls in process by the stored path and through the class registry, exit
// codes, refusals that call nothing, documents in and out, redaction.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "com/guid_text.h"
#include "com/registrar.h"
#include "host/domain_interfaces.h"
#include "support/com_plugin/com_test_plugin.h"
#include "support/temp_machine.h"
#include "win32/registry.h"

namespace {

// Runs the built vxhost program as a child process and checks its exit code, its printed text and
// the files it writes. Each test gets a fresh temporary machine with the test plug-in installed,
// and within a test registry state carries over from one run to the next, so the order of steps
// counts. One test lets the plug-in register itself; the other two write the registration directly
// and look at calls, refusals and documents. The single quotes in this path keep the shell from
// splitting it at the space or touching its backslashes.
const std::string plugin = "'C:\\Program Files\\Vx\\VxTest\\VXTESTCOM.DLL'";

// An exit code of -1 means that the program could not be started or did not exit normally, so it
// cannot be mistaken for one of vxhost's own codes.
struct HostRun {
    int exit_code = -1;
    std::string output;  // standard output and error
};

// Arguments are test-written, quoted by the caller where they need it.
HostRun vxhost(const std::string& arguments) {
    HostRun run;
    // Merges standard error into the pipe, because usage texts and refusals are printed there and
    // the tests look for them.
    const std::string command = std::string(VXHOST_PATH) + " " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    // Reads to the end before pclose, so a child with much to print is not stuck on a full pipe.
    // Appending by count keeps zero bytes.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A file that does not exist reads as an empty string, which the check for an untouched log relies
// on.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool has(const HostRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

class Vxhost : public ::testing::Test {
protected:
    Vxhost() : machine_("[folders]\nC:\\Program Files\\Vx = install\n") {
        install_test_plugin(machine_, VXCOM_TEST_PLUGIN_PATH);
    }
    // The environment belongs to the whole test process, so the variable would otherwise carry
    // over into the next test.
    ~Vxhost() override { ::unsetenv(vxtest_plugin_log_variable); }

    std::string log() const { return read_file(machine_.path("plugin.log")); }

    // What the server's DllRegisterServer writes that vxhost reads, written
    // by the test in the 32-bit view, so the calls are tested apart from
    // the server's own registration.
    static void register_in_32_bit_view() {
        // Matches what vxhost reads back: a subkey named by the class identifier, whose default
        // value is the module's path.
        const com::Replacement replacements[] = {
            {u"KRD", host::authentication_domains_key},
            {u"CLSID", com::guid_text(CLSID_VxTestActivator)},
            {u"PATH", u"C:\\Program Files\\Vx\\VxTest\\VXTESTCOM.DLL"}};
        win32::set_default_registry_view(win32::RegistryView::wow32);
        ASSERT_EQ(com::run_registry_script(u"HKLM { '%KRD%' { '%CLSID%' = s '%PATH%' } }", replacements, true),
                  S_OK);
        // Puts this process back to the native view. The vxhost runs are separate processes and
        // choose their own view.
        win32::set_default_registry_view(win32::RegistryView::native);
    }
    // Writes the bytes unchanged, so a test controls marks and malformed sequences exactly, and
    // returns the path for use on a command line.
    std::string file(const std::string& name, const std::string& bytes) const {
        std::ofstream(machine_.path(name), std::ios::binary) << bytes;
        return machine_.path(name).string();
    }

    TempMachine machine_;
};

// Follows one plug-in through both views: registered in the 32-bit view, then also in the native
// one, then removed from the first. Each step relies on what the earlier runs left in the
// registry.
TEST_F(Vxhost, RegistersListsAndCallsInEachReach) {
#ifndef VX_SHARED_PLATFORM
    GTEST_SKIP() << "a module registers itself through its host's platform only when that is shared";
#endif
    HostRun run = vxhost("regsvr --inproc " + plugin);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "DllRegisterServer 0x00000000 S_OK"));
    run = vxhost("list");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(has(run, "32-bit {7C3A1E20-5B6D-4F11-9A2B-3C4D5E6F7081} C:\\Program Files\\Vx\\VxTest\\VXTESTCOM.DLL\n"))
        << run.output;
    // Shows that the first registration stayed in its own view: this line appears only when the
    // native KRD key cannot be opened at all.
    EXPECT_TRUE(has(run, "native no KRD key\n")) << run.output;

    run = vxhost("get activator eDA_GET_ALL_INFO --inproc");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "HRESULT 0x00000000 S_OK\n"));
    EXPECT_TRUE(has(run, "<ActivationState>Activated</ActivationState>"));
    EXPECT_TRUE(has(run, "<SymmetricKey>[redacted]</SymmetricKey>"));
    // This is the start of the key text that --reveal shows below, so a partly masked key would be
    // noticed too.
    EXPECT_FALSE(has(run, "c2VjcmV0")) << run.output;
    // The handler left the result alone, which is what makes the exit code 0 instead of 2.
    EXPECT_FALSE(has(run, "plResult"));
    // Asks for the same command by number: 3 is the position of eDA_GET_ALL_INFO among the command
    // names.
    EXPECT_TRUE(has(vxhost("get activator 3 --inproc --reveal"), "<SymmetricKey>c2VjcmV0LWtleQ==</SymmetricKey>"));

    // The native view knows nothing yet; then the class registry serves it.
    EXPECT_EQ(vxhost("get activator eDA_GET_ALL_INFO --proxy").exit_code, 1);
    // From here both views hold the class, so the later removal can be shown to affect just one of
    // them.
    EXPECT_EQ(vxhost("regsvr --proxy " + plugin).exit_code, 0);
    run = vxhost("get activator eDA_GET_ALL_INFO --proxy");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "<Name>KRD</Name>"));

    run = vxhost("regsvr -u --inproc " + plugin);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "DllUnregisterServer 0x00000000 S_OK"));
    run = vxhost("list");
    // Looks for the label together with the identifier, since the same class is still listed under
    // the native view.
    EXPECT_FALSE(has(run, "32-bit {7C3A1E20")) << run.output;
    EXPECT_TRUE(has(run, "native {7C3A1E20")) << run.output;
}

TEST_F(Vxhost, ExitCodesAndRefusalsThatCallNothing) {
    register_in_32_bit_view();
    // E9 opens a three-byte UTF-8 sequence, but the next byte is an ordinary character, so
    // decoding and encoding again does not give the same bytes.
    const std::string not_utf8 = file("latin1.xml", "<a>\xE9</a>");
    struct Case { const char* name; std::string arguments; int exit_code; const char* shown; };
    // Both calls reach the plug-in. The first exits with 2, so its HRESULT is a success and only
    // plResult reports the trouble; the second has the HRESULT's top bit set and exits with 3.
    const Case called[] = {
        {"host result", "set activator eDA_SET_USER --inproc --empty", 2, "plResult 0x86510081\n"},
        {"failed HRESULT", "get activator eDA_SET_USER --inproc", 3, "HRESULT 0x80FF0101\n"},
    };
    for (const Case& c : called) {
        SCOPED_TRACE(c.name);
        const HostRun run = vxhost(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        EXPECT_TRUE(has(run, c.shown)) << run.output;
    }
    EXPECT_TRUE(has(vxhost("set activator eDA_SET_USER --inproc --empty"),
                    "pbstrError \"KRD error code: e0000001 :: Not enough memory\"\n"));

    // The calls above may have written to the log; removing it means that anything found at the
    // end comes from the refused runs.
    std::filesystem::remove(machine_.path("plugin.log"));
    // Each case trips a different check, in the argument parsing, the reading or decoding of the
    // file, or the choice of verb. All of them come before COM is started.
    const Case refused[] = {
        {"unknown object", "get keyring eDA_GET_ALL_INFO --inproc", 1, "usage"},
        {"unknown command", "get activator eDA_NOTHING --inproc", 1, "usage"},
        {"authentication has no Set", "set authentication eGET_AUTH_BOOT_STATUS --inproc", 1, "usage"},
        {"no reach", "get activator eDA_GET_ALL_INFO", 1, "usage"},
        {"unreadable input", "set activator eDA_ACTIVATE_DOMAIN --inproc --in /nonexistent/in.xml", 1,
         "cannot read"},
        {"input neither UTF-8 nor UTF-16", "set activator eDA_ACTIVATE_DOMAIN --inproc --in " + not_utf8, 1,
         "neither UTF-8 nor UTF-16"},
        {"unknown verb", "call activator eDA_GET_ALL_INFO --inproc", 1, "usage"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const HostRun run = vxhost(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        EXPECT_TRUE(has(run, c.shown)) << run.output;
    }
    EXPECT_EQ(log(), "");  // the server was never loaded
}

TEST_F(Vxhost, DocumentsInEitherEncodingOutAsPrivateUtf8) {
    register_in_32_bit_view();
    // The accented letters make a wrong conversion visible: U+00C9 has to come out as C3 89 and
    // U+00E9 as C3 A9.
    const std::u16string document = u"<DA_ActivateDomain><Payload>secret</Payload><Name>\u00C9t\u00E9</Name></DA_ActivateDomain>";
    std::string utf16 = "\xFF\xFE";
    // Low byte first, as the FF FE mark promises: U+00C9 becomes C9 00. The braces append two
    // characters by count, so zero bytes are kept.
    for (char16_t c : document) utf16 += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    const std::string redacted = "<DA_ActivateDomain><Payload>[redacted]</Payload><Name>\xC3\x89t\xC3\xA9</Name></DA_ActivateDomain>";
    const std::string revealed = "<DA_ActivateDomain><Payload>secret</Payload><Name>\xC3\x89t\xC3\xA9</Name></DA_ActivateDomain>";
    struct Case { const char* name; std::string input; const char* flags; std::string expected; };
    // The expected output is the input document itself, masked unless --reveal is given. It
    // carries no byte-order mark, even where the input had one.
    const Case cases[] = {
        {"UTF-16 with its mark", file("in16.xml", utf16), "", redacted},
        {"UTF-8 with its mark", file("in8.xml", "\xEF\xBB\xBF" + revealed), "--reveal", revealed},
        {"UTF-8", file("in8plain.xml", revealed), "", redacted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path out = machine_.path("out.xml");
        // Without this, a run that wrote nothing could pass on the file left by the case before
        // it.
        std::filesystem::remove(out);
        const HostRun run = vxhost("set activator eDA_ACTIVATE_DOMAIN --inproc --in " + c.input + " --out " +
                               out.string() + " " + c.flags);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_FALSE(has(run, "Payload"));  // the document went to the file only
        EXPECT_EQ(read_file(out), c.expected);
        // Exactly owner read and write, mode 0600, with nothing for group or others.
        EXPECT_EQ(std::filesystem::status(out).permissions(), std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);
    }
}

}  // namespace
