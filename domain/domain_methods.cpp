// The domain objects' Get and Set bodies: checks first, then the handler
// inside the error boundary that turns its code into a host result.

#include "domain_methods.h"

#include <cstdint>
#include <span>

#include "domain_handlers.h"
#include "ob_error.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/secure.h"
#include "vxlx/xml_binder.h"

namespace {

using QuietCodes = std::span<const std::uint32_t>;

constexpr std::uint32_t authentication_quiet[] = {VXLX_AUTHENTICATION_QUIET_CODE};

// A document in or out may carry keys: the copies a call makes are wiped
// before they are freed (the BSTRs are the caller's).
class WipedText {
public:
    WipedText() = default;
    explicit WipedText(std::u16string text) : text_(std::move(text)) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { vxlx::secure_zero(text_.data(), text_.capacity() * sizeof(char16_t)); }
    std::u16string& operator*() { return text_; }

private:
    std::u16string text_;
};

std::u16string input_text(const VARIANT& input) {
    if (input.vt != VT_BSTR || !input.bstrVal) return {};
    return std::u16string(input.bstrVal, SysStringLen(input.bstrVal));
}

HRESULT invalid_command(const VXLX_trace_scope& scope, enGWANCommand command, HRESULT answer) {
    scope.print("Invalid command %d", static_cast<int>(command));
    return answer;
}

HRESULT invalid_argument(const VXLX_trace_scope& scope, const char* text, HRESULT answer) {
    scope.print("%s", text);
    return answer;
}

// Set's input dump: the document as the binder reads the command's message,
// never the text as it came (a key could hide in its markup); the dump's own
// line for an empty document.
void dump_input(const VXLX_trace_scope& scope, enGWANCommand command,
                const std::u16string& document) {
    const WCHAR* xml = document.c_str();
    switch (command) {
    case eDA_ACTIVATE_DOMAIN:
        return VXLX_trace_received_xml<DA_ActivateDomain>(scope, xml, "DA_ActivateDomain");
    case eDA_SET_USER:
        return VXLX_trace_received_xml<DA_SetUserInput>(scope, xml, "DA_SetUserInput");
    case eDPM_SET_ALL_POLCIES:
        return VXLX_trace_received_xml<DPM_SetAllPoliciesInput>(scope, xml,
                                                                 "DPM_SetAllPoliciesInput");
    case eTCM_SET_USER_TOKEN_CREDENTIALS:
        return VXLX_trace_received_xml<TCM_SetUserInput>(scope, xml, "TCM_SetUserInput");
    default:
        return;  // no Set takes a document for any other command
    }
}

// The host's form of a handler's code: result code, and the text when the
// caller asked for it. True when a text was written.
bool report_code(std::uint32_t code, QuietCodes quiet, LONG* result, BSTR* error) {
    if (code == 0) return false;
    const VXLX_ob_error converted(code, quiet);
    *result = static_cast<LONG>(converted.host_code());
    if (!error) return false;
    *error = SysAllocStringLen(converted.text().data(), static_cast<UINT>(converted.text().size()));
    return true;
}

// Runs `body` (the handler and the output it writes) and then `always`,
// which runs whether or not the handler failed with a code. A code becomes
// S_OK with the host result; any other exception, from either, is E_FAIL.
template <class Body, class Always>
HRESULT run_handler(const VXLX_trace_scope& scope, QuietCodes quiet, LONG* result, BSTR* error,
                    Body&& body, Always&& always) {
    bool error_written = false;
    try {
        try {
            body();
        } catch (...) {
            error_written = report_code(VXLX_catch_current(), quiet, result, error);
        }
        always();
        return S_OK;
    } catch (...) {
        if (error) {
            // The output could not be written after a code: its text goes.
            if (error_written) SysFreeString(*error);
            *error = SysAllocString(u"Unhandled exception");
        }
        scope.print("got unhandled exception");
        return E_FAIL;
    }
}

template <class Body>
HRESULT run_handler(const VXLX_trace_scope& scope, QuietCodes quiet, LONG* result, BSTR* error,
                    Body&& body) {
    return run_handler(scope, quiet, result, error, body, [] {});
}

// The result pointer is written when a handler fails, so a null one is
// refused before any handler runs.
bool result_missing(const VXLX_trace_scope& scope, const LONG* result) {
    if (result) return false;
    scope.print("Invalid argument plResult");
    return true;
}

// A Set that takes a document for one command: checks, the input dump,
// then `apply` with the document inside the error boundary.
template <class Apply>
HRESULT set_document(const VXLX_trace_scope& scope, enGWANCommand command,
                     enGWANCommand expected, const VARIANT& input, LONG* result, BSTR* error,
                     Apply&& apply) {
    if (command != expected) return invalid_command(scope, command, VXLX_E_INVALID_COMMAND);
    if (input.vt != VT_BSTR)
        return invalid_argument(scope, "Invalid argument varInput", VXLX_E_INVALID_ARGUMENT);
    if (result_missing(scope, result)) return E_POINTER;
    WipedText document(input_text(input));
    dump_input(scope, command, *document);
    return run_handler(scope, {}, result, error, [&] { apply(*document); });
}

}  // namespace

