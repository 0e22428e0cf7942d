#pragma once
// Reading the caller's connection list as the logon dialogs do: every text
// comes back bounded and terminated, whatever the list wrote, and a list
// whose ids never end is read no further than a fixed number of entries.
// The list's failures pass on as thrown codes.

#include <functional>
#include <string>

#include "vxui/logon.h"

namespace vxui {

// Property of a connection: "Yes" sets the local clock from the server.
inline constexpr const WCHAR* set_local_time_property = u"SetLocalTime";

struct Connection {
    DWORD id = 0;
    std::u16string address;
    std::u16string description;
    VXUI_connection_record record{};
};

// The connection `id`, its address and description read into buffers of
// the given sizes (in characters).
Connection read_connection(VXUI_connection_list& list, DWORD id, DWORD address_chars,
                           DWORD description_chars);

// Calls `visit` for the connections in the list's order (addresses of 256
// characters, descriptions of 512), until the list gives id 0; after 4096
// entries it stops with a trace line.
void for_each_connection(VXUI_connection_list& list,
                         const std::function<void(const Connection&)>& visit);

// The connection's property in a buffer of `chars` characters.
std::u16string read_property(VXUI_connection_list& list, DWORD id, const WCHAR* name,
                             const WCHAR* default_value, DWORD chars);

// Whether the property "SetLocalTime" is "Yes" (in any case).
bool sets_local_time(VXUI_connection_list& list, DWORD id, const WCHAR* default_value,
                     DWORD chars);

bool is_local(const VXUI_connection_record& record);

// A local record's data path: up to its terminator, never more than the 259
// characters a record can take back.
std::u16string record_path(const VXUI_connection_record& record);
// Clears the record's data and puts the path there, cut to 259 characters
// and terminated.
void set_record_path(VXUI_connection_record& record, std::u16string_view path);

}  // namespace vxui
