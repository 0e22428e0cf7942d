// The fake modules as the library will meet them: loaded by file name from
// the test installation tree, bound by export name, driven through the
// shared module interfaces.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "support/fakes/fake_exports.h"
#include "support/fakes/token_user_double.h"
#include "vxlx/alg.h"
#include "vxlx/host.h"
#include "vxlx/reader.h"
#include "vxlx/token.h"
#include "vxlx/token_user.h"

// Records with addresses keep the field order of their 32-bit layout.
static_assert(offsetof(VXTOK_properties_request, user) < offsetof(VXTOK_properties_request, values));
// Pointers widen on a 64-bit build and shift the offsets, so these checks compare the order of
// neighbouring fields rather than fixed positions. Reordering the struct then stops the build
// instead of sending a module to the wrong field.
static_assert(offsetof(VXTOK_properties_request, credential_blob_length) <
              offsetof(VXTOK_properties_request, auth_data));
static_assert(offsetof(VXTOK_data_record, buffer) < offsetof(VXTOK_data_record, size));
static_assert(offsetof(VXTOK_attribute_request, size) < offsetof(VXTOK_attribute_request, buffer));

namespace {

// Root of the installation tree. Module paths are joined to it, so they have to be relative:
// joining an absolute path would replace the root.
const std::filesystem::path test_install = VX_TEST_INSTALL_DIR;

// One loaded module, unloaded when the test is done with it.
class Module {
public:
    // RTLD_NOW resolves the module's symbols at load time, so an unresolved one shows up here as a
    // failed load and not in the middle of a test. RTLD_LOCAL keeps its exports out of the global
    // scope, which matters because several fakes export the same names. A failed load does not
    // throw; it leaves the handle null for loaded() to report.
    explicit Module(const std::filesystem::path& relative)
        : handle_(dlopen((test_install / relative).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    // Unloading takes the module's code and vtables with it. Tokens, drivers and interface tables
    // obtained from the module must be finished with before this runs.
    ~Module() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    // Each dlopen is balanced by one dlclose. A copy would close the same handle a second time and
    // could unload the module under its other user.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Gives null both for a module that failed to load and for a missing export; check loaded() to
    // tell the two apart. The cast is unchecked, so Fn must match the real signature of the
    // export.
    template <class Fn>
    Fn bind(const char* name) const {
        return handle_ ? reinterpret_cast<Fn>(dlsym(handle_, name)) : nullptr;
    }

private:
    void* handle_;
};

// Fetches the algorithm table by value. It starts zeroed, so after a failed bind the caller gets
// null entries and not stray pointers. The checks are EXPECT because ASSERT can't be used in a
// function that returns a value. The entries point into the module, which must outlive the table.
VXALG_interface table_of(const Module& module) {
    VXALG_interface table{};
    auto get_interface = module.bind<VXALG_get_interface_fn>("VXALG_get_interface");
    EXPECT_NE(get_interface, nullptr);
    if (get_interface != nullptr) {
        EXPECT_EQ(get_interface(&table), VXALG_OK);
    }
    return table;
}

// Repeatable test bytes, each 29 above the last, modulo 256. With seed 1 they run 1, 30, 59, and
// index 9 gives 1 + 261 = 262, stored as 6. As 29 is odd, the sequence repeats after exactly 256
// bytes.
std::vector<BYTE> pattern(std::size_t length, BYTE seed = 1) {
    std::vector<BYTE> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = BYTE(seed + i * 29);
    }
    return bytes;
}

TEST(FakeAlgorithm, EachModuleFillsNineEntriesAndReportsItsId) {
    struct Case {
        const char* file;
        DWORD id;
    };
    // The .DLL and .DLM forms are expected to report the same id, and so is the generic build,
    // whose file name carries no number.
    const Case cases[] = {
        {"VxAlgs/VXALG12.DLL", 0x12}, {"VxAlgs/VXALG12.DLM", 0x12},
        {"VxAlgs/VXALG20.DLL", 0x20}, {"generic/VxAlgs/VXALG.DLL", 0x12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Scoped to the loop body, so each module is closed before the next one is opened.
        Module module(c.file);
        ASSERT_TRUE(module.loaded());
        VXALG_interface table;
        // Filling the table with a non-zero byte shows whether the module clears the entries it
        // doesn't use. Starting from zero, an entry it forgot to write would look like a correct
        // null.
        std::memset(&table, 0xCC, sizeof table);
        module.bind<VXALG_get_interface_fn>("VXALG_get_interface")(&table);
        // The table is viewed as a plain array of pointers, so the loop can check each slot by
        // position: those below VXALG_INTERFACE_USED_ENTRIES must be set, the rest null.
        void* entries[VXALG_INTERFACE_ENTRIES];
        std::memcpy(entries, &table, sizeof entries);
        for (std::size_t i = 0; i < VXALG_INTERFACE_ENTRIES; ++i) {
            EXPECT_EQ(entries[i] != nullptr, i < VXALG_INTERFACE_USED_ENTRIES) << "entry " << i;
        }
        VXALG_info info;
        table.get_info(&info);
        EXPECT_EQ(info.algorithm_id, c.id);
        EXPECT_EQ(info.min_key_bytes, 32);
        EXPECT_EQ(info.max_key_bytes, 32);
        DWORD size = 0;
        EXPECT_NE(table.get_boot_image(&size), nullptr);
        EXPECT_GT(size, 0u);
    }
}

// Checking loaded() first proves that the null from bind means a missing export and not a file
// that failed to open.
TEST(FakeAlgorithm, ModuleWithoutTheExportLoadsButCannotBeBound) {
    Module module("VxAlgs/VXALG13.DLL");
    ASSERT_TRUE(module.loaded());
    EXPECT_EQ(module.bind<VXALG_get_interface_fn>("VXALG_get_interface"), nullptr);
}

TEST(FakeAlgorithm, SetKeyFollowsTheFlagRules) {
    Module module("VxAlgs/VXALG12.DLL");
    const VXALG_interface table = table_of(module);
    // 40 bytes cover the longest length in the table below, so no case reads past the key.
    const std::vector<BYTE> key = pattern(40);
    struct Case {
        const char* name;
        DWORD flags;
        WORD length;
        DWORD status;
    };
    // The key size is fixed at 32 bytes. Flags 0 adjusts a key to fit, so 40 is cut and 16 is
    // padded; flags 2 turns the same two lengths into errors; flags 1 is refused even with a
    // correct length.
    const Case cases[] = {
        {"flags 0 cut to the maximum", 0, 40, VXALG_OK},
        {"flags 0 zero-padded", 0, 16, VXALG_OK},
        {"strict, too long", 2, 40, VXALG_E_KEY_TOO_LONG},
        {"strict, too short", 2, 16, VXALG_E_KEY_TOO_SHORT},
        {"strict, exact", 2, 32, VXALG_OK},
        {"unknown flags", 1, 32, VXALG_E_BAD_FLAGS},
    };
    auto live_keys = module.bind<VXFAKE_live_keys_fn>("VXFAKE_live_keys");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-zero so that a refused call has to write 0 itself; a handle left at 77 would
        // fail the check below.
        DWORD handle = 77;
        EXPECT_EQ(table.set_key(c.flags, c.length, key.data(), &handle), c.status);
        EXPECT_EQ(handle != 0, c.status == VXALG_OK);
        if (handle != 0) {
            EXPECT_EQ(live_keys(), 1u);
            EXPECT_EQ(table.release_key(handle), VXALG_OK);
        }
        // Holds on both paths: a refused call must not leave a key behind, and a released one must
        // be gone.
        EXPECT_EQ(live_keys(), 0u);
    }
}

TEST(FakeAlgorithm, CryptBytesRoundTripsAndNeedsTheWholeBuffer) {
    Module module("VxAlgs/VXALG12.DLL");
    const VXALG_interface table = table_of(module);
    const std::vector<BYTE> key = pattern(32, 7);
    DWORD handle = 0;
    ASSERT_EQ(table.set_key(0, 32, key.data(), &handle), VXALG_OK);

    const std::vector<BYTE> plain = pattern(100, 3);
    std::vector<BYTE> buffer = plain;
    ASSERT_EQ(table.crypt_bytes(VXALG_MODE_ENCRYPT, handle, 0x1234, 100, buffer.data()), VXALG_OK);
    EXPECT_NE(buffer, plain);
    // Kept aside because decryption works in place, and each attempt below needs the ciphertext
    // intact.
    const std::vector<BYTE> cipher = buffer;

    // The same key and IV over the first 40 of 100 bytes must not give the first 40 plain bytes.
    // The result depends on the length of the call, so callers have to decrypt with the length
    // they encrypted.
    std::vector<BYTE> prefix(cipher.begin(), cipher.begin() + 40);
    table.crypt_bytes(VXALG_MODE_DECRYPT, handle, 0x1234, 40, prefix.data());
    EXPECT_NE(prefix, std::vector<BYTE>(plain.begin(), plain.begin() + 40));

    // An IV that differs by one must spoil the result, which shows that the IV really takes part.
    std::vector<BYTE> wrong_iv = cipher;
    table.crypt_bytes(VXALG_MODE_DECRYPT, handle, 0x1235, 100, wrong_iv.data());
    EXPECT_NE(wrong_iv, plain);

    // The buffer still holds the ciphertext, since the two attempts above worked on copies.
    ASSERT_EQ(table.crypt_bytes(7, handle, 0x1234, 100, buffer.data()), VXALG_OK);
    EXPECT_EQ(buffer, plain) << "any mode but 1 decrypts";

    EXPECT_EQ(table.release_key(handle), VXALG_OK);
}

TEST(FakeAlgorithm, BlocksTakeTheirNumberAsIv) {
    Module module("VxAlgs/VXALG20.DLL");
    const VXALG_interface table = table_of(module);
    const std::vector<BYTE> key = pattern(32, 9);
    DWORD handle = 0;
    ASSERT_EQ(table.set_key(2, 32, key.data(), &handle), VXALG_OK);

    // The pattern repeats every 256 bytes, so the two 512-byte blocks hold identical plaintext.
    // Any difference between their ciphertexts must then come from the block number.
    const std::vector<BYTE> plain = pattern(1024, 5);
    std::vector<BYTE> together = plain;
    // Two blocks starting at number 8 use 8 for the first and 9 for the second, so this must match
    // the two single-block calls below that pass 8 and 9 themselves.
    ASSERT_EQ(table.crypt_blocks(1, handle, 8, 512, 2, together.data()), VXALG_OK);
    std::vector<BYTE> apart = plain;
    table.crypt_blocks(1, handle, 8, 512, 1, apart.data());
    table.crypt_blocks(1, handle, 9, 512, 1, apart.data() + 512);
    EXPECT_EQ(together, apart);
    // Equal plaintext under the same key must still encrypt differently in blocks 8 and 9.
    EXPECT_FALSE(std::equal(together.begin(), together.begin() + 512, together.begin() + 512));

    table.crypt_blocks(0, handle, 8, 512, 2, together.data());
    EXPECT_EQ(together, plain);
    table.release_key(handle);
}

TEST(FakeAlgorithm, UnknownHandlesAreRefused) {
    Module module("VxAlgs/VXALG12.DLL");
    const VXALG_interface table = table_of(module);
    const std::vector<BYTE> key = pattern(32);
    DWORD handle = 0;
    ASSERT_EQ(table.set_key(0, 32, key.data(), &handle), VXALG_OK);
    // Released at once to leave a stale handle: a number that was valid a moment ago and has to be
    // refused like 0 and 999.
    ASSERT_EQ(table.release_key(handle), VXALG_OK);

    std::vector<BYTE> buffer = pattern(64);
    // Compared after the loop to show that refused calls leave the caller's data alone.
    const std::vector<BYTE> before = buffer;
    for (DWORD bad : {DWORD(0), handle, DWORD(999)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(table.release_key(bad), VXALG_E_BAD_HANDLE);
        EXPECT_EQ(table.crypt_bytes(1, bad, 0, 64, buffer.data()), VXALG_E_BAD_HANDLE);
        EXPECT_EQ(table.crypt_blocks(1, bad, 0, 32, 2, buffer.data()), VXALG_E_BAD_HANDLE);
        EXPECT_EQ(table.crypt(1, bad, 0, nullptr, 64, buffer.data()), VXALG_E_BAD_HANDLE);
        EXPECT_EQ(table.update_key(bad, 32, key.data()), VXALG_E_BAD_HANDLE);
    }
    EXPECT_EQ(buffer, before);
    // Handle 999 is unknown, yet the call succeeds: with nothing to process, the handle doesn't
    // matter.
    EXPECT_EQ(table.crypt_blocks(1, 999, 0, 32, 0, buffer.data()), VXALG_OK) << "count 0 does nothing";
}

TEST(FakeAlgorithm, GenerateKeyRefusesAKeyLongerThanItsBuffer) {
    Module module("VxAlgs/VXALG12.DLL");
    const VXALG_interface table = table_of(module);
    std::vector<BYTE> buffer(32);
    DWORD handle = 5;
    // The buffer is declared as 16 bytes and the key as 32, so the key wouldn't fit. The handle
    // starts at 5 to prove that the refusal resets it to 0.
    EXPECT_EQ(table.generate_key(0, buffer.data(), 16, 32, &handle), VXALG_E_KEY_TOO_LONG);
    EXPECT_EQ(handle, 0u);
    ASSERT_EQ(table.generate_key(0, buffer.data(), 32, 32, &handle), VXALG_OK);
    EXPECT_NE(buffer, std::vector<BYTE>(32)) << "the key is written into the buffer";
    EXPECT_EQ(table.release_key(handle), VXALG_OK);
}

// --- token ---

struct TokenModule {
    // Members are initialised in declaration order, so the module has to stay first: the two
    // lookups below use it. Tokens must be passed to destroy before this struct goes out of scope
    // and unloads their code.
    Module module{"VxTokens/VxTokenLx.DLL"};
    VXTOK_new_fn make = module.bind<VXTOK_new_fn>("VXTOK_new");
    VXTOK_delete_fn destroy = module.bind<VXTOK_delete_fn>("VXTOK_delete");
};

template <class Record>
INT control_out(VXTOK_token& token, DWORD code, VXTOK_user& user, Record& record,
                DWORD size = sizeof(Record)) {
    // The input is the user pointer itself, not the address of a variable holding it, and its
    // stated length is the size of a pointer. size is a by-value parameter, so whatever the token
    // writes back to it is not seen by the caller.
    return token.control(code, &user, sizeof(VXTOK_user*), &record, &size);
}

TEST(FakeToken, EnrolsAndAnswersTheClientManagersCodes) {
    TokenModule m;
    ASSERT_NE(m.make, nullptr);
    VXTOK_token* token = m.make(nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->get_type(), VXTOK_TYPE_MULTI_FACTOR);
    EXPECT_EQ(token->get_capabilities(), VXFAKE_DEFAULT_CAPABILITIES);

    TokenUserDouble user(42);
    // Enrolment must store token data exactly once. The double throws if the token passes a type
    // other than the user's.
    token->enrol(&user, u"", 0);
    EXPECT_EQ(user.token_data_writes(), 1);

    VXTOK_state_answer state{};
    EXPECT_EQ(control_out(*token, VXTOK_CTL_GET_STATE, user, state), 1);
    EXPECT_EQ(state.done, 1u);
    EXPECT_EQ(state.status, 0u);
    EXPECT_EQ(state.properties, 0u);

    const std::vector<BYTE> blob = pattern(24, 11);
    const std::vector<BYTE> key = pattern(16, 4);
    VXTOK_properties_request request{};
    request.user = &user;
    // The mask carries the same two bits as the values, so both are selected and both switched on;
    // the state read further down must then report exactly these two.
    request.values = VXTOK_PROP_TPM_PROTECTION | VXTOK_PROP_CREDENTIAL_HELD;
    request.mask = VXTOK_PROP_TPM_PROTECTION | VXTOK_PROP_CREDENTIAL_HELD;
    // The request holds plain pointers to key and blob, so both vectors must outlive the call.
    request.credential_key = key.data();
    request.credential_key_length = DWORD(key.size());
    request.credential_blob = blob.data();
    request.credential_blob_length = DWORD(blob.size());
    VXLX_auth_record record{};
    record.length = 3;
    record.data[0] = 0xAB;
    // The record travels as raw bytes inside the request. Its length of 3 and first byte 0xAB are
    // recognised afterwards in the user's key record, which proves that it got through.
    std::memcpy(request.auth_data, &record, sizeof record);
    EXPECT_EQ(token->control(VXTOK_CTL_SET_PROPERTIES, &request, sizeof request, nullptr, nullptr), 1);
    EXPECT_EQ(request.done, 1u);
    EXPECT_EQ(request.status, 0u);
    EXPECT_EQ(user.key_record().get_length(), 3u);
    EXPECT_EQ(user.key_record().get_data()[0], 0xAB);

    EXPECT_EQ(control_out(*token, VXTOK_CTL_GET_STATE, user, state), 1);
    EXPECT_EQ(state.properties, VXTOK_PROP_TPM_PROTECTION | VXTOK_PROP_CREDENTIAL_HELD);

    VXTOK_info_record info{};
    info.user = &user;
    // This code, like the one that sets properties, answers inside the input record, so no output
    // buffer is passed.
    EXPECT_EQ(token->control(VXTOK_CTL_GET_INFO, &info, sizeof info, nullptr, nullptr), 1);
    EXPECT_EQ(info.done, 1u);

    // Reading the payload takes two calls on one record: the first fills in the size, 24 here, and
    // the second copies into the buffer set in between. The size from the first call stays in the
    // record as the amount requested.
    VXTOK_data_record data{};
    EXPECT_EQ(control_out(*token, VXTOK_CTL_GET_DATA_SIZE, user, data), 1);
    EXPECT_EQ(data.size, blob.size());
    std::vector<BYTE> payload(blob.size());
    data.buffer = payload.data();
    EXPECT_EQ(control_out(*token, VXTOK_CTL_GET_DATA, user, data), 1);
    EXPECT_EQ(payload, blob);
    EXPECT_EQ(control_out(*token, VXTOK_CTL_RELEASE_DATA, user, data), 1);
    // After the release the query still succeeds but reports 0, so an empty payload is not an
    // error.
    EXPECT_EQ(control_out(*token, VXTOK_CTL_GET_DATA_SIZE, user, data), 1);
    EXPECT_EQ(data.size, 0u);

    m.destroy(token);
}

TEST(FakeToken, UnusableRequestsAreAnsweredNotFollowed) {
    TokenModule m;
    VXTOK_token* token = m.make(nullptr);
    TokenUserDouble enrolled(1), stranger(2);
    token->enrol(&enrolled, u"", 0);

    VXTOK_state_answer state{};
    // A refusal returns 0 yet still fills in the record, so a caller can read done and status to
    // learn why.
    EXPECT_EQ(control_out(*token, VXTOK_CTL_GET_STATE, stranger, state), 0) << "never enrolled";
    EXPECT_EQ(state.done, 1u);
    EXPECT_NE(state.status, 0u);

    // A state answer with an extra field behind it, to offer an output size that is too large. The
    // answer comes first, so the status lands where it can be read.
    struct Wide {
        VXTOK_state_answer answer;
        DWORD extra;
    } wide{};
    EXPECT_EQ(control_out(*token, VXTOK_CTL_GET_STATE, enrolled, wide), 0);
    EXPECT_EQ(wide.answer.status, VXTOK_E_BAD_REQUEST);

    VXTOK_data_record data{};
    data.size = 5;  // the payload is empty
    EXPECT_EQ(control_out(*token, VXTOK_CTL_GET_DATA, enrolled, data), 0);
    EXPECT_EQ(data.status, VXTOK_E_BAD_REQUEST);

    VXTOK_properties_request request{};
    request.user = &enrolled;
    // credential_key is still null, so the length has to be refused before the key is read.
    request.credential_key_length = 129;
    EXPECT_EQ(token->control(VXTOK_CTL_SET_PROPERTIES, &request, sizeof request, nullptr, nullptr), 0);
    EXPECT_EQ(request.status, 0xE0100001u);
    EXPECT_EQ(token->control(VXTOK_CTL_SET_PROPERTIES, &request, 224, nullptr, nullptr), 0);

    DWORD size = 4;
    // A recognisable value, so that any write into the four-byte output would be noticed.
    DWORD tiny = 0x5A5A5A5A;
    EXPECT_EQ(token->control(VXTOK_CTL_GET_STATE, &enrolled, 0, &tiny, &size), 0);
    EXPECT_EQ(tiny, 0x5A5A5A5Au) << "too small to take an answer";
    EXPECT_EQ(token->control(VXTOK_CTL_GET_STATE, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(token->control(4242, &enrolled, 0, &state, &size), 0);
    m.destroy(token);
    // Deleting null must be harmless, as with the delete operator.
    m.destroy(nullptr);
}

TEST(FakeToken, CapabilitiesAndLiveCountAreVisibleToTests) {
    TokenModule m;
    auto set_capabilities = m.module.bind<VXFAKE_set_capabilities_fn>("VXFAKE_set_capabilities");
    auto live_tokens = m.module.bind<VXFAKE_live_tokens_fn>("VXFAKE_live_tokens");
    ASSERT_NE(set_capabilities, nullptr);
    ASSERT_NE(live_tokens, nullptr);
    VXTOK_token* first = m.make(nullptr);
    VXTOK_token* second = m.make(nullptr);
    EXPECT_EQ(live_tokens(), 2u);
    // The capabilities belong to the module, not to one token: the change shows in a token created
    // before it, so the value is read on each query.
    set_capabilities(0x80);
    EXPECT_EQ(first->get_capabilities(), 0x80u);
    // Put back so that the altered value doesn't outlast this test if the module stays loaded.
    set_capabilities(VXFAKE_DEFAULT_CAPABILITIES);
    m.destroy(first);
    m.destroy(second);
    EXPECT_EQ(live_tokens(), 0u);

    // Loaded while the first module is still open, with the same export names. Each lookup goes
    // through its own handle, and the token is deleted by the module that made it.
    Module other("VxTokens/VxTokenLx2.DLL");
    VXTOK_token* token = other.bind<VXTOK_new_fn>("VXTOK_new")(nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->get_type(), VXTOK_TYPE_MULTI_FACTOR) << "a second module of the same type";
    other.bind<VXTOK_delete_fn>("VXTOK_delete")(token);
}

TEST(FakeToken, AnotherTypeComesFromItsOwnBuild) {
    Module other("variants/VxTokens/VxTokenLxOther.DLL");
    ASSERT_TRUE(other.loaded());
    VXTOK_token* token = other.bind<VXTOK_new_fn>("VXTOK_new")(nullptr);
    ASSERT_NE(token, nullptr);
    // Differs from the default type of TokenUserDouble, so a test that enrols this token has to
    // give the double this type.
    EXPECT_EQ(token->get_type(), 0x01009001u);
    other.bind<VXTOK_delete_fn>("VXTOK_delete")(token);
}

// --- readers and entropy ---

TEST(FakeReaders, EnumerateTheirReadersWithClassOneAtOffsetZero) {
    for (const char* file : {"VxReaders/VxReaderPcSc.DLL", "VxReaders/VxReaderFake.DLL"}) {
        SCOPED_TRACE(file);
        Module module(file);
        ASSERT_TRUE(module.loaded());
        VXRDR_driver* driver = module.bind<VXRDR_new_fn>("VXRDR_new")(nullptr);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->get_reader_class(), VXRDR_CLASS_PCSC);
        module.bind<VXFAKE_set_reader_count_fn>("VXFAKE_set_reader_count")(3);
        // A null buffer with room for 0 entries asks for the total count, which lets a caller size
        // its array first.
        EXPECT_EQ(driver->enumerate_readers(nullptr, 0), 3u);

        // One entry more than there are readers, so the checks can show that the spare one stays
        // zeroed.
        std::array<VXRDR_reader_entry, 4> entries{};
        EXPECT_EQ(driver->enumerate_readers(entries.data(), 2), 2u) << "no more than the maximum";
        EXPECT_EQ(driver->enumerate_readers(entries.data(), DWORD(entries.size())), 3u);
        for (DWORD i = 0; i < 3; ++i) {
            DWORD reader_class;
            // Reads the first four bytes directly instead of naming the field, which pins the
            // class to offset 0 as a caller relying on the raw layout would find it.
            std::memcpy(&reader_class, &entries[i], sizeof reader_class);
            EXPECT_EQ(reader_class, 1u);
            // rfind limited to position 0 tests whether the name begins with the prefix.
            EXPECT_EQ(std::string(entries[i].name).rfind(VXFAKE_READER_PREFIX, 0), 0u);
        }
        EXPECT_STRNE(entries[0].name, entries[1].name);
        EXPECT_EQ(entries[3].reader_class, 0u);

        auto open_readers = module.bind<VXFAKE_open_readers_fn>("VXFAKE_open_readers");
        VXRDR_reader* reader = driver->open_reader(entries[1].name);
        EXPECT_STREQ(reader->get_name(), entries[1].name);
        EXPECT_EQ(reader->get_reader_type(), 1u);
        EXPECT_EQ(open_readers(), 1u);
        driver->close_reader(reader);
        // Closing null is accepted and must not disturb the count of open readers.
        driver->close_reader(nullptr);
        EXPECT_EQ(open_readers(), 0u);
        // The driver has to go before the loop body ends and unloads the module holding its code.
        module.bind<VXRDR_delete_fn>("VXRDR_delete")(driver);
    }
}

TEST(FakeEntropy, WritesItsKnownBytesOrFailsWithoutWriting) {
    Module working("VxEntropy.dll");
    // Same file name and same export as the working module, but from another directory; both stay
    // loaded side by side.
    Module failing("variants/VxEntropy.dll");
    auto fill = working.bind<VXENT_get_random_fn>("VXENT_get_random");
    auto fail = failing.bind<VXENT_get_random_fn>("VXENT_get_random");
    ASSERT_NE(fill, nullptr);
    ASSERT_NE(fail, nullptr);

    std::array<BYTE, 32> bytes{};
    EXPECT_NE(fill(bytes.data(), 32), 0);
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(bytes[i], VXFAKE_entropy_byte(i));
    }
    std::array<BYTE, 32> untouched{};
    // Failure is reported as 0 and must leave the buffer as it was, so a caller can't mistake
    // partial output for random bytes.
    EXPECT_EQ(fail(untouched.data(), 32), 0);
    EXPECT_EQ(untouched, (std::array<BYTE, 32>{}));
}

// --- unloading ---

// A module with a unique (STB_GNU_UNIQUE) symbol stays mapped after its last
// dlclose; tests that check unloads rely on the fakes having none.
TEST(FakeModules, LeaveTheProcessOnTheirLastClose) {
    // Uses dlopen directly because the Module class hides the result of dlclose. The check works
    // only if nothing else in the process still holds these files, so a handle leaked by an
    // earlier test would make it fail.
    for (const char* file : {"VxAlgs/VXALG12.DLL", "VxTokens/VxTokenLx.DLL", "VxReaders/VxReaderPcSc.DLL",
                             "VxEntropy.dll", "variants/VxTokens/VxTokenLxOther.DLL"}) {
        SCOPED_TRACE(file);
        const std::string path = (test_install / file).string();
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_EQ(dlclose(handle), 0);
        // RTLD_NOLOAD returns a handle only for a module that is already mapped and doesn't load
        // it otherwise, so null means it has gone.
        void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr);
        // A successful RTLD_NOLOAD call also takes a reference, which has to be given back.
        if (still != nullptr) dlclose(still);
    }
}

}  // namespace
