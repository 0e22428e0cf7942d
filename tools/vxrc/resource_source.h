#pragma once
// The resource source: a line-based UTF-8 text compiled into a resource blob
// (platform/ui/README.md gives its statements). Parsing checks everything a
// module's resources must satisfy, so a mistake stops the build with the
// file and line instead of showing later as a missing text.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "win32/types.h"

namespace vxrc {

// "<file>:<line>: <what>".
class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A resource type or name as the blob stores it: a number, or a name.
struct ItemId {
    WORD number = 0;
    std::u16string name;
    bool operator==(const ItemId&) const = default;
};

struct Item {
    ItemId type;
    ItemId name;
    std::vector<std::byte> data;
};

// The items of a source, each checked and encoded; `text` is the source's
// contents, `file` names it in errors and binary items' files are read
// relative to its folder; `inputs`, when given, gets the paths of those files.
std::vector<Item> parse_source(const std::string& text, const std::filesystem::path& file,
                               std::vector<std::filesystem::path>* inputs = nullptr);

}  // namespace vxrc
