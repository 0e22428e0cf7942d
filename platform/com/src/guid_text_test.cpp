// Class ids as text both ways, ProgIDs, the task allocator and VT_BOOL.

#include <gtest/gtest.h>

#include <string>

#include "com/guid_text.h"
#include "com/registrar.h"
#include "com/task_memory.h"
#include "com/variant.h"
#include "support/temp_machine.h"

namespace {

// {6B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5B}
constexpr CLSID clsid_probe{0x6b0f3a52, 0x1c2d, 0x4e5f, {0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b}};

TEST(GuidText, ClassIdsReadInAnyCase) {
    struct Case { const char* name; const char16_t* text; HRESULT expected; };
    // "short group" still has 38 characters, so it passes the length check and fails at index 9,
    // where a '2' stands in place of the dash. "sign inside" fails at index 1, because digits are
    // matched one by one and no sign is accepted.
    const Case cases[] = {
        {"upper case", u"{6B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5B}", S_OK},
        {"lower case", u"{6b0f3a52-1c2d-4e5f-8a9b-0c1d2e3f4a5b}", S_OK},
        {"mixed case", u"{6b0F3A52-1C2d-4e5F-8a9B-0c1D2E3f4A5b}", S_OK},
        {"no braces", u"6B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5B", CO_E_CLASSSTRING},
        {"one brace", u"{6B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5B", CO_E_CLASSSTRING},
        {"text after it", u"{6B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5B}x", CO_E_CLASSSTRING},
        {"short group", u"{6B0F3A5-21C2D-4E5F-8A9B-0C1D2E3F4A5B}", CO_E_CLASSSTRING},
        {"not hex", u"{6B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5G}", CO_E_CLASSSTRING},
        {"sign inside", u"{+B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5B}", CO_E_CLASSSTRING},
        {"short", u"{6B0F3A52}", CO_E_CLASSSTRING},
        {"empty", u"", CO_E_CLASSSTRING},
        {"a ProgID", u"VxTest.Activator.1", CO_E_CLASSSTRING},
        {"null", nullptr, CO_E_CLASSSTRING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Data1 starts at a value that differs from the probe's, so an untouched result can
        // neither pass for a successful read nor hide a partial write.
        CLSID read{0xFFFFFFFF, 0, 0, {}};
        EXPECT_EQ(CLSIDFromString(c.text, &read), c.expected);
        // Checks both directions: accepted texts must give the probe, rejected ones must not.
        EXPECT_EQ(read == clsid_probe, c.expected == S_OK);
        if (c.expected != S_OK) {
            EXPECT_EQ(read.Data1, 0xFFFFFFFFu);  // untouched
        }
        IID iid{};
        EXPECT_EQ(IIDFromString(c.text, &iid), c.expected);
    }
    // The text is valid here, so the null output pointer alone causes the error.
    EXPECT_EQ(CLSIDFromString(u"{6B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5B}", nullptr), E_INVALIDARG);
}

TEST(GuidText, StringFromClsidIsBracedUpperCaseTaskMemory) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(clsid_probe, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{6B0F3A52-1C2D-4E5F-8A9B-0C1D2E3F4A5B}");
    // Reading the text back shows that no field was lost or swapped on the way out.
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(back == clsid_probe);
    CoTaskMemFree(text);
    EXPECT_EQ(StringFromCLSID(clsid_probe, nullptr), E_INVALIDARG);

    // A zero-byte request must still give a real block, one that can be grown and freed like
    // others; freeing null must do nothing.
    void* block = CoTaskMemAlloc(0);
    ASSERT_NE(block, nullptr);
    block = CoTaskMemRealloc(block, 64);
    ASSERT_NE(block, nullptr);
    CoTaskMemFree(block);
    CoTaskMemFree(nullptr);
}

TEST(GuidText, ProgIdsNameTheirClassInHkcr) {
    TempMachine machine;
    // One ProgID holds a readable class id in lower case, the other a string that is no class id.
    ASSERT_EQ(com::run_registry_script(u"HKCR { VxTest.Probe.1 { CLSID = s '{6b0f3a52-1c2d-4e5f-8a9b-0c1d2e3f4a5b}' } "
                                       u"VxTest.Broken { CLSID = s 'not a class id' } }",
                                       {}, true),
              S_OK);
    CLSID found{};
    // The name differs in case from the registered key, as registry key names compare without
    // regard to case.
    EXPECT_EQ(CLSIDFromProgID(u"vxtest.probe.1", &found), S_OK);
    EXPECT_TRUE(found == clsid_probe);
    // Here the key opens and its text fails to parse; for the next name the key itself is absent.
    // Callers get the same code for both.
    EXPECT_EQ(CLSIDFromProgID(u"VxTest.Broken", &found), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(u"VxTest.Missing", &found), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(nullptr, &found), E_INVALIDARG);
}

TEST(Variant, BooleansCopyAndClearWithoutOwningAnything) {
    com::Variant flag;
    flag.get()->vt = VT_BOOL;
    flag.get()->boolVal = VARIANT_TRUE;
    com::Variant copy;
    // The destination starts out owning a string, so the copy has to release an old value as well
    // as set a new one.
    copy.get()->vt = VT_BSTR;
    copy.get()->bstrVal = SysAllocString(u"replaced");  // freed by the copy
    ASSERT_EQ(VariantCopy(copy.get(), flag.get()), S_OK);
    EXPECT_EQ(copy->vt, VT_BOOL);
    EXPECT_EQ(copy->boolVal, VARIANT_TRUE);
    // Clearing the source resets its type to VT_EMPTY; the copy is checked again afterwards
    // because it must not depend on the source.
    EXPECT_EQ(VariantClear(flag.get()), S_OK);
    EXPECT_EQ(flag->vt, VT_EMPTY);
    EXPECT_EQ(copy->boolVal, VARIANT_TRUE);
}

}  // namespace
