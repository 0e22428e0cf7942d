// The binder's steps around the generated soap_get and soap_put: the context,
// the UTF-16 <-> UTF-8 conversions, the in-memory streams, the mapping of
// the run time's error numbers to thrown codes, and the trace of a document
// as the message read from it, written again without its secrets.

#include "vxlx/xml_binder.h"

#include "binding_text.h"
#include "raw_document.h"
#include "vxlx/binding_test_hooks.h"

#include "util/trace_scope.h"
#include "util/trace_scope_sink.h"
#include "vxlx/secure_text.h"
#include "vxlx/error.h"
#include "win32/text.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <istream>
#include <ostream>
#include <sstream>
#include <string_view>

// The binding's namespace table, in this file so that every program with a
// binder links it (the run time refers to it). The binder never puts it in
// force: documents carry no namespace declarations and elements are matched
// by their local name whatever prefix they carry.
struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/",
     "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/",
     "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance",
     nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns1", "urn:vaultrix:obgw:plugin:krd", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

namespace {

constexpr std::uint32_t binder_misuse = 0xE0800026;
constexpr std::uint32_t bad_document = 0xE0800003;

// Bounds on what one document may make the reader do: 64 levels of elements,
// and 10000 occurrences of a repeated element (the reader refuses the next one
// once a vector holds more than maxoccurs).
constexpr unsigned max_nesting = 64;
constexpr std::size_t max_repeated = 10000 - 1;

constexpr char16_t byte_order_mark = u'\uFEFF';

// Documents read in the process, for the tests' hook.
std::atomic<std::size_t> read_count{0};

struct BinderNames {
    const char* construct;
    const char* destruct;
    const char* unmarshal;
    const char* marshal;
};

template <class BindingClass>
struct binder_names;

#define VX_BINDER_NAMES(T)                                                          \
    template <>                                                                     \
    struct binder_names<T> {                                                        \
        static constexpr BinderNames value = {                                      \
            "VXLX_xml_binder<" #T ">::VXLX_xml_binder",                             \
            "VXLX_xml_binder<" #T ">::~VXLX_xml_binder",                            \
            "VXLX_xml_binder<" #T ">::unmarshal", "VXLX_xml_binder<" #T ">::marshal"}; \
    };

VX_BINDER_NAMES(DA_ActivateDomain)
VX_BINDER_NAMES(DA_ActivateDomainOutput)
VX_BINDER_NAMES(DA_GetAllInfoOutput)
VX_BINDER_NAMES(DA_SetUserInput)
VX_BINDER_NAMES(DPM_GetAllPoliciesOutput)
VX_BINDER_NAMES(DPM_GetCapabilitiesOutput)
VX_BINDER_NAMES(DPM_SetAllPoliciesInput)
VX_BINDER_NAMES(QS_GetAuthStatusOutput)
VX_BINDER_NAMES(TCM_SetUserInput)

struct soap* create_context(const VXLX_trace_scope& scope) {
    struct soap* soap = vx_binding::new_context();
    if (soap) soap->user = new (std::nothrow) vx_binding::BinderStore;
    if (!soap || !soap->user) {
        vx_binding::delete_context(soap);
        scope.print("soap_new1 failed");
        return nullptr;
    }
    soap->maxlevel = max_nesting;
    soap->maxoccurs = max_repeated;
    soap->fignore = vx_binding::skip_element;
    // The context reads and writes only the streams a call hands it, never a
    // descriptor it would otherwise fall back to.
    soap->recvfd = -1;
    soap->sendfd = -1;
    return soap;
}

void end_context(struct soap* soap) {
    std::istringstream nothing;
    soap->is = &nothing;
    soap_end_recv(soap);
    soap->is = nullptr;
    soap_destroy(soap);
    delete &vx_binding::store_of(soap);
    soap->user = nullptr;
    vx_binding::delete_context(soap);
}

// Reads from the caller's bytes in place: a string stream would keep copies.
class BytesInput : public std::streambuf {
public:
    explicit BytesInput(vx_binding::SecureNarrow& bytes) {
        setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
    }
};

// Gathers what the run time writes where each block is wiped as it grows.
class SecureOutput : public std::streambuf {
public:
    const vx_binding::SecureNarrow& text() const { return text_; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) text_.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    vx_binding::SecureNarrow text_;
};

// The document as the reader takes it: UTF-8 up to the first NUL (pairs as
// one 4-byte sequence, a lone surrogate as U+FFFD), with every byte-order
// mark dropped wherever it stands. Sized once, so no copy is left by growth.
vx_binding::SecureNarrow narrow_document(const WCHAR* xml) {
    std::u16string_view text = xml ? std::u16string_view(xml) : std::u16string_view();
    vx_binding::SecureNarrow out;
    out.reserve(3 * text.size() + 1);
    while (!text.empty()) {
        const std::size_t mark = std::min(text.find(byte_order_mark), text.size());
        vxlx::append_utf8(out, text.substr(0, mark));
        text.remove_prefix(std::min(mark + 1, text.size()));
    }
    return out;
}

enum class ReadOutcome { read, no_memory, refused, unhandled };
enum class Reader { handler, trace };

// Reads `xml` through `get` (the message's soap_get). When the run time
// refuses the document its error number is in the context. Read for the
// trace, each text field is judged by its raw text (RawDocument).
template <class Get>
ReadOutcome read_document(struct soap* soap, const WCHAR* xml, Get&& get,
                          Reader reader = Reader::handler) {
    vx_binding::SecureNarrow utf8;
    try {
        utf8 = narrow_document(xml);
    } catch (const std::bad_alloc&) {
        return ReadOutcome::no_memory;
    }
    read_count.fetch_add(1, std::memory_order_relaxed);
    ReadOutcome outcome = ReadOutcome::read;
    BytesInput bytes(utf8);
    std::istream input(&bytes);
    soap->is = &input;
    std::optional<vx_binding::RawDocument> raw;
    if (reader == Reader::trace) raw.emplace(soap, std::string_view(utf8.data(), utf8.size()));
    try {
        get();
        if (soap->error) outcome = ReadOutcome::refused;
    } catch (...) {
        outcome = ReadOutcome::unhandled;
    }
    soap->is = nullptr;
    return outcome;
}

// The widened document with its declaration naming "utf-16", in a string
// sized for it at once (a replace that grew it would leave the old block).
std::u16string widened_document(std::string_view utf8) {
    std::u16string wide = win32::utf8_to_utf16(utf8);
    std::u16string out;
    // The first "UTF-8" is the declaration's encoding.
    const std::size_t at = wide.find(u"UTF-8");
    out.reserve(wide.size() + 1);
    if (at == std::u16string::npos) {
        out.append(wide);
    } else {
        out.append(wide, 0, at).append(u"utf-16").append(wide, at + 5);
    }
    vxlx::secure_zero(wide.data(), wide.capacity() * sizeof(char16_t));
    return out;
}

// Writes through `put` (the message's soap_put) into `bytes`; false when it
// threw. The run time's error number is in the context.
template <class Put>
bool write_message(struct soap* soap, SecureOutput& bytes, Put&& put) {
    // The run time writes the attributes it last read onto the next element
    // it writes: none of a document read may reach one written.
    soap_clr_attr(soap);
    std::ostream output(&bytes);
    soap->os = &output;
    bool returned = true;
    try {
        put();
    } catch (...) {
        returned = false;
    }
    soap->os = nullptr;
    return returned;
}

// The trace's copy of a message: written again with every Base64 value as
// its length, so that the trace holds what the binder read or wrote and
// never a key, whatever markup the document used.
template <class Put>
void trace_message(struct soap* soap, const VXLX_trace_scope& scope, Put&& put) {
    vx_binding::BinderStore& store = vx_binding::store_of(soap);
    store.lengths_for_secrets = true;
    SecureOutput bytes;
    const bool written = write_message(soap, bytes, put) && !soap->error;
    store.lengths_for_secrets = false;
    std::u16string wide;
    if (written) {
        try {
            wide = widened_document(bytes.text());
        } catch (const std::bad_alloc&) {
        }
    }
    if (wide.empty())
        scope.print("XML not traced");
    else
        scope.dump_xml(wide.c_str());
}

template <class Put>
std::uint32_t write_document(struct soap* soap, const VXLX_trace_scope& scope,
                             std::u16string& xml, Put&& put) {
    SecureOutput bytes;
    if (!write_message(soap, bytes, put)) return bad_document;
    if (soap->error) {
        scope.print("XML marshal failure with gsoap code %ld", static_cast<long>(soap->error));
        return bad_document;
    }
    std::u16string wide;
    try {
        wide = widened_document(bytes.text());
    } catch (const std::bad_alloc&) {
        scope.print("failed to widen to utf8");
        return binder_misuse;
    }
    // The caller's previous text may have been a document too.
    vxlx::secure_zero(xml.data(), xml.capacity() * sizeof(char16_t));
    xml = std::move(wide);
    trace_message(soap, scope, put);
    return 0;
}

struct EndContext {
    void operator()(struct soap* soap) const { end_context(soap); }
};

}  // namespace

template <class BindingClass>
VXLX_xml_binder<BindingClass>::VXLX_xml_binder(BindingClass& object, const char* root_name)
    : bound_object(&object), soap_context(nullptr) {
    std::uint32_t code = 0;
    {
        VXLX_trace_scope scope(binder_names<BindingClass>::value.construct);
        if (!root_name) {
            code = binder_misuse;
        } else {
            root_element_name = root_name;
            soap_context = create_context(scope);
            if (!soap_context)
                code = VXLX_ERROR_OUT_OF_MEMORY;
        }
    }
    if (code)
        VXLX_throw(code);
}

template <class BindingClass>
VXLX_xml_binder<BindingClass>::~VXLX_xml_binder() {
    VXLX_trace_scope scope(binder_names<BindingClass>::value.destruct);
    if (soap_context)
        end_context(soap_context);
}

template <class BindingClass>
void VXLX_xml_binder<BindingClass>::unmarshal(const WCHAR* xml) {
    std::uint32_t code = 0;
    {
        VXLX_trace_scope scope(binder_names<BindingClass>::value.unmarshal);
        if (!soap_context) {
            code = binder_misuse;
        } else {
            const ReadOutcome outcome = read_document(soap_context, xml, [&] {
                bound_object->soap_get(soap_context, root_element_name.c_str(), nullptr);
            });
            code = outcome == ReadOutcome::read ? 0 : bad_document;
            if (outcome == ReadOutcome::no_memory) {
                scope.print("failed to narrow to utf8");
                code = binder_misuse;
            } else if (outcome == ReadOutcome::refused) {
                scope.print("XML unmarshal failure with gsoap code %ld",
                            static_cast<long>(soap_context->error));
            } else if (outcome == ReadOutcome::unhandled) {
                scope.print("XML unmarshal unhandled exception");
            }
        }
    }
    if (code)
        VXLX_throw(code);
}

template <class BindingClass>
void VXLX_xml_binder<BindingClass>::marshal(std::u16string& xml) {
    std::uint32_t code = 0;
    {
        VXLX_trace_scope scope(binder_names<BindingClass>::value.marshal);
        if (!soap_context) {
            code = binder_misuse;
        } else {
            code = write_document(soap_context, scope, xml, [&] {
                bound_object->soap_put(soap_context, root_element_name.c_str(), nullptr);
            });
        }
    }
    if (code)
        VXLX_throw(code);
}

template <class BindingClass>
void VXLX_trace_received_xml(const VXLX_trace_scope& scope, const WCHAR* xml,
                             const char* root_element_name) noexcept {
    // With tracing off the document is not read a second time for nothing.
    if (!VXLX_trace_wanted(0)) return;
    if (!xml || !*xml) return scope.dump_xml(nullptr);
    const auto length = static_cast<unsigned long>(std::u16string_view(xml).size());
    try {
        BindingClass message;
        const std::unique_ptr<struct soap, EndContext> soap(create_context(scope));
        if (!soap) return;
        const ReadOutcome outcome = read_document(
            soap.get(), xml, [&] { message.soap_get(soap.get(), root_element_name, nullptr); },
            Reader::trace);
        if (outcome == ReadOutcome::read) {
            trace_message(soap.get(), scope,
                          [&] { message.soap_put(soap.get(), root_element_name, nullptr); });
        } else if (outcome == ReadOutcome::refused) {
            scope.print("[%lu characters of XML not traced: gsoap code %d]", length, soap->error);
        } else {
            scope.print("[%lu characters of XML not traced]", length);
        }
    } catch (...) {
        scope.print("[%lu characters of XML not traced]", length);
    }
}

std::size_t vx_binding::test::documents_read() noexcept {
    return read_count.load(std::memory_order_relaxed);
}

template void VXLX_trace_received_xml<DA_ActivateDomain>(const VXLX_trace_scope&, const WCHAR*,
                                                         const char*) noexcept;
template void VXLX_trace_received_xml<DA_SetUserInput>(const VXLX_trace_scope&, const WCHAR*,
                                                       const char*) noexcept;
template void VXLX_trace_received_xml<DPM_SetAllPoliciesInput>(const VXLX_trace_scope&,
                                                               const WCHAR*, const char*) noexcept;
template void VXLX_trace_received_xml<TCM_SetUserInput>(const VXLX_trace_scope&, const WCHAR*,
                                                        const char*) noexcept;

template class VXLX_xml_binder<DA_ActivateDomain>;
template class VXLX_xml_binder<DA_ActivateDomainOutput>;
template class VXLX_xml_binder<DA_GetAllInfoOutput>;
template class VXLX_xml_binder<DA_SetUserInput>;
template class VXLX_xml_binder<DPM_GetAllPoliciesOutput>;
template class VXLX_xml_binder<DPM_GetCapabilitiesOutput>;
template class VXLX_xml_binder<DPM_SetAllPoliciesInput>;
template class VXLX_xml_binder<QS_GetAuthStatusOutput>;
template class VXLX_xml_binder<TCM_SetUserInput>;
