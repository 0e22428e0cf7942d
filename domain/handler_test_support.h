#pragma once
// What the handler tests share: a machine of enrolled users on the client
// manager fake, its calls of one operation, the documents of the binding's
// test tree, and the code a handler call threw.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_client_manager.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "win32/text.h"

namespace handler_test {

inline std::vector<std::uint8_t> sid_bytes(const char16_t* text) {
    const VXLX_sid sid(text);
    const auto* bytes = static_cast<const std::uint8_t*>(sid.get_sid());
    return {bytes, bytes + sid.get_sid_length()};
}

inline std::u16string process_user_sid() {
    VXLX_sid own;
    own.set_process_user_sid();
    return own.get_string_sid();
}

inline void enrol(FakeClientManager& manager, DWORD id, const char16_t* sid,
                  std::u16string logon_name = u"", std::u16string domain = u"") {
    FakeClientManager::User user{};
    user.id = id;
    user.logon_name = std::move(logon_name);
    user.sid = sid ? sid_bytes(sid) : std::vector<std::uint8_t>{};
    user.domain = std::move(domain);
    user.token_type = 0x01008004;
    manager.users.push_back(user);
}

// The arguments of every call of `name`, oldest first.
inline std::vector<std::string> arguments_of(const FakeClientManager& manager,
                                             const std::string& name) {
    std::vector<std::string> found;
    for (const FakeClientManager::Call& call : manager.calls) {
        if (call.name == name) found.push_back(call.arguments);
    }
    return found;
}

// set_user_token_properties' arguments without credential data.
inline std::string properties(DWORD user_id, DWORD value, DWORD mask) {
    char text[96];
    std::snprintf(text, sizeof text, "0x%x, 0x%x, 0x%x, null, null, 0x0, 0x0, null",
                  static_cast<unsigned>(user_id), static_cast<unsigned>(value),
                  static_cast<unsigned>(mask));
    return text;
}

inline std::string golden(const std::string& name) {
    std::ifstream file(std::string(VX_BINDING_TESTDATA) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::u16string document(const std::string& utf8) { return win32::utf8_to_utf16(utf8); }

// 0 when `body` returned, else the code it threw.
template <class Body>
std::uint32_t code_of(Body&& body) {
    try {
        body();
        return 0;
    } catch (const VXLX_error& error) {
        return error.code();
    }
}

inline bool traced(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace handler_test
