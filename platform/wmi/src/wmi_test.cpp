// The locator's namespace lookup and the scripted volume-encryption
// provider: what a client walking it sees, its refusals and its failures.

#include <gtest/gtest.h>

#include <algorithm>

#include "com/activation.h"
#include "com/com_ptr.h"
#include "wmi/scripted_volumes.h"

namespace {

using com::ComPtr;
using wmi::ScriptedVolume;
using wmi::ScriptStep;

// Walks the provider as a client would: create the locator through COM, connect to the namespace,
// then query, enumerate and run the conversion method. One test covers the namespace lookup, one
// the values and refusals, and one injects a failure at each step in turn. Providers are
// registered with ScopedProvider, so no test leaves a name behind for the next. The fixture also
// checks after each test that the client released what it took.
constexpr char16_t full_name[] = u"\\\\.\\root\\cimv2\\security\\MicrosoftVolumeEncryption";

class Wmi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override {
        // The test body has returned by now, so its ComPtr locals are gone, and a count above zero
        // means a reference was leaked. The check covers the locator and the objects the provider
        // hands out, all of which count themselves.
        EXPECT_EQ(wmi::live_object_count(), 0u);
        CoUninitialize();
    }

    static ComPtr<IWbemLocator> locator() {
        ComPtr<IWbemLocator> l;
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so
        // cannot be used in a function that returns one.
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   l.put_void()), S_OK);
        return l;
    }

    static HRESULT connect(const char16_t* name, ComPtr<IWbemServices>& services) {
        com::Bstr resource(name);
        // The locator is a temporary released at the end of this statement, so the services have
        // to work without it.
        return locator()->ConnectServer(resource.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                        services.put());
    }

    static std::shared_ptr<wmi::ScriptedVolumeEncryption> script(std::vector<ScriptedVolume> volumes) {
        return std::make_shared<wmi::ScriptedVolumeEncryption>(std::move(volumes));
    }
};

TEST_F(Wmi, NamespacesAreFoundOnlyWhileAProviderServesThem) {
    ComPtr<IWbemServices> services;
    EXPECT_EQ(connect(full_name, services), WBEM_E_INVALID_NAMESPACE);
    {
        // The inner block bounds the registration: the name is served from here to the closing
        // brace. The script needs no volumes, as connecting does not look at them.
        wmi::ScopedProvider provider(wmi::volume_encryption_namespace, script({}));
        struct Case {
            const char16_t* name;
            HRESULT expected;
        };
        // Slashes and letter case do not matter and the local machine prefix is dropped. Another
        // machine's name stays part of the path and so matches nothing, and a parent namespace is
        // not served by a provider registered below it.
        const Case cases[] = {
            {full_name, S_OK},
            {u"root\\cimv2\\security\\MicrosoftVolumeEncryption", S_OK},
            {u"//./ROOT/CIMV2/Security/microsoftvolumeencryption", S_OK},
            {u"\\\\server\\root\\cimv2\\security\\MicrosoftVolumeEncryption", WBEM_E_INVALID_NAMESPACE},
            {u"\\\\.\\root\\cimv2", WBEM_E_INVALID_NAMESPACE},
            {u"", WBEM_E_INVALID_NAMESPACE},
        };
        for (const Case& c : cases) {
            // Each UTF-16 unit is narrowed to one char for the trace, which suits these ASCII
            // names.
            SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
            EXPECT_EQ(connect(c.name, services), c.expected);
            // The same pointer serves all cases, so this also checks that a refusal after a
            // success leaves it null.
            EXPECT_EQ(bool(services), c.expected == S_OK);
        }
        // A null resource is refused before the lookup, hence a different code from that of an
        // unknown name.
        EXPECT_EQ(locator()->ConnectServer(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                           services.put()), WBEM_E_INVALID_PARAMETER);
    }
    EXPECT_EQ(connect(full_name, services), WBEM_E_INVALID_NAMESPACE);
}

