#pragma once
// Lays the items of a source out as a resource blob (win32/resource_blob.h).

#include <vector>

#include "resource_source.h"

namespace vxrc {

std::vector<std::byte> write_blob(const std::vector<Item>& items);

// The C++ file that puts the blob in the ".vxrsrc" section of the target
// that compiles it. It carries a digest of the blob, so a changed blob is
// never taken for an unchanged object by a compiler cache.
std::string embedding_source(const std::string& blob_path, const std::vector<std::byte>& blob);

}  // namespace vxrc
