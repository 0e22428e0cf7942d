#pragma once
// Making a folder with every missing parent, as the data folders of the
// host need on a machine where they were never made.

#include <string>

// True when `path` exists as a folder afterwards. Parents are made first;
// the walk up stops at a drive root ("X:") or at the top of the path.
bool create_directory_tree(const std::u16string& path);
