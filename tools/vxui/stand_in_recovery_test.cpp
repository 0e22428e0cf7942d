// vxui's stand-in recovery client, without a screen: its ids come from the
// machine (the machine id of the registry's MachineGuid, 0 without one), its
// one user is the name given or the process's, and its AES cipher meets the
// wizard's contract (challenge and response of one run go round; another
// run's key reads them differently).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "manager/client_manager.h"
#include "recovery/recovery_codes.h"
#include "recovery_responder.h"
#include "stand_in_recovery.h"
#include "support/temp_machine.h"
#include "vxlx/auth_data.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/text.h"

namespace {

using vxui_tool::StandInRecoveryCipher;
using vxui_tool::StandInRecoveryClient;

constexpr char16_t guid[] = u"{01234567-89AB-CDEF-0123-456789ABCDEF}";
constexpr std::uint32_t guid_machine_id = 0x75d2f41b;  // the client manager's id of it

void store_machine_guid() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    ASSERT_EQ(RegSetValueExW(key, u"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(guid),
                             sizeof guid),
              0);
    RegCloseKey(key);
}

std::u16string information(StandInRecoveryClient& client) {
    WCHAR text[1024];
    client.information_text(text, 1024);
    return text;
}

bool contains(const std::u16string& text, std::u16string_view part) {
    return text.find(part) != std::u16string::npos;
}

TEST(VxuiStandInClient, TakesTheMachineIdFromTheMachinesGuidAndKnowsOneUser) {
    TempMachine machine;
    {
        StandInRecoveryClient client(u"alice");
        EXPECT_EQ(client.machine_id(), 0u);
        EXPECT_TRUE(contains(information(client), u"Machine ID 0: the machine holds no MachineGuid."));
    }
    store_machine_guid();
    StandInRecoveryClient client(u"alice");
    EXPECT_EQ(client.machine_id(), guid_machine_id);
    const std::u16string text = information(client);
    EXPECT_TRUE(contains(text, u"Machine ID 0x75D2F41B: from the machine's MachineGuid " +
                                   std::u16string(guid)))
        << win32::utf16_to_utf8(text);
    EXPECT_TRUE(contains(text, u"User alice (given): user ID 1.")) << win32::utf16_to_utf8(text);
    EXPECT_EQ(client.database_id(), 0u);
    EXPECT_EQ(client.key_size(0, guid_machine_id), 256u);
    WCHAR name[80] = {}, value[128] = {};
    EXPECT_EQ(client.user_attribute(1, 0, name, 80, value, 128), 0);
    EXPECT_EQ(client.user_id(u"ALICE"), 1u);
    EXPECT_EQ(client.user_id(u"bob"), 0u);
    EXPECT_EQ(client.user_id(u""), 0u);

    // Without a name: the process's user on the machine.
    WCHAR own[257] = {};
    DWORD size = 257;
    ASSERT_TRUE(GetUserNameW(own, &size));
    StandInRecoveryClient own_client;
    EXPECT_EQ(own_client.user(), std::u16string(own));
    EXPECT_EQ(own_client.user_id(own), 1u);
    // A buffer shorter than the text gets it cut and terminated.
    WCHAR cut[8];
    own_client.information_text(cut, 8);
    EXPECT_EQ(std::u16string(cut), information(own_client).substr(0, 7));
}

TEST(VxuiStandInCipher, ChallengeAndResponseOfOneRunGoRoundUnderItsOwnKeyOnly) {
    StandInRecoveryCipher cipher, other_run;
    // In place, the length kept, undone by mode 0; another key record or
    // another run's key gives other bytes.
    VXLX_auth_data table, changed;
    std::array<std::uint8_t, 128> record{};
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7);
    table.set_data(record.data(), 128);
    record[0] ^= 1;
    changed.set_data(record.data(), 128);
    for (const std::uint32_t length : {0u, 1u, 10u, 16u, 17u, 300u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> data(length);
        for (std::uint32_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i);
        std::vector<std::uint8_t> sealed = data, by_other = data, by_changed = data;
        cipher.crypt(1, 0, table, sealed.data(), length);
        other_run.crypt(1, 0, table, by_other.data(), length);
        cipher.crypt(1, 0, changed, by_changed.data(), length);
        if (length >= 10) {
            EXPECT_NE(sealed, data);
            EXPECT_NE(sealed, by_other);
            EXPECT_NE(sealed, by_changed);
        }
        cipher.crypt(0, 0, table, sealed.data(), length);
        EXPECT_EQ(sealed, data);
    }

    // The wizard's codes: the administrator's side holding this run's key
    // answers the challenge; under another run's key the response decodes to
    // other key material.
    const std::vector<std::uint8_t> key(32, 0x5A);
    VXUI_recovery_challenge challenge{};
    std::array<char16_t, VXUI_CHALLENGE_TEXT_CHARS> text{};
    make_challenge_code(cipher, 0, 256, 0x1234, challenge, text);
    RecoveryResponder administrator(cipher);
    const VXUI_recovery_challenge read = administrator.read_challenge(text.data());
    EXPECT_EQ(read.id, 0x1234u);
    const std::u16string response = RecoveryResponder::join(administrator.respond(read, 2, key));
    for (auto* run : {&cipher, &other_run}) {
        VXLX_auth_data receiver;
        std::uint32_t extra = 0;
        const std::uint8_t type = decode_response(*run, response, challenge, receiver, extra);
        const std::uint8_t* data = receiver.get_data();
        const std::vector<std::uint8_t> got(data, data + receiver.get_length());
        if (run == &cipher) {
            EXPECT_EQ(type, 2);
            EXPECT_EQ(got, key);
        } else {
            EXPECT_NE(got, key);
        }
    }
}

}  // namespace
