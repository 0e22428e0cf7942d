#pragma once
// Keeps credentials out of traced XML: the element texts that carry keys,
// logon payloads and token data are replaced before a document is traced.

#include "win32/types.h"

#include <string>
#include <string_view>

// `xml` with the content of every SymmetricKey, Payload, PublicKey and
// TollmereData element (with or without a namespace prefix) replaced by
// "[n characters]", n being the content's length in UTF-16 units, up to its
// end tag as the message binder finds it (comments, CDATA sections and
// processing instructions in it are part of the content). A document whose
// markup cannot be followed to its end (an unterminated comment, tag or
// element, an end tag that does not match) becomes only
// "[n characters of XML not traced]".
std::u16string redact_xml_secrets(std::u16string_view xml);
