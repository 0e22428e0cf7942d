// The COM subset: BSTR blocks, VARIANT ownership, apartments, process
// security and creation of built-in classes.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "com/activation.h"
#include "com/builtin_class.h"
#include "com/com_ptr.h"
#include "com/com_test_hooks.h"
#include "com/guid_text.h"
#include "com/object.h"
#include "com/variant.h"

namespace {

// {6b0f3a52-1c2d-4e5f-8a9b-0c1d2e3f4a5b}
constexpr CLSID clsid_probe{0x6b0f3a52, 0x1c2d, 0x4e5f, {0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b}};
constexpr IID iid_probe{0x6b0f3a53, 0x1c2d, 0x4e5f, {0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b}};
// Nothing here registers this id, so creating it must fail. As it is a plain GUID, the table below
// also passes it as an interface that Probe lacks.
constexpr CLSID clsid_unknown{0x6b0f3a54, 0x1c2d, 0x4e5f, {0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b}};

class IProbe : public IUnknown {
public:
    virtual int value() = 0;
};

// Goes up in Probe's constructor and down in its destructor, so a nonzero value after the pointers
// are gone means a leaked reference.
int live_probes = 0;

class Probe : public com::Object<IProbe, iid_probe> {
public:
    Probe() { ++live_probes; }
    ~Probe() override { --live_probes; }
    int value() override { return 42; }
};

// QueryInterface takes the caller's reference and Release then drops the one the new object starts
// with. If the interface is refused, that Release is the last one and destroys the probe, so the
// failure path leaks nothing.
HRESULT create_probe(REFIID iid, void** object) {
    auto* probe = new Probe;
    const HRESULT hr = probe->QueryInterface(iid, object);
    probe->Release();
    return hr;
}

// Constructed at namespace scope, before the tests run. It is the only link in this file between
// clsid_probe and create_probe.
const com::BuiltinClass probe_class(clsid_probe, create_probe);

// Runs `body` on a thread of its own, so apartments start from none.
template <class Body>
void on_fresh_thread(Body body) {
    // The join keeps locals captured by reference alive while the body runs. A failed ASSERT in
    // the body leaves only the body, not the calling test.
    std::thread(body).join();
}

TEST(Bstr, CarriesItsLengthAndEmbeddedNuls) {
    BSTR plain = SysAllocString(u"root\\cimv2");
    ASSERT_NE(plain, nullptr);
    // Four letters, one backslash and five more characters make 10; at two bytes each that is 20,
    // with the terminator left out of both counts.
    EXPECT_EQ(SysStringLen(plain), 10u);
    EXPECT_EQ(SysStringByteLen(plain), 20u);
    EXPECT_EQ(std::u16string(plain), u"root\\cimv2");

    // The explicit length carries the text past the inner NUL. Index 3 is the terminator added
    // after the three counted characters.
    BSTR with_nul = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(with_nul), 3u);
    EXPECT_EQ(with_nul[1], u'\0');
    EXPECT_EQ(with_nul[3], u'\0');

    // With no source text the block is zero-filled; five characters are read back, the four asked
    // for plus the terminator.
    BSTR zeroed = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(std::u16string(zeroed, 5), std::u16string(5, u'\0'));

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // 0x7FFFFFFF characters take 0xFFFFFFFE bytes, and the two-byte terminator brings that to
    // 0x100000000. The refusal has to come before any copying, because the source literal is
    // empty.
    EXPECT_EQ(SysAllocStringLen(u"", 0x7FFFFFFF), nullptr);  // byte count over u32
    SysFreeString(nullptr);
    for (BSTR b : {plain, with_nul, zeroed}) SysFreeString(b);
}

TEST(Variant, CopiesOwnTheirTextAndUnknownTypesAreRefused) {
    com::Variant source;
    source.get()->vt = VT_BSTR;
    source.get()->bstrVal = SysAllocString(u"\\\\?\\Volume{1}\\");
    com::Variant copy;
    copy.get()->vt = VT_I4;
    ASSERT_EQ(VariantCopy(copy.get(), source.get()), S_OK);
    ASSERT_EQ(copy->vt, VT_BSTR);
    // Different pointers show that the text was duplicated, which is why the copy can still be
    // read after the source is cleared.
    EXPECT_NE(copy->bstrVal, source->bstrVal);
    EXPECT_EQ(std::u16string(copy->bstrVal), u"\\\\?\\Volume{1}\\");
    EXPECT_EQ(VariantClear(source.get()), S_OK);
    EXPECT_EQ(source->vt, VT_EMPTY);
    EXPECT_EQ(std::u16string(copy->bstrVal), u"\\\\?\\Volume{1}\\");

    VARIANT odd;
    VariantInit(&odd);
    odd.vt = 0x4008;  // an array of BSTR: outside the subset
    EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
    // The source type has to be checked before the destination is cleared, or the copy would lose
    // its text on this refusal.
    EXPECT_EQ(VariantCopy(copy.get(), &odd), DISP_E_BADVARTYPE);
    EXPECT_EQ(copy->vt, VT_BSTR);  // left as it was
}

