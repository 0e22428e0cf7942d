#pragma once
// vxhost's texts at the Linux boundary: input documents read as UTF-8 or
// UTF-16, output documents written as UTF-8 with secrets masked.

#include <optional>
#include <string>
#include <string_view>

namespace host {

// A document file's bytes as UTF-16: a UTF-16 byte-order mark (either
// order) selects UTF-16, else UTF-8 (a UTF-8 mark is dropped). Nothing for
// odd UTF-16 lengths or malformed UTF-8.
std::optional<std::u16string> decode_document(std::string_view bytes);

// The elements that carry key material, whose text is replaced by
// "[redacted]": SymmetricKey, Payload, PublicKey, TollmereData (with or
// without a namespace prefix).
std::u16string redact_document(std::u16string_view document);

}  // namespace host
