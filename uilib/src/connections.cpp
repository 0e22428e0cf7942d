// Reading the caller's connection list, bounded.

#include "connections.h"

#include <cstring>
#include <vector>

#include "util/trace_scope_sink.h"
#include "win32/text.h"

namespace vxui {

namespace {

constexpr DWORD fill_address_chars = 256;
constexpr DWORD fill_description_chars = 512;
// No store offers this many connections; a list that does has lost its end.
constexpr DWORD most_connections = 4096;

// What the list wrote into `buffer`, up to its terminator or the buffer's end.
std::u16string bounded_text(const std::vector<WCHAR>& buffer) {
    return {buffer.data(), win32::text_length(buffer.data(), buffer.size())};
}

}  // namespace

Connection read_connection(VXUI_connection_list& list, DWORD id, DWORD address_chars,
                           DWORD description_chars) {
    std::vector<WCHAR> address(address_chars), description(description_chars);
    Connection connection;
    connection.id = id;
    list.get(id, address.data(), address_chars, description.data(), description_chars,
             &connection.record);
    connection.address = bounded_text(address);
    connection.description = bounded_text(description);
    return connection;
}

void for_each_connection(VXUI_connection_list& list,
                         const std::function<void(const Connection&)>& visit) {
    for (DWORD index = 0; index < most_connections; ++index) {
        const DWORD id = list.id_by_index(index);
        if (id == 0) return;
        visit(read_connection(list, id, fill_address_chars, fill_description_chars));
    }
    VXLX_trace(1, "Connection list read no further than %u entries\n", most_connections);
}

std::u16string read_property(VXUI_connection_list& list, DWORD id, const WCHAR* name,
                             const WCHAR* default_value, DWORD chars) {
    std::vector<WCHAR> value(chars);
    list.get_property(id, name, default_value, value.data(), chars);
    return bounded_text(value);
}

bool sets_local_time(VXUI_connection_list& list, DWORD id, const WCHAR* default_value,
                     DWORD chars) {
    return win32::equals_ignore_case(
        read_property(list, id, set_local_time_property, default_value, chars), u"Yes");
}

bool is_local(const VXUI_connection_record& record) { return record.local != 0; }

std::u16string record_path(const VXUI_connection_record& record) {
    WCHAR path[VXUI_CONNECTION_PATH_CHARS];
    std::memcpy(path, record.data, sizeof path);
    // A path that fills the field without its terminator is cut to what the
    // field can give back.
    return {path, win32::text_length(path, VXUI_CONNECTION_PATH_CHARS - 1)};
}

void set_record_path(VXUI_connection_record& record, std::u16string_view path) {
    WCHAR text[VXUI_CONNECTION_PATH_CHARS] = {};
    win32::copy_text(text, VXUI_CONNECTION_PATH_CHARS, path);
    std::memset(record.data, 0, sizeof record.data);
    std::memcpy(record.data, text, sizeof text);
}

}  // namespace vxui