TEST_F(Wmi, ScriptedVolumesAreQueriedAndAnswerTheirConversionStatus) {
    // The three volumes differ in what is missing: nothing, the id, the status. The second appears
    // in the enumeration but cannot be named in an object path.
    wmi::ScopedProvider provider(wmi::volume_encryption_namespace,
                                 script({{u"\\\\?\\Volume{a}\\", 0}, {std::nullopt, 2}, {u"V2", std::nullopt}}));
    ComPtr<IWbemServices> services;
    ASSERT_EQ(connect(full_name, services), S_OK);
    // The two blanks after FROM check that runs of blanks between words are accepted.
    com::Bstr wql(u"WQL"), query(u"SELECT * FROM  Win32_EncryptableVolume");
    ComPtr<IEnumWbemClassObject> volumes;
    ASSERT_EQ(services->ExecQuery(wql.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                  nullptr, volumes.put()), S_OK);
    std::vector<VARTYPE> id_types;
    std::vector<std::u16string> ids;
    for (;;) {
        ComPtr<IWbemClassObject> volume;
        // Starts at a value Next cannot return for a count of 1, so the zero that ends the loop
        // must have been written by Next.
        ULONG returned = 9;
        const HRESULT hr = volumes->Next(WBEM_INFINITE, 1, volume.put(), &returned);
        // The end is told by the count: the third volume still comes with WBEM_S_NO_ERROR, and
        // only the fourth call returns none.
        if (returned == 0) {
            EXPECT_EQ(hr, WBEM_S_FALSE);
            break;
        }
        // A new variant for each volume, because Get overwrites its target without freeing a
        // string already there.
        com::Variant id;
        CIMTYPE type = 0;
        ASSERT_EQ(volume->Get(u"DeviceID", 0, id.get(), &type, nullptr), S_OK);
        id_types.push_back(id->vt);
        if (id->vt == VT_BSTR) {
            EXPECT_EQ(type, CIM_STRING);
            ids.emplace_back(id->bstrVal, SysStringLen(id->bstrVal));
        }
    }
    // Volumes come in script order. The one without an id adds a VT_NULL to the types but nothing
    // to the ids, hence three types and two ids.
    EXPECT_EQ(id_types, (std::vector<VARTYPE>{VT_BSTR, VT_NULL, VT_BSTR}));
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"\\\\?\\Volume{a}\\", u"V2"}));

    struct Case {
        const char16_t* path;
        const char16_t* method;
        HRESULT expected;
        VARTYPE status_type;
        LONG status;
    };
    // V2 exists but has no status, so the call succeeds and the value is null. V9 is well formed
    // but unknown, the fourth path lacks its closing quote, and Encrypt is refused by name
    // although its path is good.
    const Case cases[] = {
        {u"Win32_EncryptableVolume.DeviceID='\\\\?\\Volume{a}\\'", u"GetConversionStatus", S_OK, VT_I4, 0},
        {u"Win32_EncryptableVolume.DeviceID='V2'", u"GetConversionStatus", S_OK, VT_NULL, 0},
        {u"Win32_EncryptableVolume.DeviceID='V9'", u"GetConversionStatus", WBEM_E_NOT_FOUND, 0, 0},
        {u"Win32_EncryptableVolume.DeviceID='V2", u"GetConversionStatus", WBEM_E_INVALID_OBJECT_PATH, 0, 0},
        {u"Win32_EncryptableVolume.DeviceID='V2'", u"Encrypt", WBEM_E_INVALID_METHOD, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        com::Bstr path(c.path), method(c.method);
        ComPtr<IWbemClassObject> out;
        ASSERT_EQ(services->ExecMethod(path.get(), method.get(), 0, nullptr, nullptr, out.put(), nullptr),
                  c.expected);
        // Refused calls have no output object to read; the last two fields of their cases are
        // placeholders.
        if (c.expected != S_OK) continue;
        com::Variant status;
        ASSERT_EQ(out->Get(u"ConversionStatus", 0, status.get(), nullptr, nullptr), S_OK);
        EXPECT_EQ(status->vt, c.status_type);
        if (c.status_type == VT_I4) {
            EXPECT_EQ(status->lVal, c.status);
        }
    }

    struct Query {
        const char16_t* language;
        const char16_t* text;
        HRESULT expected;
    };
    // Keywords, class and language match in any case. The language is judged before the text, so a
    // good query in "SQL" is still refused, and another class gets a different code from a query
    // of the wrong shape.
    const Query queries[] = {
        {u"wql", u"select * from win32_encryptablevolume", S_OK},
        {u"SQL", u"SELECT * FROM Win32_EncryptableVolume", WBEM_E_INVALID_QUERY_TYPE},
        {u"WQL", u"SELECT * FROM Win32_Volume", WBEM_E_INVALID_CLASS},
        {u"WQL", u"SELECT DeviceID FROM Win32_EncryptableVolume", WBEM_E_INVALID_QUERY},
        {u"WQL", u"", WBEM_E_INVALID_QUERY},
    };
    for (const Query& q : queries) {
        com::Bstr language(q.language), text(q.text);
        ComPtr<IEnumWbemClassObject> result;
        EXPECT_EQ(services->ExecQuery(language.get(), text.get(), 0, nullptr, result.put()), q.expected);
    }
}

