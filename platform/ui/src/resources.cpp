// Strings and dialog templates from a module's resources. The records may
// come from a language file made outside the build, so each read is checked
// against the record's size.

#include "ui/resources.h"

#include <cstring>

#include "win32/errors.h"
#include "win32/resource_blob.h"
#include "win32/text.h"

namespace {

using win32::resource_blob::Reader;

// The bytes of a resource, or an empty span with the error.
std::span<const std::byte> resource_bytes(HINSTANCE instance, LPCWSTR name, LPCWSTR type, DWORD& error) {
    const HRSRC found = FindResourceW(instance, name, type);
    if (!found) {
        error = GetLastError();
        return {};
    }
    error = ERROR_SUCCESS;
    const auto* data = static_cast<const std::byte*>(LockResource(LoadResource(instance, found)));
    return {data, SizeofResource(instance, found)};
}

// The text of string `id` inside its bundle, pointing into the resources.
DWORD find_string(HINSTANCE instance, UINT id, std::u16string_view& out) {
    if (id > 0xFFFF) return ERROR_RESOURCE_NAME_NOT_FOUND;
    DWORD error;
    const auto bundle = resource_bytes(instance, MAKEINTRESOURCEW(static_cast<WORD>(id / 16 + 1)), RT_STRING, error);
    if (error) return error;
    Reader reader(bundle);
    for (UINT i = 0; i < id % 16; ++i) reader.skip(std::size_t{reader.read<WORD>()} * 2);
    const WORD length = reader.read<WORD>();
    if (reader.ok() && length == 0) return ERROR_RESOURCE_NAME_NOT_FOUND;
    if (!reader.skip(std::size_t{length} * 2)) return ERROR_RESOURCE_DATA_NOT_FOUND;
    // Items start at a multiple of 4 and lengths are in units, so the text is aligned.
    out = {reinterpret_cast<const WCHAR*>(bundle.data() + reader.offset() - length * 2u), length};
    return ERROR_SUCCESS;
}

}  // namespace

namespace ui {

DWORD load_dialog_template(HINSTANCE instance, LPCWSTR name, DialogTemplate& out) {
    DWORD error;
    Reader r(resource_bytes(instance, name, RT_DIALOG, error));
    if (error) return error;
    DialogTemplate t;
    t.resource_id = IS_INTRESOURCE(name) ? static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name)) : 0;
    t.style = r.read<DWORD>();
    t.ex_style = r.read<DWORD>();
    t.x = r.read<SHORT>();
    t.y = r.read<SHORT>();
    t.cx = r.read<SHORT>();
    t.cy = r.read<SHORT>();
    t.point_size = r.read<WORD>();
    const WORD count = r.read<WORD>();
    t.caption = r.read_counted();
    t.font_face = r.read_counted();
    // Each control takes at least 24 bytes: a count past what is left is damage.
    if (!r.ok() || count > r.left() / 24) return ERROR_RESOURCE_DATA_NOT_FOUND;
    t.controls.resize(count);
    for (DialogControl& c : t.controls) {
        c.id = r.read<WORD>();
        r.skip(2);
        c.style = r.read<DWORD>();
        c.ex_style = r.read<DWORD>();
        c.x = r.read<SHORT>();
        c.y = r.read<SHORT>();
        c.cx = r.read<SHORT>();
        c.cy = r.read<SHORT>();
        c.class_name = r.read_counted();
        c.text = r.read_counted();
    }
    if (!r.ok()) return ERROR_RESOURCE_DATA_NOT_FOUND;
    out = std::move(t);
    return ERROR_SUCCESS;
}

}  // namespace ui

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
    if (!buffer || size < 0) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    std::u16string_view text;
    const DWORD error = find_string(instance, id, text);
    if (size == 0) {
        if (error) return SetLastError(error), 0;
        const WCHAR* pointer = text.data();
        std::memcpy(buffer, &pointer, sizeof pointer);  // `buffer` is really a const WCHAR**
        return static_cast<int>(text.size());
    }
    buffer[0] = 0;
    if (error) return SetLastError(error), 0;
    win32::copy_text(buffer, static_cast<std::size_t>(size), text);
    return static_cast<int>(win32::text_length(buffer, static_cast<std::size_t>(size)));
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR template_name, HWND owner, DLGPROC procedure,
                        LPARAM param) {
    ui::DialogTemplate t;
    if (const DWORD error = ui::load_dialog_template(instance, template_name, t))
        return SetLastError(error), nullptr;
    return CreateDialogIndirectParamW(instance, &t, owner, procedure, param);
}

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR template_name, HWND owner, DLGPROC procedure,
                        LPARAM param) {
    ui::DialogTemplate t;
    if (const DWORD error = ui::load_dialog_template(instance, template_name, t))
        return SetLastError(error), -1;
    return DialogBoxIndirectParamW(instance, &t, owner, procedure, param);
}
