#pragma once
// A row of the modules dialog: a file's path, version, date, size and the
// texts of its version resource; and the rows as the text the dialog copies
// and saves.

#include <array>
#include <string>
#include <vector>

namespace vxui {

// The cells in the columns' order: path, file version, file date, file
// size, file description, product name, product version.
inline constexpr std::size_t module_columns = 7;
using ModuleRow = std::array<std::u16string, module_columns>;

// Date (local time, "%B %d, %Y %H:%M:%S", months in English) and size (the
// 64-bit length) from the file's directory entry, "?" when it cannot be
// read; with a version resource the texts of its first language and code
// page, "?" for each missing one; without one the four cells are empty.
ModuleRow module_row(const std::u16string& path);

// Every row's cells joined by ", ", each row followed by CR LF. Cells are
// text, never formats.
std::u16string rows_text(const std::vector<ModuleRow>& rows);

}  // namespace vxui
