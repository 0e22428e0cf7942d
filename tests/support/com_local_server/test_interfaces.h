#pragma once
// The test local server's two classes, one of each shape the system's
// service interfaces have: a document object with seven-parameter Get and
// Set, and a status object with a five-parameter Get. Both sides register
// their marshalling with register_test_marshalling().
//
// Commands (the first parameter):
//   0  Get: a fixed document in *output; Set: the input BSTR given back
//   1  a handler failure: S_OK, *result = test_host_code and, when the
//      error pointer is not null, test_error_text; nothing in *output
//   2  *output VT_I4 = the serving thread's id; *result = how many calls
//      were inside the server at once (at most 1 in an apartment)
//   3  ends the server process in the middle of the call
//   any other: test_bad_command
// A null *output where one is written: E_POINTER.

#include "com/marshal.h"
#include "host/domain_interfaces.h"

// {5E0C2B71-8F44-4C1D-9B0A-6D3E2F1A4B01}
inline constexpr CLSID CLSID_TestDocument{0x5E0C2B71, 0x8F44, 0x4C1D, {0x9B, 0x0A, 0x6D, 0x3E, 0x2F, 0x1A, 0x4B, 0x01}};
// {5E0C2B71-8F44-4C1D-9B0A-6D3E2F1A4B02}
inline constexpr IID IID_ITestDocument{0x5E0C2B71, 0x8F44, 0x4C1D, {0x9B, 0x0A, 0x6D, 0x3E, 0x2F, 0x1A, 0x4B, 0x02}};
// {5E0C2B71-8F44-4C1D-9B0A-6D3E2F1A4B03}
inline constexpr CLSID CLSID_TestStatus{0x5E0C2B71, 0x8F44, 0x4C1D, {0x9B, 0x0A, 0x6D, 0x3E, 0x2F, 0x1A, 0x4B, 0x03}};
// {5E0C2B71-8F44-4C1D-9B0A-6D3E2F1A4B04}
inline constexpr IID IID_ITestStatus{0x5E0C2B71, 0x8F44, 0x4C1D, {0x9B, 0x0A, 0x6D, 0x3E, 0x2F, 0x1A, 0x4B, 0x04}};
// {5E0C2B71-8F44-4C1D-9B0A-6D3E2F1A4B05}
inline constexpr GUID APPID_TestServer{0x5E0C2B71, 0x8F44, 0x4C1D, {0x9B, 0x0A, 0x6D, 0x3E, 0x2F, 0x1A, 0x4B, 0x05}};

// The host shapes serve as the test interfaces' shapes.
using ITestDocument = IGWDomainActivator;
using ITestStatus = IGWAuthentication;

inline constexpr char16_t test_document[] = u"<TestDocument><Answer>42</Answer></TestDocument>";
inline constexpr LONG test_host_code = static_cast<LONG>(0x86510081u);
inline constexpr char16_t test_error_text[] = u"KRD error code: e0000001 :: Not enough memory";
inline constexpr HRESULT test_bad_command = static_cast<HRESULT>(0x80FF0101u);

namespace test_support {

class TestDocumentProxy : public com::ProxyOf<ITestDocument, IID_ITestDocument> {
public:
    using ProxyOf::ProxyOf;
    HRESULT Get(enGWANCommand c, VARIANT in, VARIANT* out, LONG* result, BSTR* error, VARIANT ex,
                VARIANT* reserved) override {
        return forward(0, c, in, out, result, error, ex, reserved);
    }
    HRESULT Set(enGWANCommand c, VARIANT in, VARIANT* out, LONG* result, BSTR* error, VARIANT ex,
                VARIANT* reserved) override {
        return forward(1, c, in, out, result, error, ex, reserved);
    }
};

class TestStatusProxy : public com::ProxyOf<ITestStatus, IID_ITestStatus> {
public:
    using ProxyOf::ProxyOf;
    HRESULT Get(enGWANCommand c, VARIANT in, VARIANT* out, LONG* result, BSTR* error) override {
        return forward(0, c, in, out, result, error);
    }
};

inline void register_test_marshalling() {
    com::register_marshalled_interface(
        com::interface_table<TestDocumentProxy, &ITestDocument::Get, &ITestDocument::Set>(
            IID_ITestDocument));
    com::register_marshalled_interface(
        com::interface_table<TestStatusProxy, &ITestStatus::Get>(IID_ITestStatus));
}

}  // namespace test_support
