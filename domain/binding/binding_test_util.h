#pragma once
// Test helpers: read a UTF-8 document through a binder that stays alive with
// the message (its pointers point into the binder's context), write a message
// and get its text back as UTF-8, and the golden files of the test tree.

#include "vxlx/error.h"
#include "vxlx/xml_binder.h"
#include "support/recording_sink.h"
#include "win32/text.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace binding_test {

inline std::string traced_gsoap_code(const RecordingSink& sink) {
    const std::string marker = "gsoap code ";
    for (const std::string& line : sink.lines()) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos)
            return line.substr(at + marker.size());
    }
    return "none";
}

template <class Message>
struct Read {
    Message message;
    std::unique_ptr<VXLX_xml_binder<Message>> binder;
    std::uint32_t code = 0;
    std::string gsoap_code;  // the number the binder traced, "none" without one

    Read(std::u16string_view document, const char* root) {
        RecordingSink sink;
        binder = std::make_unique<VXLX_xml_binder<Message>>(message, root);
        const std::u16string text(document);
        try {
            binder->unmarshal(text.c_str());
        } catch (const VXLX_error& error) {
            code = error.code();
        }
        gsoap_code = traced_gsoap_code(sink);
    }
    Read(std::string_view utf8, const char* root) : Read(win32::utf8_to_utf16(utf8), root) {}
};

// The document marshal writes, as UTF-8.
template <class Message>
std::string write(Message& message, const char* root) {
    VXLX_xml_binder<Message> binder(message, root);
    std::u16string xml;
    binder.marshal(xml);
    return win32::utf16_to_utf8(xml);
}

inline std::string golden(const std::string& name) {
    std::ifstream file(std::string(VX_BINDING_TESTDATA) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::string utf8(const vx_wide_string& text) { return win32::utf16_to_utf8(text); }

inline std::string bytes(const vx_base64_bytes* value) {
    if (!value)
        return "null";
    if (!value->__ptr)
        return "no data";
    return std::string(reinterpret_cast<const char*>(value->__ptr),
                       static_cast<std::size_t>(value->__size));
}

}  // namespace binding_test
