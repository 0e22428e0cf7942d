// The port on FakeTpm: the shared contract, presence facts directly and
// through Win32_Tpm, injected results, wiping, and the checks on blobs
// and results that both implementations share.

#include <gtest/gtest.h>

#include <functional>

#include "port_contract.h"
#include "tpm/tpm_test_hooks.h"

namespace {

using namespace tpm_test;
using tpm::FakeTpm;
using tpm::TpmCall;

// Runs the port on a FakeTpm that lives as long as the test or loop pass that declares it.
// open_tpm12_port picks the implementation when it is called, so the fake has to exist before a
// port is opened. The tests then steer the fake through its setters and fail_at, and read back
// call counts, held secrets and wipe records. FakeSetup has nothing to start, so its error() is
// empty and the suite's SetUp goes on.
struct FakeSetup {
    FakeTpm fake;
    std::string error() const { return {}; }
};

}  // namespace

namespace tpm_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, PortContract, ::testing::Types<FakeSetup>);
}

namespace {

TEST(FakeTpmPresence, FactsAndWin32TpmAgree) {
    struct Case {
        const char* name;
        bool connect_fails, disabled, deactivated, owned;
        bool enabled_expected;
    };
    // IsEnabled is expected true only when the TPM is neither disabled nor deactivated: the
    // "deactivated" row has disabled false and still expects false. Ownership plays no part in it,
    // as "not owned" expects true.
    const Case cases[] = {
        {"no stack", true, false, false, true, false},
        {"disabled", false, true, false, true, false},
        {"deactivated", false, false, true, true, false},
        {"not owned", false, false, false, false, true},
        {"owned", false, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTpm fake;
        fake.set_disabled(c.disabled);
        fake.set_deactivated(c.deactivated);
        fake.set_owned(c.owned);
        if (c.connect_fails) fake.fail_at(TpmCall::connect, tpm::tss_comm_failure);

        auto port = tpm::open_tpm12_port();
        bool enabled = false, owned = false;
        if (c.connect_fails) {
            EXPECT_EQ(port->connect(), tpm::tss_comm_failure);
            EXPECT_EQ(win32_tpm_method(u"IsEnabled", enabled), WBEM_E_NOT_FOUND);
            EXPECT_EQ(win32_tpm_method(u"IsOwned", owned), WBEM_E_NOT_FOUND);
            // Without a connection there are no facts to compare, so the flags in the "no stack"
            // row are not checked.
            continue;
        }
        ASSERT_EQ(port->connect(), 0u);
        std::uint8_t major = 0, minor = 0;
        bool disabled = false, deactivated = false, is_owned = false;
        EXPECT_EQ(port->version(major, minor), 0u);
        EXPECT_EQ((std::pair{major, minor}), (std::pair<std::uint8_t, std::uint8_t>{1, 1}));
        EXPECT_EQ(port->status(tpm::status_disabled, disabled), 0u);
        EXPECT_EQ(port->status(tpm::status_deactivated, deactivated), 0u);
        EXPECT_EQ(port->is_owned(is_owned), 0u);
        EXPECT_EQ(disabled, c.disabled);
        EXPECT_EQ(deactivated, c.deactivated);
        EXPECT_EQ(is_owned, c.owned);

        EXPECT_EQ(win32_tpm_method(u"IsEnabled", enabled), S_OK);
        EXPECT_EQ(win32_tpm_method(u"IsOwned", owned), S_OK);
        EXPECT_EQ(enabled, c.enabled_expected);
        EXPECT_EQ(owned, c.owned);

        Bytes key;
        // A key needs a TPM that is both enabled and owned: "disabled" fails though owned, "not
        // owned" fails though enabled. Only success or failure is compared, because the result
        // differs with the cause.
        EXPECT_EQ(port->create_bind_key(utf16_bytes(u"pw"), key) == 0, c.enabled_expected && c.owned);
    }
}

TEST(FakeTpmInjection, EveryCallReturnsTheInjectedResultUnchanged) {
    // port_result leaves all three as they are: the first two have no bit of 0x3000 set, and the
    // third already carries the stack's base.
    const tpm::TpmResult results[] = {0x803, 6, 0xE0283113};
    const Bytes secret = utf16_bytes(u"pw");
    FakeTpm fake;
    Bytes key, bound;
    // Made before anything is injected, so the unbind call below gets a valid key and bound data.
    // The temporary ports are gone by then, but the blobs do not depend on them.
    ASSERT_EQ(connected_port()->create_bind_key(secret, key), 0u);
    ASSERT_EQ(connected_port()->bind(key, Bytes(32, 5), bound), 0u);
    for (const tpm::TpmResult result : results) {
        SCOPED_TRACE(result);
        auto port = tpm::open_tpm12_port();
        // connect has to come first: each result starts with a new, unconnected port, and the
        // later calls need the connection made after connect's own turn.
        const std::pair<TpmCall, std::function<tpm::TpmResult()>> calls[] = {
            {TpmCall::connect, [&] { return port->connect(); }},
            {TpmCall::version, [&] { std::uint8_t a, b; return port->version(a, b); }},
            {TpmCall::status, [&] { bool f; return port->status(tpm::status_disabled, f); }},
            {TpmCall::is_owned, [&] { bool f; return port->is_owned(f); }},
            {TpmCall::create_bind_key, [&] { Bytes k; return port->create_bind_key(secret, k); }},
            {TpmCall::bind, [&] { Bytes b; return port->bind(key, Bytes(8, 1), b); }},
            {TpmCall::unbind, [&] { tpm::SecretBytes d; return port->unbind(secret, key, bound, d); }},
        };
        for (const auto& [call, run] : calls) {
            fake.fail_at(call, result);
            // The fake's counts run on across results, so the check is on the difference and not
            // on a total.
            const std::size_t before = fake.calls(call);
            EXPECT_EQ(run(), result) << static_cast<int>(call);
            EXPECT_EQ(fake.calls(call), before + 1);
            fake.fail_at(call, 0);
            // The injected failure left the port unconnected. Connecting now, with the injection
            // cleared, keeps tss_no_connection from hiding the results of the calls that follow.
            if (call == TpmCall::connect) {
                ASSERT_EQ(port->connect(), 0u);
            }
        }
        EXPECT_EQ(fake.secrets_held(), 0u);
    }
}

TEST(FakeTpmWipes, UsageSecretsAndUnboundDataAreWipedOnEveryPath) {
    FakeTpm fake;
    const Bytes secret = utf16_bytes(u"secret!");
    auto port = connected_port();
    Bytes key, bound;
    ASSERT_EQ(port->create_bind_key(secret, key), 0u);
    ASSERT_EQ(port->bind(key, Bytes(40, 3), bound), 0u);
    {
        // The inner block ends the life of `data`, whose destructor wipes its 40 bytes before the
        // records are counted. `refused` stays empty, and wipe() records nothing for an empty
        // buffer.
        tpm::SecretBytes data;
        ASSERT_EQ(port->unbind(secret, key, bound, data), 0u);
        tpm::SecretBytes refused;
        // The wrong secret has seven characters like the right one, so both are 14 bytes in UTF-16
        // and the count by size below includes it.
        ASSERT_EQ(port->unbind(utf16_bytes(u"wrong!!"), key, bound, refused), tpm::tpm_authfail);
    }
    // Every call checks that all recorded buffers were zeroed, whatever their kind, and counts
    // only those matching both kind and size.
    auto count = [&](tpm::WipedKind kind, std::size_t size) {
        std::size_t n = 0;
        for (const tpm::WipedBuffer& w : fake.wiped()) {
            EXPECT_TRUE(w.zeroed);
            if (w.kind == kind && w.size == size) ++n;
        }
        return n;
    };
    // The secret held for create and for both unbinds, the wrong one included.
    EXPECT_EQ(count(tpm::WipedKind::usage_secret, secret.size()), 3u);
    EXPECT_EQ(count(tpm::WipedKind::secret_data, 40), 1u);  // the unbound data, once freed
    EXPECT_EQ(fake.secrets_held(), 0u);
}

TEST(FakeTpmKeys, StorageRootKeyNeedsTheWellKnownSecret) {
    FakeTpm fake;
    // With another secret on the storage root key, creation is refused with the same result a
    // wrong usage secret gives on unbind, and no blob is written.
    fake.set_srk_secret(Bytes(20, 1));
    auto port = connected_port();
    Bytes key;
    EXPECT_EQ(port->create_bind_key(utf16_bytes(u"pw"), key), tpm::tpm_authfail);
    EXPECT_TRUE(key.empty());
}

TEST(TpmResults, StackLayersAreNumberedFromE0280000) {
    // A code with a bit of 0x3000 set gets the base: 0x1001 becomes 0xE0281001, while 0x803 passes
    // unchanged. The last row shows that numbering twice does no harm: 0xE0283113 is cut to 0x3113
    // and gets the same base again.
    const std::pair<std::uint32_t, tpm::TpmResult> cases[] = {
        {0, 0},           {1, 1},           {6, 6},
        {0x803, 0x803},   {0x1001, 0xE0281001}, {0x2020, 0xE0282020},
        {0x3011, 0xE0283011}, {0x3FFF, 0xE0283FFF}, {0xE0283113, 0xE0283113},
    };
    for (const auto& [raw, numbered] : cases) EXPECT_EQ(tpm::port_result(raw), numbered) << std::hex << raw;
}

TEST(TpmKeyStructure, EveryLengthMustStayInsideTheBlob) {
    FakeTpm fake;
    Bytes key;
    ASSERT_EQ(connected_port()->create_bind_key({}, key), 0u);
    // Overwrites one big-endian length field in a copy of the key. The fixed header fills bytes 0
    // to 18, so the parameter length is at 19. The public key length is at 39 and counts 256
    // bytes, which puts the private part's length at 39 + 4 + 256 = 299.
    auto with = [&](std::size_t at, std::uint32_t length) {
        Bytes b = key;
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        return b;
    };
    struct Case {
        const char* name;
        Bytes blob;
        bool whole;
    };
    // A parameter size of 2^32-1 gives 19 + 4 + 4294967295, which would wrap to 22 in 32 bits and
    // look valid; the 64-bit sum runs past the end. A public key of 257 makes the next length be
    // read from 300 instead of 299, giving at least 65536. One byte over passes all four steps and
    // fails only the final comparison with the size.
    const Case cases[] = {
        {"as made", key, true},
        {"one byte short", Bytes(key.begin(), key.end() - 1), false},
        {"one byte over", [&] { Bytes b = key; b.push_back(0); return b; }(), false},
        {"header only", Bytes(key.begin(), key.begin() + 19), false},
        {"parameter size 2^32-1", with(19, 0xFFFFFFFF), false},
        {"public key one longer", with(39, 257), false},
        {"private part past the end", with(299, 0x80000000), false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(tpm::is_key_structure(c.blob), c.whole) << c.name;
}

TEST(Win32TpmProvider, ServesTheClassAndOnlyItsInstance) {
    FakeTpm fake;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Declared before the COM pointers, so it is destroyed after them and they are released while
    // COM is still initialised.
    struct Uninitialize {
        ~Uninitialize() { CoUninitialize(); }
    } uninitialize;
    com::ComPtr<IWbemLocator> locator;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               locator.put_void()), S_OK);
    com::ComPtr<IWbemServices> services;
    com::Bstr space(tpm::tpm_namespace);
    ASSERT_EQ(locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put()),
              S_OK);
    struct Case {
        const char16_t *path, *method;
        HRESULT expected;
    };
    // The path may leave out the namespace or give it with forward slashes and in another case. A
    // different namespace or a class without `=@` is an invalid path, while an unknown method on
    // the right instance has its own error.
    const Case cases[] = {
        {u"Win32_Tpm=@", u"IsOwned", S_OK},
        {u"root/cimv2/security/microsofttpm:WIN32_TPM=@", u"IsEnabled", S_OK},
        {u"\\\\.\\root\\cimv2:Win32_Tpm=@", u"IsOwned", WBEM_E_INVALID_OBJECT_PATH},
        {u"Win32_Tpm", u"IsOwned", WBEM_E_INVALID_OBJECT_PATH},
        {u"Win32_Tpm=@", u"TakeOwnership", WBEM_E_INVALID_METHOD},
    };
    for (const Case& c : cases) {
        com::Bstr path(c.path), method(c.method);
        com::ComPtr<IWbemClassObject> out;
        EXPECT_EQ(services->ExecMethod(path.get(), method.get(), 0, nullptr, nullptr, out.put(), nullptr),
                  c.expected);
    }
    com::Bstr other(u"Win32_EncryptableVolume");
    com::ComPtr<IWbemClassObject> object;
    // The namespace connects, but asking it for another class finds nothing.
    EXPECT_EQ(services->GetObject(other.get(), 0, nullptr, object.put(), nullptr), WBEM_E_NOT_FOUND);
}

}  // namespace
