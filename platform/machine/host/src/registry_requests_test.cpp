// The registry reads the kernel host serves: the keys' rules per caller and
// the refusal of malformed requests, run in process on a machine's store.

#include "machine/registry_requests.h"

#include <gtest/gtest.h>

#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/registry_store.h"

namespace machine {
namespace {

// Calls execute_registry_call directly on payloads from encode_registry_request, so no connection
// or client route takes part. One temporary machine and its store serve three stages in turn: a
// table of callers and paths, malformed requests, and an answer too large for its room, which
// needs the key created at the start. Hive names come from the same principal_of that the access
// rule uses, so the two agree on a user's SID.
std::u16string sid_of(std::uint32_t uid) { return win32::principal_of(win32::Identity{uid, uid, {}, 0}).user.text(); }

TEST(RegistryRequests, access_ACallerReadsTheMachineAndItsOwnHiveOnly) {
    TempMachine m("[identity]\nAdminGroup = 27\n");
    DWORD error = ERROR_SUCCESS;
    const auto store = win32::machine_registry(error);
    ASSERT_NE(store, nullptr);
    bool created = false;
    const std::u16string mine = u"USER\\" + sid_of(1001), theirs = u"USER\\" + sid_of(1002);
    // Created straight in the store, past the access rule. The other user's hive has to exist, so
    // that its refusal below cannot be put down to a missing key.
    for (const std::u16string& key : {std::u16string(u"MACHINE\\Software\\Vx"), mine, theirs})
        ASSERT_EQ(store->create_key(key, created), ERROR_SUCCESS);
    // Group 27 is the AdminGroup set in the ini above and is all that sets admin apart; plain, uid
    // 1001, owns the hive in mine.
    const win32::Identity plain{1001, 1001, {}, 0}, admin{1003, 1003, {27}, 0};
    struct Case {
        const char* name;
        const win32::Identity& who;
        std::u16string path;
        DWORD error;
    };
    // The missing key's ERROR_FILE_NOT_FOUND shows that an allowed path reaches the store, while
    // refused ones stop before it. MACHINEX checks that the root is compared whole, not as a
    // prefix.
    const Case cases[] = {
        {"the machine's key", plain, u"MACHINE\\Software\\Vx", ERROR_SUCCESS},
        {"a machine key spelled in other case", plain, u"machine\\SOFTWARE\\vx", ERROR_SUCCESS},
        {"a missing machine key", plain, u"MACHINE\\Software\\None", ERROR_FILE_NOT_FOUND},
        {"the list of hives", plain, u"USER", ERROR_SUCCESS},
        {"its own hive", plain, mine, ERROR_SUCCESS},
        {"another user's hive", plain, theirs, ERROR_ACCESS_DENIED},
        {"below another user's hive", plain, theirs + u"\\Software", ERROR_ACCESS_DENIED},
        {"a root of another name", plain, u"MACHINEX\\Software", ERROR_ACCESS_DENIED},
        {"the store's root", plain, u"", ERROR_ACCESS_DENIED},
        {"an administrator in another user's hive", admin, theirs, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::byte> out;
        EXPECT_EQ(execute_registry_call(c.who, std::uint32_t(RegistryCall::open_key),
                                        encode_registry_request(c.path, u""), 1024, out),
                  c.error);
    }
    // Malformed: a count past the end, bytes left over, an unknown call.
    const std::vector<std::byte> good = encode_registry_request(u"MACHINE", u"");
    std::vector<std::byte> long_count = good, trailing = good;
    // The path's count goes from 7 to 255 units, which claims 510 bytes where 18 are left.
    long_count[0] = std::byte{0xFF};
    trailing.push_back(std::byte{0});
    std::vector<std::byte> out;
    // Calls 9 and 0 lie on either side of the valid 1 to 4 and carry a well-formed payload, so
    // only the call number can be what is refused.
    for (const auto& [call, payload] : {std::pair{1u, long_count}, {1u, trailing}, {9u, good}, {0u, good}})
        EXPECT_EQ(execute_registry_call(plain, call, payload, 1024, out), DWORD(ERROR_INVALID_PARAMETER));
    // An answer past the room asked for is told, not cut.
    ASSERT_EQ(store->set_value(u"MACHINE\\Software\\Vx", u"Big", REG_BINARY, std::vector<BYTE>(4096, 7)),
              ERROR_SUCCESS);
    // The data alone, 4096 bytes, is past the room of 1024.
    EXPECT_EQ(execute_registry_call(plain, std::uint32_t(RegistryCall::query_value),
                                    encode_registry_request(u"MACHINE\\Software\\Vx", u"Big"), 1024, out),
              DWORD(ERROR_MORE_DATA));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace machine
