// The wipe every message of the online recovery service gets before it ends.

#include "online/ironhold_message.h"

#include "vxlx/secure.h"

namespace {

void wipe(const VXLX_xml_string& text) {
    if (text.capacity() != 0)
        vxlx::secure_zero(const_cast<WCHAR*>(text.c_str()), text.capacity() * sizeof(WCHAR));
}

void wipe_texts(VXLX_xml_element* element) {
    for (; element; element = element->next_sibling()) {
        wipe(element->text_string());
        for (VXLX_xml_attribute* a = element->first_attribute(); a; a = a->next_attribute())
            wipe(a->value_string());
        wipe_texts(element->first_child());
    }
}

}  // namespace

void wipe_message_texts(CIronholdMessage& message) noexcept {
    wipe_texts(message.root());
}