TEST_F(Wmi, TheClassGivesTheMethodSignatureAndEveryStepCanBeMadeToFail) {
    // The provider does not return this code of its own accord, so finding it among the results
    // points to the scripted step.
    const HRESULT injected = WBEM_E_ACCESS_DENIED;
    struct Case {
        ScriptStep step;
        const char* name;
    };
    const Case cases[] = {
        {ScriptStep::connect, "connect"},         {ScriptStep::get_object, "get object"},
        {ScriptStep::get_method, "get method"},   {ScriptStep::exec_query, "query"},
        {ScriptStep::next, "next"},               {ScriptStep::get_device_id, "device id"},
        {ScriptStep::exec_method, "exec method"}, {ScriptStep::get_status, "status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own script, so failures do not pile up from one case to the next; the
        // failure is set before anything connects.
        auto provider_script = script({{u"V1", 3}});
        provider_script->fail_at(c.step, injected);
        wmi::ScopedProvider provider(wmi::volume_encryption_namespace, provider_script);
        std::vector<HRESULT> results;
        ComPtr<IWbemServices> services;
        results.push_back(connect(full_name, services));
        // The braces below are needed for this jump: C++ forbids jumping past the initialisation
        // of a variable into its scope, and the block ends the scope of its locals before the
        // label.
        if (!services) goto check;
        {
            com::Bstr class_name(u"Win32_EncryptableVolume");
            ComPtr<IWbemClassObject> klass, in, out_signature;
            results.push_back(services->GetObject(class_name.get(), 0, nullptr, klass.put(), nullptr));
            // A call that needs an object from an earlier step is skipped when that step failed,
            // so one injected failure is recorded once and has no follow-up errors.
            if (klass) results.push_back(klass->GetMethod(u"GetConversionStatus", 0, in.put(), out_signature.put()));
            com::Bstr wql(u"WQL"), query(u"SELECT * FROM Win32_EncryptableVolume");
            ComPtr<IEnumWbemClassObject> volumes;
            results.push_back(services->ExecQuery(wql.get(), query.get(), 0, nullptr, volumes.put()));
            ComPtr<IWbemClassObject> volume;
            ULONG returned = 0;
            if (volumes) results.push_back(volumes->Next(WBEM_INFINITE, 1, volume.put(), &returned));
            com::Variant id, status;
            // Only the id is read here. Reading ConversionStatus as well would record the
            // get_status failure twice, since the same check guards the method's output.
            if (volume) results.push_back(volume->Get(u"DeviceID", 0, id.get(), nullptr, nullptr));
            com::Bstr path(u"Win32_EncryptableVolume.DeviceID='V1'"), method(u"GetConversionStatus");
            ComPtr<IWbemClassObject> out;
            // The path is written out rather than built from the enumerated volume, so this step
            // runs even when the query or Next failed. The input object may be null then or not;
            // the provider ignores it.
            results.push_back(services->ExecMethod(path.get(), method.get(), 0, nullptr, in.get(), out.put(), nullptr));
            if (out) results.push_back(out->Get(u"ConversionStatus", 0, status.get(), nullptr, nullptr));
            // The last result is S_OK only when the status itself was read, so the variant is
            // examined only once it has been filled.
            if (results.back() == S_OK) {
                EXPECT_EQ(status->lVal, 3);
            }
        }
    check:
        // Exactly the chosen step failed, with the chosen code.
        EXPECT_EQ(std::count(results.begin(), results.end(), injected), 1);
        // Together with the count above, this rules out any other nonzero result. With next
        // failing, for example, seven results are recorded, as the id is not read, and six of them
        // must be S_OK.
        EXPECT_EQ(std::count_if(results.begin(), results.end(), [](HRESULT hr) { return hr != S_OK; }), 1);
    }
}

}  // namespace
