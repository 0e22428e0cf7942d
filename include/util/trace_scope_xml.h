#pragma once
// Keeps credentials out of traced XML: the element texts that carry keys,
// logon payloads and token data are replaced before a document is traced.

#include "win32/types.h"

#include <string>
#include <string_view>

// `xml` with the content of every SymmetricKey, Payload, PublicKey and
// TollmereData element (with or without a namespace prefix) replaced by
// "[n characters]", n being the content's length in UTF-16 units. An element
// left open hides everything up to the end of the text. Malformed markup is
// copied as it stands.
std::u16string redact_xml_secrets(std::u16string_view xml);
