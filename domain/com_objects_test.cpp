// The four domain objects called in the process through the program's
// object map: command and argument checks, what each outcome writes to the
// out parameters, the quiet code, and the handler seam.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "com_test_objects.h"
#include "context_test_fixture.h"
#include "domain_handlers.h"
#include "domain_methods.h"
#include "support/recording_sink.h"
#include "testing/scripted_handlers.h"
#include "vxlx/binding_test_hooks.h"
#include "win32/text.h"

namespace {

using namespace domain_test;
using O = DomainObject;
using M = Method;

// Runs the program's own object map over scripted handlers, so a test can choose each handler's
// outcome. The constructor swaps the handlers in and the destructor puts the earlier ones back,
// which keeps later tests unaffected. Each call works on a fresh object that make gets from its
// class factory.
class ComObjectsTest : public ContextTest {
protected:
    // The handlers are in place before the module can create any object. The error description is
    // scripted as empty, and the texts the tests expect with it are the plain "KRD error code"
    // ones.
    explicit ComObjectsTest(const char* settings = settings_traced) : ContextTest(settings) {
        clear_handler_script();
        previous_ = VXLX_set_domain_handlers(scripted_handlers());
        module_.init(VXLX_service_object_map(), nullptr);
        ui_double::script("VXUI_get_error_description", {0, u"", {}});
    }
    // Undoes the constructor in reverse order: the module ends while the scripted handlers are
    // still installed, and the script is cleared last.
    ~ComObjectsTest() override {
        module_.term();
        VXLX_set_domain_handlers(std::move(previous_));
        clear_handler_script();
    }

    // The factory is released on return, so the object alone keeps the module locked, which the
    // lock count test relies on. The checks in here do not stop the test: without a factory or an
    // object the result is null, and callers have to test for it.
    com::ComPtr<IUnknown> make(O object) {
        com::ComPtr<IClassFactory> factory;
        EXPECT_EQ(module_.get_class_object(clsid_of(object), IID_IClassFactory, factory.put_void()),
                  S_OK);
        com::ComPtr<IUnknown> made;
        if (factory) {
            EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, made.put_void()), S_OK);
        }
        return made;
    }
    HRESULT call(O object, M method, int command, const VARIANT& input, VARIANT* output,
                 LONG* result, BSTR* error) {
        // Holds the object until the method has returned. If none was made the answer is
        // E_UNEXPECTED, which no table row names.
        const com::ComPtr<IUnknown> made = make(object);
        return made ? call_method(made.get(), object, method, command, input, output, result, error)
                    : E_UNEXPECTED;
    }
    // For calls that pass all three out pointers; a call with a null one needs the longer
    // overload.
    HRESULT call(O object, M method, int command, const VARIANT& input, Outs& outs) {
        return call(object, method, command, input, &outs.output, &outs.result, &outs.error);
    }

    com::ServerModule module_;
    // The handlers found at construction, kept only to be moved back by the destructor.
    VXLX_domain_handlers previous_;
};

// Which out pointer a row passes as null.
enum class Null { none, output, result };

