#pragma once
// The Get and Set bodies of the four domain objects: command and argument
// checks, the handler call through the handler seam (domain_handlers.h), the
// output VARIANT, and the error boundary. The service program's classes and
// the in-process shell's classes call the same bodies under their own trace
// names ("Class::Get"), so the behaviour is one.
//
// Results: a command the method does not take or a failed argument check is
// the method's HRESULT, nothing written. A handler's error code is S_OK with
// the host result code in *result and the text in *error (when error is not
// null), *output of a Get left as it was. Anything else a handler throws is
// E_FAIL with "Unhandled exception" in *error. On success only *output is
// written. A null result pointer, where the failure path would write it, is
// E_POINTER after the checks and before any handler runs. Strings and
// VARIANTs written belong to the caller; the input VARIANT stays the
// caller's. A null input BSTR is an empty document.

#include <string>

#include "com/variant.h"
#include "host/domain_interfaces.h"

// A method's HRESULTs besides the platform's.
inline constexpr HRESULT VXLX_E_INVALID_COMMAND = static_cast<HRESULT>(0x80FF0101);
inline constexpr HRESULT VXLX_E_INVALID_ARGUMENT = static_cast<HRESULT>(0x80FF0057);
// The authentication handler's code that is not written to the event log.
inline constexpr std::uint32_t VXLX_AUTHENTICATION_QUIET_CODE = 0x1A;

// VT_BSTR holding a copy of `text`; throws VXLX_ERROR_OUT_OF_MEMORY when
// the copy cannot be made.
VARIANT make_bstr_variant(const std::u16string& text);

// `trace_name` is borrowed for the call: "CIVxLxActivator32::Get" and so on.
HRESULT VXLX_activator_get(const char* trace_name, enGWANCommand command, const VARIANT& input,
                           VARIANT* output, LONG* result, BSTR* error);
HRESULT VXLX_activator_set(const char* trace_name, enGWANCommand command, const VARIANT& input,
                           VARIANT* output, LONG* result, BSTR* error);
HRESULT VXLX_authentication_get(const char* trace_name, enGWANCommand command,
                                const VARIANT& input, VARIANT* output, LONG* result, BSTR* error);
HRESULT VXLX_policy_manager_get(const char* trace_name, enGWANCommand command,
                                const VARIANT& input, VARIANT* output, LONG* result, BSTR* error);
HRESULT VXLX_policy_manager_set(const char* trace_name, enGWANCommand command,
                                const VARIANT& input, LONG* result, BSTR* error);
// Always VXLX_E_INVALID_COMMAND.
HRESULT VXLX_token_config_manager_get(const char* trace_name);
HRESULT VXLX_token_config_manager_set(const char* trace_name, enGWANCommand command,
                                      const VARIANT& input, LONG* result, BSTR* error);
