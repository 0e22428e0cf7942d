// The TPM policy file on a real folder: what reads as "on", the exact bytes
// written (the pre-boot side parses them), and write failures as Win32 codes.

#include "manager/client_manager_users_tpm_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/call_outcome.h"
#include "support/temp_machine.h"
#include "win32/errors.h"

namespace {

// UTF-16LE with a byte-order mark, as the system's files are written.
void write_utf16(const std::filesystem::path& file, std::u16string_view text) {
    // A new TempMachine has no LxPolicy folder, and opening the stream would not create one.
    std::filesystem::create_directories(file.parent_path());
    // Binary mode keeps line ends and zero bytes exactly as given.
    std::ofstream out(file, std::ios::binary);
    out.write("\xFF\xFE", 2);
    for (char16_t unit : text) {
        // Low byte first: 'E' (0x45) becomes 45 00.
        const char bytes[2] = {char(unit & 0xFF), char(unit >> 8)};
        out.write(bytes, 2);
    }
}

std::vector<char> file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives an empty vector, which never equals the expected bytes.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<char> utf16_bytes_with_bom(std::string_view ascii) {
    std::vector<char> bytes{'\xFF', '\xFE'};
    for (char c : ascii) {
        bytes.push_back(c);
        // The zero is the high byte of the UTF-16 unit, which is right for ASCII input only.
        bytes.push_back(0);
    }
    return bytes;
}

// The whole file as written for `state`.
std::vector<char> policy_file_bytes(std::string_view state) {
    return utf16_bytes_with_bom("<?xml version=\"1.0\"?>\r\n"
                                "  <TpmPolicy>\r\n"
                                "    <ActivationState>" +
                                std::string(state) +
                                "</ActivationState>\r\n"
                                "  </TpmPolicy>\r\n");
}

}  // namespace

TEST(ClientManagerTpmPolicyFile, ReadsOnOnlyForAnActivationStateOfEnabled) {
    struct Case {
        const char* name;
        const char16_t* content;  // null: no file
        bool enabled;
    };
    // The word Enabled alone is not enough: under Other, or in an ActivationState outside
    // TpmPolicy, it reads as off. The malformed row shows that a load error becomes false instead
    // of reaching the caller.
    const Case cases[] = {
        {"missing file", nullptr, false},
        {"no ActivationState", u"<TpmPolicy><Other>Enabled</Other></TpmPolicy>", false},
        {"enabled in mixed case",
         u"<?xml version=\"1.0\"?><TpmPolicy><ActivationState>eNaBlEd</ActivationState></TpmPolicy>",
         true},
        {"disabled", u"<TpmPolicy><ActivationState>Disabled</ActivationState></TpmPolicy>", false},
        {"malformed", u"<TpmPolicy><ActivationState>Enabled</TpmPolicy>", false},
        {"state at the top level", u"<ActivationState>Enabled</ActivationState>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so no row can read the file of the one before.
        TempMachine machine;
        // Without content the LxPolicy folder is missing too, not just the file.
        if (c.content) write_utf16(machine.path("LxPolicy/TpmPolicy.xml"), c.content);
        EXPECT_EQ(read_tpm_policy_file(machine.wide().c_str()), c.enabled);
    }
}

TEST(ClientManagerTpmPolicyFile, WritesFourIndentedLinesAfterTheByteOrderMark) {
    TempMachine machine;
    // LxPolicy does not exist yet, so this first write also has to create it.
    write_tpm_policy_file(machine.wide().c_str(), true);
    EXPECT_EQ(file_bytes(machine.path("LxPolicy/TpmPolicy.xml")), policy_file_bytes("Enabled"));
    EXPECT_TRUE(read_tpm_policy_file(machine.wide().c_str()));

    // The folder exists now; writing again replaces the file.
    write_tpm_policy_file(machine.wide().c_str(), false);
    // Comparing all bytes would also reveal text appended to the first version.
    EXPECT_EQ(file_bytes(machine.path("LxPolicy/TpmPolicy.xml")), policy_file_bytes("Disabled"));
    EXPECT_FALSE(read_tpm_policy_file(machine.wide().c_str()));
}

TEST(ClientManagerTpmPolicyFile, AFolderThatCannotBeWrittenThrowsItsWin32Code) {
    TempMachine machine;
    // Several levels are missing, and the writer creates LxPolicy only, never its parents.
    const std::u16string missing_base = machine.wide("no/such/folder");
    EXPECT_EQ(thrown([&] { write_tpm_policy_file(missing_base.c_str(), true); }),
              DWORD(ERROR_PATH_NOT_FOUND));

    // A folder where the file should be: the create is refused, nothing else changes.
    std::filesystem::create_directories(machine.path("LxPolicy/TpmPolicy.xml"));
    // LxPolicy exists and is accepted, so the failure comes from writing the file itself.
    const DWORD code = thrown([&] { write_tpm_policy_file(machine.wide().c_str(), true); });
    EXPECT_NE(code, 0u);
    // The exact code is left open. The range tells a Win32 code from the library's own codes, such
    // as 0xE080000D, which lie far above 0x10000.
    EXPECT_LT(code, 0x10000u) << "a Win32 error code";
    // The refused write must not have removed or replaced the folder that stands in its way.
    EXPECT_TRUE(std::filesystem::is_directory(machine.path("LxPolicy/TpmPolicy.xml")));
}