TEST(ComApartment, CountsInitialisationsAndRefusesTheOtherModel) {
    on_fresh_thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        // Both S_OK and S_FALSE count and need a matching call; the refused RPC_E_CHANGED_MODE
        // does not. Two calls therefore bring the count to zero.
        CoUninitialize();
        CoUninitialize();
        CoUninitialize();  // unbalanced: ignored
        // S_OK for the other model shows that the count stopped at zero and the thread had left
        // its first apartment.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    });
    on_fresh_thread([] {
        com::ScopedComFailure failure(com::ComCall::initialize, E_OUTOFMEMORY);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
    });
}

TEST(ComSecurity, NeedsAnApartmentAndIsSetOnce) {
    on_fresh_thread([] {
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  CO_E_NOTINITIALIZED);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        const HRESULT first = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr);
        // Security is set per process, not per thread, so code run earlier in the same process may
        // have set it already. The second call must be too late either way.
        EXPECT_TRUE(first == S_OK || first == RPC_E_TOO_LATE);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr),
                  RPC_E_TOO_LATE);
        CoUninitialize();
    });
}

TEST(CreateInstance, BuiltInClassesAndTheRefusals) {
    on_fresh_thread([] {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid_probe, nullptr, CLSCTX_INPROC_SERVER, iid_probe, &object),
                  CO_E_NOTINITIALIZED);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        struct Case {
            const char* name;
            CLSID clsid;
            IUnknown* outer;
            DWORD context;
            IID iid;
            HRESULT expected;
        };
        // Only has to be non-null. It points at a local that is no COM object, so aggregation must
        // be refused before anything is called through it.
        IUnknown* outer = reinterpret_cast<IUnknown*>(&object);
        // Each row after the first changes one argument of the successful call, so its result can
        // be put down to that argument.
        const Case cases[] = {
            {"built-in class", clsid_probe, nullptr, CLSCTX_INPROC_SERVER, iid_probe, S_OK},
            {"as IUnknown", clsid_probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, S_OK},
            {"interface it lacks", clsid_probe, nullptr, CLSCTX_INPROC_SERVER, clsid_unknown, E_NOINTERFACE},
            {"unknown class", clsid_unknown, nullptr, CLSCTX_INPROC_SERVER, iid_probe, REGDB_E_CLASSNOTREG},
            {"local server only", clsid_probe, nullptr, CLSCTX_LOCAL_SERVER, iid_probe, REGDB_E_CLASSNOTREG},
            {"aggregation", clsid_probe, outer, CLSCTX_INPROC_SERVER, iid_probe, CLASS_E_NOAGGREGATION},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            com::ComPtr<IUnknown> created;
            EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, created.put_void()), c.expected);
            // A failed creation must also leave the out pointer null.
            EXPECT_EQ(bool(created), c.expected == S_OK);
        }
        {
            com::ComPtr<IProbe> probe;
            ASSERT_EQ(CoCreateInstance(clsid_probe, nullptr, CLSCTX_INPROC_SERVER, iid_probe,
                                       probe.put_void()), S_OK);
            EXPECT_EQ(probe->value(), 42);
            // The same call has just succeeded, so the refusal can only come from this forced
            // result.
            com::ScopedComFailure failure(com::ComCall::create_instance, E_ACCESSDENIED);
            com::ComPtr<IProbe> refused;
            EXPECT_EQ(CoCreateInstance(clsid_probe, nullptr, CLSCTX_INPROC_SERVER, iid_probe,
                                       refused.put_void()), E_ACCESSDENIED);
        }
        // Checked after the inner block, whose end releases the probe. It also covers the creation
        // refused with E_NOINTERFACE.
        EXPECT_EQ(live_probes, 0);
        CoUninitialize();
    });
}

}  // namespace

TEST(GuidText, BracedUpperCaseAndTooSmallBuffers) {
    // {6b0f3a52-1c2d-4e5f-8a9b-0c1d2e3f4a5b}, written back in upper case.
    WCHAR text[40] = {};
    // The result counts the terminator: 38 characters of text plus one. A buffer of 38 is thus one
    // short, gives 0 and keeps its first character.
    EXPECT_EQ(StringFromGUID2(clsid_probe, text, 40), 39);
    EXPECT_EQ(std::u16string(text), u"{6B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5B}");
    WCHAR small[38] = {u'x'};
    EXPECT_EQ(StringFromGUID2(clsid_probe, small, 38), 0);
    EXPECT_EQ(small[0], u'x');
}

TEST(GuidText, NewGuidsAreRandomVersionFour) {
    GUID a{}, b{};
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_FALSE(a == b);
    // The version is the top four bits of Data3, as 0x4E5F >> 12 is 4. The variant is the top two
    // bits of Data4[0], which must be binary 10: 0x8A & 0xC0 is 0x80.
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
    EXPECT_EQ(CoCreateGuid(nullptr), E_POINTER);
}
