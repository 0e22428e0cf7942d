#pragma once
// The element-text reader and writer that the binding's own value types
// (binding_values.cpp) share: reading the text of the element just opened,
// and writing a value as an element with escaped text.

#include "vxlx/binding_types.h"
#include "vxlx/secure_text.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx_binding {

class RawDocument;

// Element text and documents may hold keys: every block they leave behind,
// growth included, is wiped before it is freed.
using ElementText = std::basic_string<char32_t, std::char_traits<char32_t>,
                                      vxlx::CleansingAllocator<char32_t>>;
using SecureNarrow = vxlx::SecureString;

// What the binder keeps beside a context; the context's `user` points at it
// while the binder lives.
class BinderStore {
public:
    // A copy of decoded `bytes` (with one byte more, so that no bytes is a
    // block too), valid while this store lives. Kept here, where it is wiped
    // when the binder ends: the run time frees its own blocks unwiped.
    unsigned char* keep(std::span<const std::uint8_t> bytes);

    // Set while a message is written for the trace: every Base64 value (a
    // key, a payload, token data) is written as "[n bytes]", never as text.
    bool lengths_for_secrets = false;

    // Set while a document is read only to be traced: a text field whose raw
    // text holds markup (a key element nested in a name, say, or hidden in
    // a comment, CDATA or the field's own start tag) holds
    // "[n characters with markup]" in place of its text, so nothing the
    // markup carried is ever written out.
    RawDocument* raw = nullptr;

private:
    std::vector<vxlx::SecureBytes> blocks_;
};

BinderStore& store_of(struct soap* soap);

// A run-time context for narrow multi-byte text, elements matched by local
// name, in storage of ours: its buffers (a document's bytes pass through
// them) are wiped by delete_context before the storage goes. Null when
// there is no memory; delete_context takes null too.
struct soap* new_context();
void delete_context(struct soap* soap);

enum class Markup { fold_in, refuse };

// Reads the content of the element whose start tag was just read (it has a
// body) up to, not including, its end tag: references resolved, UTF-8
// decoded. A `text` with no room yet gets its room on the heap before the
// first character: a short text kept inside the string object would be left
// on the caller's stack, which no allocator wipes. Child markup becomes part
// of the text with Markup::fold_in and fails the read (SOAP_TYPE) with
// Markup::refuse; children nested deeper than the context's maxlevel fail it
// with SOAP_LEVEL. A null `text` discards it. Returns SOAP_OK or the error
// it left in the context.
int read_element_text(struct soap* soap, ElementText* text, Markup markup);

// The context's fignore hook: skips the content and the end tag of the
// element that no member took, whatever its name or attributes, within the
// same nesting bound.
int skip_element(struct soap* soap, const char* tag);

// Opens `tag`, sends `utf8` as the text with "&", "<", ">", CR and LF
// escaped, and closes the element; an empty text gives a start and an end tag.
int write_text_element(struct soap* soap, const char* tag, int id, std::string_view utf8);

// The text without leading and trailing characters up to the space.
std::u32string_view trimmed(std::u32string_view text);

}  // namespace vx_binding
