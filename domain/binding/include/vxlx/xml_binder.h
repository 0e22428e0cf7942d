#pragma once
// VXLX_xml_binder: turns the suite host's UTF-16 XML text into a filled
// message object (unmarshal) and a message object into UTF-16 XML text
// (marshal), through one run-time context of the generated binding.
//
// One binder serves one message on one thread: a handler builds the message
// object and the binder on its stack and calls unmarshal or marshal once.
// Everything unmarshal allocates (the objects behind pointer members, arrays,
// byte buffers) belongs to the binder's context: the message's pointers stay
// valid only while the binder lives. Failures throw VXLX_error:
// 0xE0800003 for a document the binding cannot read or write (the run time's
// error number is traced), 0xE0800026 for a misuse or a failed conversion,
// 0xE0000001 when the context cannot be made.

#include "vxlx/domain_messages.h"
#include "win32/types.h"

#include <string>

class VXLX_trace_scope;

template <class BindingClass>
class VXLX_xml_binder {
public:
    // `object` is borrowed and must outlive the binder; `root_element_name`
    // is copied (null throws 0xE0800026).
    VXLX_xml_binder(BindingClass& object, const char* root_element_name);
    virtual ~VXLX_xml_binder();
    VXLX_xml_binder(const VXLX_xml_binder&) = delete;
    VXLX_xml_binder& operator=(const VXLX_xml_binder&) = delete;

    // Reads the document (up to its first NUL; null reads as empty) into the
    // object. Members read before a failure stay in the object.
    void unmarshal(const WCHAR* xml);

    // Writes the object as a document whose declaration names "utf-16" and
    // replaces `xml` with it; on failure `xml` keeps its content. The trace
    // gets the object once, written again with every Base64 value (keys,
    // payloads, token data) as "[n bytes]".
    void marshal(std::u16string& xml);

private:
    BindingClass* bound_object;
    std::string root_element_name;
    struct soap* soap_context;
};

extern template class VXLX_xml_binder<DA_ActivateDomain>;
extern template class VXLX_xml_binder<DA_ActivateDomainOutput>;
extern template class VXLX_xml_binder<DA_GetAllInfoOutput>;
extern template class VXLX_xml_binder<DA_SetUserInput>;
extern template class VXLX_xml_binder<DPM_GetAllPoliciesOutput>;
extern template class VXLX_xml_binder<DPM_GetCapabilitiesOutput>;
extern template class VXLX_xml_binder<DPM_SetAllPoliciesInput>;
extern template class VXLX_xml_binder<QS_GetAuthStatusOutput>;
extern template class VXLX_xml_binder<TCM_SetUserInput>;

// Traces a received document through `scope` as the binder reads it into a
// `BindingClass` under `root_element_name`: the message read, written again
// with every Base64 value as "[n bytes]". What the trace shows is what the
// reader itself took from the document, so no markup (comments, processing
// instructions, CDATA, references, prefixes, quotes) can carry a key past
// it; a text field whose raw text holds markup (a '<' in its start tag or
// between its tags, whatever the reader made of it) is written as
// "[n characters with markup]". A document the reader refuses is traced only
// as its length and the run time's error number; null or empty traces "XML
// is empty". When the trace sink wants no lines nothing is read. Never throws.
template <class BindingClass>
void VXLX_trace_received_xml(const VXLX_trace_scope& scope, const WCHAR* xml,
                             const char* root_element_name) noexcept;

extern template void VXLX_trace_received_xml<DA_ActivateDomain>(const VXLX_trace_scope&,
                                                                const WCHAR*, const char*) noexcept;
extern template void VXLX_trace_received_xml<DA_SetUserInput>(const VXLX_trace_scope&,
                                                              const WCHAR*, const char*) noexcept;
extern template void VXLX_trace_received_xml<DPM_SetAllPoliciesInput>(const VXLX_trace_scope&,
                                                                      const WCHAR*,
                                                                      const char*) noexcept;
extern template void VXLX_trace_received_xml<TCM_SetUserInput>(const VXLX_trace_scope&,
                                                               const WCHAR*, const char*) noexcept;