VARIANT make_bstr_variant(const std::u16string& text) {
    VARIANT value;
    VariantInit(&value);
    value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!value.bstrVal) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    value.vt = VT_BSTR;
    return value;
}

HRESULT VXLX_activator_get(const char* trace_name, enGWANCommand command, const VARIANT&,
                           VARIANT* output, LONG* result, BSTR* error) {
    VXLX_trace_scope scope(trace_name);
    if (command != eDA_GET_ALL_INFO) return invalid_command(scope, command, VXLX_E_INVALID_COMMAND);
    if (!output) return invalid_argument(scope, "Invalid argument varOutput", E_INVALIDARG);
    if (result_missing(scope, result)) return E_POINTER;
    return run_handler(scope, {}, result, error, [&] {
        WipedText text;
        VXLX_make_activator_handler()->get_all_info(*text);
        *output = make_bstr_variant(*text);
    });
}

HRESULT VXLX_activator_set(const char* trace_name, enGWANCommand command, const VARIANT& input,
                           VARIANT* output, LONG* result, BSTR* error) {
    VXLX_trace_scope scope(trace_name);
    if (command != eDA_ACTIVATE_DOMAIN && command != eDA_SET_USER)
        return invalid_command(scope, command, VXLX_E_INVALID_COMMAND);
    if (!result || input.vt != VT_BSTR) {
        // The pointer's low half, as the 32-bit service traced it.
        scope.print("invalid argument: %08lX %d",
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(result)),
                    static_cast<int>(input.vt));
        return E_INVALIDARG;
    }
    if (!output) return invalid_argument(scope, "Invalid argument varOutput", E_POINTER);
    WipedText document(input_text(input));
    dump_input(scope, command, *document);
    WipedText text;
    return run_handler(
        scope, {}, result, error,
        [&] {
            const std::unique_ptr<VXLX_activator_handler> handler = VXLX_make_activator_handler();
            if (command == eDA_ACTIVATE_DOMAIN)
                handler->activate_domain(*document, *text);
            else
                handler->set_user(*document);
        },
        // Written whether the handler failed or not: the output after a
        // failure or a foreign message is empty, and set_user has none.
        [&] { *output = make_bstr_variant(command == eDA_ACTIVATE_DOMAIN ? *text : u""); });
}

HRESULT VXLX_authentication_get(const char* trace_name, enGWANCommand command, const VARIANT&,
                                VARIANT* output, LONG* result, BSTR* error) {
    VXLX_trace_scope scope(trace_name);
    if (command != eGET_AUTH_BOOT_STATUS)
        return invalid_command(scope, command, VXLX_E_INVALID_COMMAND);
    if (!output) return invalid_argument(scope, "Invalid argument output", VXLX_E_INVALID_ARGUMENT);
    if (result_missing(scope, result)) return E_POINTER;
    return run_handler(scope, authentication_quiet, result, error, [&] {
        WipedText text;
        VXLX_make_authentication_handler()->get_auth_boot_status(*text);
        *output = make_bstr_variant(*text);
    });
}

HRESULT VXLX_policy_manager_get(const char* trace_name, enGWANCommand command, const VARIANT&,
                                VARIANT* output, LONG* result, BSTR* error) {
    VXLX_trace_scope scope(trace_name);
    if (command != eDPM_GET_ALL_POLICIES && command != eDPM_GET_CAPABILITIES)
        return invalid_command(scope, command, VXLX_E_INVALID_ARGUMENT);
    if (!output)
        return invalid_argument(scope, "Invalid argument varOutput", VXLX_E_INVALID_ARGUMENT);
    if (result_missing(scope, result)) return E_POINTER;
    return run_handler(scope, {}, result, error, [&] {
        WipedText text;
        const std::unique_ptr<VXLX_policy_manager_handler> handler =
            VXLX_make_policy_manager_handler();
        if (command == eDPM_GET_ALL_POLICIES)
            handler->get_all_policies(*text);
        else
            handler->get_capabilities(*text);
        *output = make_bstr_variant(*text);
    });
}

HRESULT VXLX_policy_manager_set(const char* trace_name, enGWANCommand command,
                                const VARIANT& input, LONG* result, BSTR* error) {
    VXLX_trace_scope scope(trace_name);
    return set_document(scope, command, eDPM_SET_ALL_POLCIES, input, result, error,
                        [](const std::u16string& document) {
                            VXLX_make_policy_manager_handler()->set_all_policies(document);
                        });
}

HRESULT VXLX_token_config_manager_get(const char* trace_name) {
    VXLX_trace_scope scope(trace_name);
    scope.print("Invalid function call");
    return VXLX_E_INVALID_COMMAND;
}

HRESULT VXLX_token_config_manager_set(const char* trace_name, enGWANCommand command,
                                      const VARIANT& input, LONG* result, BSTR* error) {
    VXLX_trace_scope scope(trace_name);
    return set_document(scope, command, eTCM_SET_USER_TOKEN_CREDENTIALS, input, result, error,
                        [](const std::u16string& document) {
                            VXLX_make_token_config_manager_handler()->set_user_token_credentials(
                                document);
                        });
}
