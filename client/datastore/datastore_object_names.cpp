// Object names: NAME.DAT (UTF-16LE and a NUL, at most 512 bytes read), the
// lookup by name ignoring case, and the narrow forms of the name operations.

#include "vxlx/datastore_object.h"

#include "datastore/file_handle.h"
#include "datastore/object_folder.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/files.h"
#include "win32/find.h"
#include "win32/text.h"

#include <cstring>

namespace {

// 255 characters and the NUL make 256 units, which is 512 bytes. Buffers handed to the name
// readers must be this large.
constexpr DWORD name_units = VXDS_NAME_CHARS + 1;  // with the NUL
constexpr DWORD name_bytes = name_units * sizeof(WCHAR);

// The narrow forms' conversion buffer: 512 bytes, as the name file.
struct WideName {
    WCHAR text[name_units] = {};
};

// A null name becomes the empty name. The host is given the capacity in bytes, and the last unit
// is then forced to NUL so the text ends inside the buffer however much was converted.
WideName widen(VXLX_host& host, const char* name) {
    WideName wide;
    host.to_wide(name == nullptr ? "" : name, wide.text, name_bytes);
    wide.text[VXDS_NAME_CHARS] = 0;
    return wide;
}

// The writing forms refuse what the buffer would cut, as write_name_file does.
const char* checked_narrow(const char* name) {
    // The scan is bounded at 256, so that result means too long. Only create_a and set_name_a come
    // through here; the lookup forms call widen directly.
    if (win32::text_length(name, VXDS_NAME_CHARS + 1) > VXDS_NAME_CHARS) {
        VXLX_throw(VXDS_E_NAME_WRITE);
    }
    return name;
}

// A null out is allowed and skips the conversion; otherwise it must hold 256 chars.
void narrow_into(VXLX_host& host, const WCHAR* name, char* out) {
    if (out != nullptr) host.to_narrow(name, out, name_units);
}

}  // namespace

// The buffer is cleared first, so a file that cannot be opened gives an empty name. Only a failing
// read throws.
void VXLX_datastore_object::read_name_file(const WCHAR* path, WCHAR* out) {
    std::memset(out, 0, name_bytes);
    datastore::FileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return;
    DWORD read = 0;
    if (!ReadFile(file.get(), out, name_bytes, &read, nullptr)) {
        std::memset(out, 0, name_bytes);
        VXLX_throw(VXDS_E_NAME_READ);
    }
    const DWORD units = read / sizeof(WCHAR);
    // The test keeps the index in range: a full read gives 256 units, and out[256] would lie past
    // the buffer.
    if (units < name_units) out[units] = 0;  // half of a unit read from an odd length
    // The last unit read is overwritten whether or not it is a NUL. "Bob" with its NUL is 8 bytes,
    // or 4 units, and stays "Bob"; without it, 6 bytes or 3 units become "Bo".
    if (units != 0) out[units - 1] = 0;
}

void VXLX_datastore_object::write_name_file(const WCHAR* path, const WCHAR* name) {
    const std::size_t length = win32::text_length(name, VXDS_NAME_CHARS + 1);
    // Must precede the CreateFileW below, whose CREATE_ALWAYS empties the existing file; a refused
    // name thus leaves the old one in place.
    if (length > VXDS_NAME_CHARS) VXLX_throw(VXDS_E_NAME_WRITE);
    datastore::FileHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) VXLX_throw(VXDS_E_NAME_WRITE);
    WCHAR text[name_units] = {};
    if (length != 0) std::memcpy(text, name, length * sizeof(WCHAR));
    // Only the used part and its NUL are written: "Alice" takes 6 units, 12 bytes. The NUL comes
    // from the zeroed buffer.
    const DWORD bytes = DWORD((length + 1) * sizeof(WCHAR));
    DWORD written = 0;
    if (!WriteFile(file.get(), text, bytes, &written, nullptr) || written != bytes) {
        VXLX_throw(VXDS_E_NAME_WRITE);
    }
}

// Reads the name file of one object after another until one matches, and returns 0 if none does. A
// null name looks for an empty one. The search handle is local, so a walk by next_object() keeps
// its place.
DWORD VXLX_datastore_object::find_by_name(const WCHAR* name) {
    const std::u16string_view wanted(name == nullptr ? u"" : name);
    WIN32_FIND_DATAW data;
    datastore::SearchHandle search(FindFirstFileW((class_dir() + u"\\*").c_str(), &data));
    // The class folder may not exist yet, as when create() checks the name of the first object;
    // that counts as not found.
    if (!search.valid()) return 0;
    do {
        const DWORD id = datastore::object_id_of(data);
        // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances.
        if (id == 0) continue;
        WCHAR stored[name_units];
        try {
            read_name_file(name_path(id).c_str(), stored);
        } catch (const VXLX_error&) {
            stored[0] = 0;  // an unreadable name counts as empty
        }
        if (win32::equals_ignore_case(stored, wanted)) return id;
    } while (FindNextFileW(search.get(), &data));
    return 0;
}

bool VXLX_datastore_object::exists_by_name(const WCHAR* name) {
    return find_by_name(name) != 0;
}

void VXLX_datastore_object::get_name(WCHAR* out) {
    require_open();
    read_name_file(name_path(get_id()).c_str(), out);
}

// Needs an open, writable object. create() meets this by setting its state before calling here.
void VXLX_datastore_object::set_name(const WCHAR* name) {
    require_writable();
    write_name_file(name_path(get_id()).c_str(), name);
}

// --- narrow forms ---

void VXLX_datastore_object::create_a(DWORD id, const char* name, bool check_name) {
    // The widened name is a temporary that lives until the end of the full expression, so its text
    // stays valid throughout the call. The other narrow forms that pass widen(...).text rely on
    // the same rule.
    create(id, widen(host(), checked_narrow(name)).text, check_name);
}

DWORD VXLX_datastore_object::open_by_name_a(const char* name, bool writable) {
    return open_by_name(widen(host(), name).text, writable);
}

DWORD VXLX_datastore_object::next_object_a(bool restart, char* name) {
    WCHAR wide[name_units] = {};
    // A null name is passed on as null, so the walk does not open the name files at all.
    const DWORD id = next_object(restart, name == nullptr ? nullptr : wide);
    // At the end of the walk the caller's buffer is left unchanged.
    if (id != 0) narrow_into(host(), wide, name);
    return id;
}

bool VXLX_datastore_object::exists_by_name_a(const char* name) {
    return exists_by_name(widen(host(), name).text);
}

void VXLX_datastore_object::get_name_a(char* out) {
    WCHAR wide[name_units] = {};
    get_name(wide);
    narrow_into(host(), wide, out);
}

void VXLX_datastore_object::set_name_a(const char* name) {
    set_name(widen(host(), checked_narrow(name)).text);
}