// A refused call returns its HRESULT and nothing else: no out parameter is written, no handler
// runs and no event is logged. The codes differ by object and even by method, so one common check
// for all four objects would break rows of this table.
TEST_F(ComObjectsTest, CommandsAndArgumentsAreCheckedBeforeAnyHandlerRuns) {
    struct Case {
        const char* name;
        O object;
        M method;
        int command;
        VARTYPE input;
        Null null;
        HRESULT expected;
    };
    const HRESULT bad_command = VXLX_E_INVALID_COMMAND, bad_argument = VXLX_E_INVALID_ARGUMENT;
    // The activator's methods answer null pointers in opposite ways: Get gives E_INVALIDARG for
    // the output and E_POINTER for the result, Set the reverse. Policy Get answers a wrong command
    // with bad_argument, policy Set with bad_command. Token Get refuses even the command that
    // token Set takes, and with a null output it still answers bad_command, so there the command's
    // answer wins.
    const Case cases[] = {
        {"activator Get, a Set command", O::activator, M::get, eDA_ACTIVATE_DOMAIN, VT_BSTR, Null::none, bad_command},
        {"activator Get, negative", O::activator, M::get, -1, VT_BSTR, Null::none, bad_command},
        {"activator Get, no output", O::activator, M::get, eDA_GET_ALL_INFO, VT_BSTR, Null::output, E_INVALIDARG},
        {"activator Get, no result", O::activator, M::get, eDA_GET_ALL_INFO, VT_BSTR, Null::result, E_POINTER},
        {"activator Set, the Get command", O::activator, M::set, eDA_GET_ALL_INFO, VT_BSTR, Null::none, bad_command},
        {"activator Set, unknown command", O::activator, M::set, 8, VT_BSTR, Null::none, bad_command},
        {"activator Set, input not a BSTR", O::activator, M::set, eDA_SET_USER, VT_I4, Null::none, E_INVALIDARG},
        {"activator Set, no result", O::activator, M::set, eDA_ACTIVATE_DOMAIN, VT_BSTR, Null::result, E_INVALIDARG},
        {"activator Set, no output", O::activator, M::set, eDA_SET_USER, VT_BSTR, Null::output, E_POINTER},
        {"authentication, another command", O::authentication, M::get, eDA_GET_ALL_INFO, VT_BSTR, Null::none, bad_command},
        {"authentication, no output", O::authentication, M::get, eGET_AUTH_BOOT_STATUS, VT_BSTR, Null::output, bad_argument},
        {"authentication, no result", O::authentication, M::get, eGET_AUTH_BOOT_STATUS, VT_BSTR, Null::result, E_POINTER},
        {"policy Get, its Set command", O::policy_manager, M::get, eDPM_SET_ALL_POLCIES, VT_BSTR, Null::none, bad_argument},
        {"policy Get, negative", O::policy_manager, M::get, -7, VT_BSTR, Null::none, bad_argument},
        {"policy Get, no output", O::policy_manager, M::get, eDPM_GET_CAPABILITIES, VT_BSTR, Null::output, bad_argument},
        {"policy Get, no result", O::policy_manager, M::get, eDPM_GET_ALL_POLICIES, VT_BSTR, Null::result, E_POINTER},
        {"policy Set, a Get command", O::policy_manager, M::set, eDPM_GET_ALL_POLICIES, VT_BSTR, Null::none, bad_command},
        {"policy Set, input empty", O::policy_manager, M::set, eDPM_SET_ALL_POLCIES, VT_EMPTY, Null::none, bad_argument},
        {"policy Set, no result", O::policy_manager, M::set, eDPM_SET_ALL_POLCIES, VT_BSTR, Null::result, E_POINTER},
        {"token Get, any command", O::token_config_manager, M::get, eTCM_SET_USER_TOKEN_CREDENTIALS, VT_BSTR, Null::none, bad_command},
        {"token Get, no output", O::token_config_manager, M::get, 0, VT_BSTR, Null::output, bad_command},
        {"token Set, another command", O::token_config_manager, M::set, eDA_SET_USER, VT_BSTR, Null::none, bad_command},
        {"token Set, input null", O::token_config_manager, M::set, eTCM_SET_USER_TOKEN_CREDENTIALS, VT_NULL, Null::none, bad_argument},
        {"token Set, input UI4", O::token_config_manager, M::set, eTCM_SET_USER_TOKEN_CREDENTIALS, VT_UI4, Null::none, bad_argument},
        {"token Set, no result", O::token_config_manager, M::set, eTCM_SET_USER_TOKEN_CREDENTIALS, VT_BSTR, Null::result, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input input(c.input);
        // A BSTR row gets a real text, so its refusal comes from the command or the pointer under
        // test. The other rows carry only a type, which is the very thing they test.
        if (c.input == VT_BSTR) input.value.bstrVal = SysAllocString(u"<doc/>");
        Outs outs;
        // Only the out parameter named by the row becomes null; the error pointer is given in
        // every row.
        EXPECT_EQ(call(c.object, c.method, c.command, input.value,
                       c.null == Null::output ? nullptr : &outs.output,
                       c.null == Null::result ? nullptr : &outs.result, &outs.error),
                  c.expected);
        EXPECT_TRUE(outs.output_untouched());
        EXPECT_TRUE(outs.result_untouched());
        EXPECT_TRUE(outs.error_untouched());
    }
    // Checked after the loop, so it holds for all rows together.
    EXPECT_EQ(handler_calls(), "");
    EXPECT_TRUE(events().empty());
}

// Three refused calls leave three messages in the order of the calls. In the second the result
// pointer is null, traced as 00000000, and the input type is VT_I4, traced as its number 3.
TEST_F(ComObjectsTest, CheckFailuresAreTracedWithTheClassName) {
    RecordingSink sink;
    Input bstr(u"<doc/>");
    Input number(VT_I4);
    Outs outs;
    call(O::policy_manager, M::get, 2, bstr.value, outs);
    call(O::activator, M::set, eDA_SET_USER, number.value, &outs.output, nullptr, &outs.error);
    call(O::token_config_manager, M::get, 0, bstr.value, outs);
    std::vector<std::string> messages;
    for (const std::string& line : sink.lines()) {
        // The cut is made after the first colon and blank, which follow the class name, so the
        // colon inside "invalid argument: 00000000 3" stays part of the message.
        if (line.starts_with("CI")) messages.push_back(line.substr(line.find(": ") + 2));
        if (line.starts_with("+ ")) {
            EXPECT_TRUE(line.starts_with("+ CIVxLx")) << line;
        }
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Invalid command 2", "invalid argument: 00000000 3",
                                                  "Invalid function call"}));
}

