// The cells of a modules-dialog row, read from the file's directory entry
// and its version resource.

#include "module_row.h"

#include <cstring>
#include <memory>

#include "win32/find.h"
#include "win32/format.h"
#include "win32/time.h"
#include "win32/text.h"
#include "win32/version.h"

namespace vxui {
namespace {

// The values index a ModuleRow, so their order is the order of the dialog's columns; a new cell
// needs module_columns and the dialog's column table changed with it.
enum Column { path_cell, version_cell, date_cell, size_cell, description_cell, product_cell,
              product_version_cell };

constexpr std::u16string_view unknown = u"?";

// English whatever the user's locale, as the date's format names them.
constexpr const char16_t* month_names[] = {
    u"January", u"February", u"March",     u"April",   u"May",      u"June",
    u"July",    u"August",   u"September", u"October", u"November", u"December"};

// The conversion applies the daylight saving rule in force now, not the one at the file's date, so
// the hour shown can shift with the season. Months count from 1, hence the subtraction, and a day
// of 5 is written "05".
std::u16string local_date(const FILETIME& written) {
    FILETIME local{};
    SYSTEMTIME t{};
    if (!FileTimeToLocalFileTime(&written, &local) || !FileTimeToSystemTime(&local, &t))
        return std::u16string(unknown);
    return win32::format_wide(u"%s %02u, %u %02u:%02u:%02u", month_names[t.wMonth - 1],
                              unsigned{t.wDay}, unsigned{t.wYear}, unsigned{t.wHour},
                              unsigned{t.wMinute}, unsigned{t.wSecond});
}

// Both cells are set to "?" first, so the early return needs no further work. The data comes from
// the directory entry; the file itself is not opened.
void read_entry(const std::u16string& path, ModuleRow& row) {
    row[date_cell] = row[size_cell] = unknown;
    WIN32_FIND_DATAW data{};
    const HANDLE found = FindFirstFileW(path.c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) return;
    FindClose(found);
    row[date_cell] = local_date(data.ftLastWriteTime);
    // The high half is widened before the shift, which would otherwise lose it. High 1 and low 5
    // give 4294967301.
    const std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    row[size_cell] = win32::format_wide(u"%I64u", size);
}

// A terminated text the block holds, no longer than the length it states.
std::u16string version_value(const void* block, std::u16string_view translation,
                             const char16_t* name) {
    // With the translation "040904b0" and the name "FileVersion" this is
    // "\StringFileInfo\040904b0\FileVersion".
    const std::u16string sub_block =
        u"\\StringFileInfo\\" + std::u16string(translation) + u"\\" + name;
    void* value = nullptr;
    UINT length = 0;
    // On success the value points into the block, so the text is copied out before the caller
    // releases the block.
    if (!VerQueryValueW(block, sub_block.c_str(), &value, &length) || value == nullptr)
        return std::u16string(unknown);
    const auto* text = static_cast<const WCHAR*>(value);
    return std::u16string(text, win32::text_length(text, length));
}

// Leaving early keeps the four version cells empty, which tells a file without version data from
// one whose single texts are missing; those become "?".
void read_version(const std::u16string& path, ModuleRow& row) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return;
    const auto block = std::make_unique<std::byte[]>(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, block.get())) return;
    // The first language and code page pair; without one no value can be found.
    std::u16string translation;
    void* pairs = nullptr;
    UINT length = 0;
    // The length counts bytes here, and one pair takes 4; a shorter value leaves the translation
    // empty.
    if (VerQueryValueW(block.get(), u"\\VarFileInfo\\Translation", &pairs, &length) &&
        pairs != nullptr && length >= 2 * sizeof(WORD)) {
        WORD pair[2];
        std::memcpy(pair, pairs, sizeof pair);
        // The language goes in the high half and the code page in the low half: 0x0409 and 0x04B0
        // give "040904b0". The padding to eight digits keeps the leading zero that the block's key
        // has.
        translation = win32::format_wide(u"%08lx", (DWORD{pair[0]} << 16) | pair[1]);
    }
    const struct {
        Column column;
        const char16_t* name;
    } values[] = {{version_cell, u"FileVersion"},
                  {description_cell, u"FileDescription"},
                  {product_cell, u"ProductName"},
                  {product_version_cell, u"ProductVersion"}};
    for (const auto& v : values)
        row[v.column] = translation.empty() ? std::u16string(unknown)
                                            : version_value(block.get(), translation, v.name);
}

}  // namespace

// The two readers fill different cells and do not depend on each other. A file that does not exist
// still gets a row: its path, "?" for date and size, and four empty cells.
ModuleRow module_row(const std::u16string& path) {
    ModuleRow row;
    row[path_cell] = path;
    read_entry(path, row);
    read_version(path, row);
    return row;
}

// Empty cells keep their separators, so a file without version data reads "path, , date, size, , ,
// ". Commas inside a cell are not quoted.
std::u16string rows_text(const std::vector<ModuleRow>& rows) {
    std::u16string text;
    for (const ModuleRow& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i != 0) text += u", ";
            text += row[i];
        }
        text += u"\r\n";
    }
    return text;
}

}  // namespace vxui
