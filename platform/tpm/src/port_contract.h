#pragma once
// What every implementation of the port must do, as one typed test suite:
// tpm_test runs it on FakeTpm, tpm_swtpm_test on libtspi with swtpm and
// tcsd. Also the walk a presence check makes through Win32_Tpm.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "com/activation.h"
#include "com/com_ptr.h"
#include "tpm/tpm12_port.h"
#include "tpm/win32_tpm.h"
#include "wmi/wbem.h"

namespace tpm_test {

using Bytes = std::vector<std::uint8_t>;

// The usage secret as the token module passes it: UTF-16LE without terminator.
inline Bytes utf16_bytes(std::u16string_view text) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

inline std::unique_ptr<tpm::tpm12_port> connected_port() {
    auto port = tpm::open_tpm12_port();
    EXPECT_EQ(port->connect(), 0u);
    return port;
}

// Runs IsEnabled or IsOwned on Win32_Tpm=@ as a presence check does:
// the HRESULT of the walk, the method's output parameter into `value`.
inline HRESULT win32_tpm_method(const char16_t* method, bool& value) {
    value = false;
    struct Apartment {
        Apartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
        ~Apartment() { CoUninitialize(); }
    } apartment;
    com::ComPtr<IWbemLocator> locator;
    if (HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      locator.put_void());
        FAILED(hr))
        return hr;
    com::ComPtr<IWbemServices> services;
    com::Bstr space(u"\\\\.\\root\\cimv2\\security\\MicrosoftTpm");
    if (HRESULT hr = locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                            services.put());
        FAILED(hr))
        return hr;
    com::ComPtr<IWbemClassObject> tpm_class, out;
    com::Bstr class_name(u"Win32_Tpm"), path(u"\\\\.\\root\\cimv2\\security\\MicrosoftTpm:Win32_Tpm=@"),
        method_name(method);
    if (HRESULT hr = services->GetObject(class_name.get(), 0, nullptr, tpm_class.put(), nullptr); FAILED(hr))
        return hr;
    if (HRESULT hr = services->ExecMethod(path.get(), method_name.get(), 0, nullptr, nullptr, out.put(), nullptr);
        FAILED(hr))
        return hr;
    com::Variant v;
    if (HRESULT hr = out->Get(method, 0, v.get(), nullptr, nullptr); FAILED(hr)) return hr;
    if (v->vt != VT_BOOL) return WBEM_E_TYPE_MISMATCH;
    value = v->boolVal == VARIANT_TRUE;
    return S_OK;
}

// `TpmInPlace` puts a TPM in place for the test's life; error() is empty when it did.
template <class TpmInPlace>
class PortContract : public ::testing::Test {
protected:
    void SetUp() override {
        setup_ = std::make_unique<TpmInPlace>();
        ASSERT_EQ(setup_->error(), "");
    }
    void TearDown() override { setup_.reset(); }

private:
    std::unique_ptr<TpmInPlace> setup_;
};

TYPED_TEST_SUITE_P(PortContract);

// One case, so the real stack is started once for all of it.
TYPED_TEST_P(PortContract, BindKeyRoundTripAndWhatItRefuses) {
    const Bytes secret = utf16_bytes(u"Correct horse");
    Bytes data(128);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);

    Bytes key, bound;
    {
        auto port = connected_port();
        ASSERT_EQ(port->create_bind_key(secret, key), 0u);
        ASSERT_EQ(port->bind(key, data, bound), 0u);
    }
    ASSERT_EQ(key.size(), 559u);
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 4), (Bytes{1, 1, 0, 0}));
    EXPECT_TRUE(tpm::is_key_structure(key));
    EXPECT_EQ(bound.size(), 256u);

    // Blobs outlive the context that made them.
    auto port = connected_port();
    tpm::SecretBytes plain;
    ASSERT_EQ(port->unbind(secret, key, bound, plain), 0u);
    EXPECT_EQ(Bytes(plain.bytes().begin(), plain.bytes().end()), data);

    tpm::SecretBytes refused;
    EXPECT_EQ(port->unbind(utf16_bytes(u"Correct horsE"), key, bound, refused), tpm::tpm_authfail);
    EXPECT_EQ(port->unbind({}, key, bound, refused), tpm::tpm_authfail);
    EXPECT_TRUE(refused.empty());

    struct Case {
        const char* name;
        Bytes key, bound;
    };
    auto changed = [](Bytes b, std::size_t at) {
        b[at] ^= 0x40;
        return b;
    };
    const Case bad[] = {
        {"key blob, version byte changed", changed(key, 1), bound},
        {"key blob, public key byte changed", changed(key, 100), bound},
        {"key blob, private part byte changed", changed(key, 400), bound},
        {"key blob truncated", Bytes(key.begin(), key.end() - 1), bound},
        {"key blob of 10 bytes", Bytes(key.begin(), key.begin() + 10), bound},
        {"key blob empty", {}, bound},
        {"key blob of zeros", Bytes(559, 0), bound},
        {"bound data byte changed", key, changed(bound, 200)},
        {"bound data truncated", key, Bytes(bound.begin(), bound.end() - 1)},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        tpm::SecretBytes out;
        EXPECT_NE(port->unbind(secret, c.key, c.bound, out), 0u);
        EXPECT_TRUE(out.empty());
    }

    Bytes too_long(tpm::max_bind_data + 1, 1), most(tpm::max_bind_data, 2), ignored;
    EXPECT_NE(port->bind(key, too_long, ignored), 0u);
    EXPECT_EQ(port->bind(key, most, ignored), 0u);
    EXPECT_NE(port->bind(Bytes(key.begin(), key.begin() + 10), data, ignored), 0u);

    // An empty usage secret is a secret of length 0, not a default.
    Bytes empty_key;
    ASSERT_EQ(port->create_bind_key({}, empty_key), 0u);
    ASSERT_EQ(port->bind(empty_key, Bytes(16, 9), bound), 0u);
    EXPECT_EQ(port->unbind({}, empty_key, bound, plain), 0u);
    EXPECT_EQ(plain.size(), 16u);
    EXPECT_EQ(port->unbind(Bytes{0, 0}, empty_key, bound, refused), tpm::tpm_authfail);

    auto unconnected = tpm::open_tpm12_port();
    bool flag = false;
    std::uint8_t major = 0, minor = 0;
    EXPECT_EQ(unconnected->version(major, minor), tpm::tss_no_connection);
    EXPECT_EQ(unconnected->is_owned(flag), tpm::tss_no_connection);
    EXPECT_EQ(unconnected->create_bind_key({}, key), tpm::tss_no_connection);
}

REGISTER_TYPED_TEST_SUITE_P(PortContract, BindKeyRoundTripAndWhatItRefuses);

}  // namespace tpm_test