// Shows how an outcome reaches the caller. A handler's error code still returns S_OK, with a
// mapped number in result and a text in error, so a caller has to look at result as well. An
// unhandled exception returns E_FAIL with a text but no result. On success result and error are
// left as they were, not set to zero or empty.
TEST_F(ComObjectsTest, OutParametersOfEachOutcome) {
    struct Case {
        const char* name;
        O object;
        M method;
        int command;
        const char16_t* operation;  // the handler's script name
        const char16_t* action;     // its script (empty: none)
        const char16_t* input;      // null: a null BSTR
        HRESULT expected;
        // Expected outs; null: left as it was.
        const char16_t* output;
        // Since 0 selects the untouched check, a row cannot ask for a written 0.
        std::uint32_t result;  // 0: untouched
        const char16_t* error;
    };
    // The text has the code's hex digits in lower case, though the scripts below give them in
    // upper case.
    const char16_t* code_text = u"KRD error code: e0800029";
    // With an empty script a Get answers an element named after the operation, and activate_domain
    // gives back its input. When a handler fails with a code, the activator's Set commands write
    // an empty output, while the Get commands leave output untouched; the policy and token Set
    // rows leave it untouched in every outcome. Codes are mapped, not copied: E0800029 becomes
    // 8651018E, E0800007 from authentication becomes 1, and E0800026 from the policy manager
    // becomes 80FFFFFF.
    const Case cases[] = {
        {"activator Get answers", O::activator, M::get, eDA_GET_ALL_INFO, u"get_all_info", u"", u"<x/>", S_OK, u"<get_all_info/>", 0, nullptr},
        {"activator Get, empty answer", O::activator, M::get, eDA_GET_ALL_INFO, u"get_all_info", u"text:", u"<x/>", S_OK, u"", 0, nullptr},
        {"activator Get fails with a code", O::activator, M::get, eDA_GET_ALL_INFO, u"get_all_info", u"code:E0800029", u"<x/>", S_OK, nullptr, 0x8651018E, code_text},
        {"activator Get, unhandled", O::activator, M::get, eDA_GET_ALL_INFO, u"get_all_info", u"unhandled", u"<x/>", E_FAIL, nullptr, 0, u"Unhandled exception"},
        {"activate answers", O::activator, M::set, eDA_ACTIVATE_DOMAIN, u"activate_domain", u"", u"<in/>", S_OK, u"<in/>", 0, nullptr},
        {"activate, foreign domain", O::activator, M::set, eDA_ACTIVATE_DOMAIN, u"activate_domain", u"text:", u"<in/>", S_OK, u"", 0, nullptr},
        {"activate fails", O::activator, M::set, eDA_ACTIVATE_DOMAIN, u"activate_domain", u"code:E0800029", u"<in/>", S_OK, u"", 0x8651018E, code_text},
        {"activate, unhandled", O::activator, M::set, eDA_ACTIVATE_DOMAIN, u"activate_domain", u"unhandled", u"<in/>", E_FAIL, nullptr, 0, u"Unhandled exception"},
        {"activate, null BSTR is empty", O::activator, M::set, eDA_ACTIVATE_DOMAIN, u"activate_domain", u"", nullptr, S_OK, u"", 0, nullptr},
        {"set user succeeds", O::activator, M::set, eDA_SET_USER, u"set_user", u"", u"<in/>", S_OK, u"", 0, nullptr},
        {"set user fails", O::activator, M::set, eDA_SET_USER, u"set_user", u"code:E0800029", u"<in/>", S_OK, u"", 0x8651018E, code_text},
        {"authentication answers", O::authentication, M::get, eGET_AUTH_BOOT_STATUS, u"get_auth_boot_status", u"", u"", S_OK, u"<get_auth_boot_status/>", 0, nullptr},
        {"authentication, not activated", O::authentication, M::get, eGET_AUTH_BOOT_STATUS, u"get_auth_boot_status", u"code:E0800007", u"", S_OK, nullptr, 1, u"KRD error code: e0800007"},
        {"all policies", O::policy_manager, M::get, eDPM_GET_ALL_POLICIES, u"get_all_policies", u"", u"", S_OK, u"<get_all_policies/>", 0, nullptr},
        {"capabilities fail", O::policy_manager, M::get, eDPM_GET_CAPABILITIES, u"get_capabilities", u"code:E0800029", u"", S_OK, nullptr, 0x8651018E, code_text},
        {"set policies", O::policy_manager, M::set, eDPM_SET_ALL_POLCIES, u"set_all_policies", u"", u"<p/>", S_OK, nullptr, 0, nullptr},
        {"set policies, no row", O::policy_manager, M::set, eDPM_SET_ALL_POLCIES, u"set_all_policies", u"code:E0800026", u"<p/>", S_OK, nullptr, 0x80FFFFFF, u"KRD error code: e0800026"},
        {"token credentials", O::token_config_manager, M::set, eTCM_SET_USER_TOKEN_CREDENTIALS, u"set_user_token_credentials", u"", u"<t/>", S_OK, nullptr, 0, nullptr},
        {"token credentials, unhandled", O::token_config_manager, M::set, eTCM_SET_USER_TOKEN_CREDENTIALS, u"set_user_token_credentials", u"unhandled", u"<t/>", E_FAIL, nullptr, 0, u"Unhandled exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for every row, so no row depends on what earlier calls did to this script.
        ui_double::script("VXUI_get_error_description", {0, u"", {}});
        script_handler(c.operation, c.action);
        // A null pointer gives the null BSTR. As activate_domain hands its input back, the empty
        // output of that row shows that the handler received an empty text.
        Input input(c.input);
        Outs outs;
        EXPECT_EQ(call(c.object, c.method, c.command, input.value, outs), c.expected);
        if (c.output)
            EXPECT_EQ(outs.output_text(), c.output);
        else
            EXPECT_TRUE(outs.output_untouched());
        if (c.result)
            EXPECT_EQ(static_cast<std::uint32_t>(outs.result), c.result);
        else
            EXPECT_TRUE(outs.result_untouched());
        if (c.error)
            EXPECT_EQ(outs.error_text(), c.error);
        else
            EXPECT_TRUE(outs.error_untouched());
        // Leaves no failing script behind for the rows that follow.
        script_handler(c.operation, u"");
    }
}

// A null error pointer is no argument error, unlike a null output or result: the text is dropped,
// while the HRESULT and the result code stay the same.
TEST_F(ComObjectsTest, ANullErrorPointerStillGetsTheResultCode) {
    script_handler(u"set_user", u"code:E0800029");
    Input input(u"<in/>");
    Outs outs;
    EXPECT_EQ(call(O::activator, M::set, eDA_SET_USER, input.value, &outs.output, &outs.result,
                   nullptr),
              S_OK);
    EXPECT_EQ(static_cast<std::uint32_t>(outs.result), 0x8651018Eu);
    EXPECT_EQ(outs.output_text(), u"");
    script_handler(u"set_user", u"unhandled");
    // outs still holds what the first call wrote, so only the HRESULT can be checked here.
    EXPECT_EQ(call(O::activator, M::set, eDA_SET_USER, input.value, &outs.output, &outs.result,
                   nullptr),
              E_FAIL);
}

// The input stays the caller's: afterwards the VARIANT must hold the same BSTR pointer, and the
// output must be another allocation, because the caller frees each of them.
TEST_F(ComObjectsTest, TheCallerKeepsItsInputAndTheHandlerSeesItWhole) {
    const std::u16string document = u"<doc>" + std::u16string(100000, u'x') + u"</doc>";
    Input input(document.c_str());
    const BSTR before = input.value.bstrVal;
    Outs outs;
    EXPECT_EQ(call(O::activator, M::set, eDA_ACTIVATE_DOMAIN, input.value, outs), S_OK);
    EXPECT_EQ(input.value.bstrVal, before);
    EXPECT_EQ(outs.output_text(), document);
    EXPECT_NE(outs.output.bstrVal, before);
    // The length is 5 + 100000 + 6 = 100011 characters, so a text cut short on its way would show
    // in the handler's record.
    EXPECT_EQ(handler_calls(), "activate_domain " + std::to_string(document.size()) + "\n");
}

// Code 1A reaches the caller like any other failure, as S_OK with a mapped result, but the
// authentication object logs no event for it. The activator logs one from Get and one from Set.
TEST_F(ComObjectsTest, TheQuietCodeIsLoggedExceptFromTheAuthenticationObject) {
    Input input(u"<in/>");
    for (const char16_t* operation : {u"get_auth_boot_status", u"get_all_info", u"set_user"})
        script_handler(operation, u"code:0000001A");
    Outs a, b, c;
    EXPECT_EQ(call(O::authentication, M::get, eGET_AUTH_BOOT_STATUS, input.value, a), S_OK);
    EXPECT_EQ(static_cast<std::uint32_t>(a.result), 0x86510003u);
    // Has to come before the activator calls, which add events of their own.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(call(O::activator, M::get, eDA_GET_ALL_INFO, input.value, b), S_OK);
    EXPECT_EQ(call(O::activator, M::set, eDA_SET_USER, input.value, c), S_OK);
    const auto records = events();
    ASSERT_EQ(records.size(), 2u);
    // The 19 characters end with the blank after 1a, so the number must stand without leading
    // zeros, and the rest of the record is left open.
    EXPECT_EQ(records[0].strings[0].substr(0, 19), u"KRD error code: 1a ");
}

// Covers two ways to have no handler: the activator has no maker at all, and the policy manager's
// maker returns a null pointer. Both must end as E_FAIL at the COM boundary, not as an exception
// in the caller.
TEST_F(ComObjectsTest, AMissingHandlerIsAnUnhandledException) {
    VXLX_domain_handlers handlers = scripted_handlers();
    handlers.activator = nullptr;
    handlers.policy_manager = [] { return std::unique_ptr<VXLX_policy_manager_handler>(); };
    // What comes back is the fixture's scripted set, which is put in place again at the end of the
    // test; the destructor then restores previous_ as usual.
    const VXLX_domain_handlers scripted = VXLX_set_domain_handlers(std::move(handlers));
    Input input(u"<in/>");
    Outs a, b;
    EXPECT_EQ(call(O::activator, M::get, eDA_GET_ALL_INFO, input.value, a), E_FAIL);
    EXPECT_EQ(a.error_text(), u"Unhandled exception");
    EXPECT_EQ(call(O::policy_manager, M::set, eDPM_SET_ALL_POLCIES, input.value, b), E_FAIL);
    EXPECT_TRUE(b.result_untouched());
    VXLX_set_domain_handlers(scripted);
}

// An object locks the module once, from its creation until its last reference goes.
// IID_IGWDomainActivator is refused by all four objects, the activator included, and the module
// does not take it as a class id either.
TEST_F(ComObjectsTest, ObjectsAnswerTheirInterfaceAndHoldTheModule) {
    for (O object : {O::activator, O::authentication, O::policy_manager, O::token_config_manager}) {
        com::ComPtr<IUnknown> made = make(object);
        ASSERT_TRUE(made);
        EXPECT_EQ(module_.lock_count(), 1);
        com::ComPtr<IUnknown> same;
        EXPECT_EQ(made->QueryInterface(iid_of(object), same.put_void()), S_OK);
        com::ComPtr<IUnknown> other;
        EXPECT_EQ(made->QueryInterface(IID_IGWDomainActivator, other.put_void()), E_NOINTERFACE);
        // Both references must go before the count can drop, because either of them keeps the
        // object alive.
        same.reset();
        made.reset();
        EXPECT_EQ(module_.lock_count(), 0);
    }
    com::ComPtr<IClassFactory> factory;
    EXPECT_EQ(module_.get_class_object(IID_IGWDomainActivator, IID_IClassFactory,
                                       factory.put_void()),
              CLASS_E_CLASSNOTAVAILABLE);
}

// The four Set commands with the object, root and handler operation of each.
struct SetCommand {
    O object;
    int command;
    // The name of the document's root element, used both to build the input and to find the traced
    // message.
    const char16_t* root;
    const char16_t* operation;
};
const SetCommand set_commands[] = {
    {O::activator, eDA_ACTIVATE_DOMAIN, u"DA_ActivateDomain", u"activate_domain"},
    {O::activator, eDA_SET_USER, u"DA_SetUserInput", u"set_user"},
    {O::policy_manager, eDPM_SET_ALL_POLCIES, u"DPM_SetAllPoliciesInput", u"set_all_policies"},
    {O::token_config_manager, eTCM_SET_USER_TOKEN_CREDENTIALS, u"TCM_SetUserInput",
     u"set_user_token_credentials"},
};

// A text of 32 characters that is easy to search for: finding any of it in a trace line means the
// key got out.
const std::string traced_key = "WhPIfiGfRLBtAuc4kVyvFnvUDmPyhSrJ";

// A Set input holding the key in a key element hidden by a comment the
// reader ends early, and in a key element nested in a domain's name.
std::u16string input_with_keys(const std::u16string& root) {
    // The input has no Version element, so the Version 0 expected in the trace comes from the
    // binder's message and not from the text.
    const std::u16string key = win32::utf8_to_utf16(traced_key);
    return u"<" + root + u"><!-- -- ><SymmetricKey>" + key +
           u"</SymmetricKey><!-- --><SystemPolicy><DomainPolicy><Domain><Name><SymmetricKey>" +
           key + u"</SymmetricKey></Name></Domain></DomainPolicy></SystemPolicy></" + root + u">";
}

// Each Set traces its input as the binder reads that command's message,
// never as the text came, and before the handler runs: a key the text hides
// in markup stays out of the trace, also when the handler then refuses the
// document. The trace is the document's one extra reading.
TEST_F(ComObjectsTest, residue_each_set_traces_its_input_as_the_binder_reads_it) {
    // The context is made before the loop, so whatever its creation traces or reads stays outside
    // the sinks and the counts below.
    VXLX_application_context::instance();
    for (const SetCommand& c : set_commands) {
        const std::u16string root(c.root);
        SCOPED_TRACE(win32::utf16_to_utf8(root));
        // The handler refuses the document, which must not change what was traced before it ran.
        script_handler(c.operation, u"code:E0800003");
        Input input(input_with_keys(root).c_str());
        Outs outs;
        RecordingSink sink;
        // The counter runs on from call to call, so only the difference is compared. The scripted
        // handler adds nothing to it, as the test without tracing shows with its 0.
        const std::size_t before = vx_binding::test::documents_read();
        EXPECT_EQ(call(c.object, M::set, c.command, input.value, outs), S_OK);
        EXPECT_EQ(vx_binding::test::documents_read() - before, 1u);
        EXPECT_EQ(static_cast<std::uint32_t>(outs.result), 0x8651016Du);
        std::string all;
        for (const std::string& line : sink.lines()) {
            // Searching for the first 8 characters also finds a key that was cut short in the
            // trace.
            EXPECT_EQ(line.find(traced_key.substr(0, 8)), std::string::npos) << line;
            // The lines are joined, so the searches below still work if the message is spread over
            // several of them.
            all += line;
        }
        EXPECT_NE(all.find("<" + win32::utf16_to_utf8(root) + "><Version>0</Version>"),
                  std::string::npos) << all;
        // The element nested in Name takes 14 + 32 + 15 = 61 characters: opening tag, key and
        // closing tag. The trace gives this number in place of the content.
        EXPECT_NE(all.find("<Name>[" + std::to_string(14 + traced_key.size() + 15) +
                           " characters with markup]</Name>"),
                  std::string::npos) << all;
        script_handler(c.operation, u"");
    }
}

class UntracedComObjectsTest : public ComObjectsTest {
protected:
    // These settings replace the base fixture's traced ones and hold nothing but a boot message,
    // which leaves tracing off.
    UntracedComObjectsTest() : ComObjectsTest("[disk]\nboot.message=From the INI\n") {}
};

// With tracing off the context wants no lines, so a Set does not read its
// document for the trace: the handler is its one reader.
TEST_F(UntracedComObjectsTest, WithTracingOffASetReadsNoDocumentForTheTrace) {
    VXLX_application_context::instance();
    for (const SetCommand& c : set_commands) {
        const std::u16string root(c.root);
        SCOPED_TRACE(win32::utf16_to_utf8(root));
        Input input(input_with_keys(root).c_str());
        Outs outs;
        const std::size_t before = vx_binding::test::documents_read();
        EXPECT_EQ(call(c.object, M::set, c.command, input.value, outs), S_OK);
        // The same input gives a difference of 1 with tracing on, so the 0 shows that the extra
        // reading is skipped and not just its output.
        EXPECT_EQ(vx_binding::test::documents_read() - before, 0u);
    }
}

}  // namespace
