#pragma once
// One module's resources, parsed from its blob (win32/resource_blob.h) with
// every offset checked, and the reading of that blob from a file: a language
// file's own bytes or an ELF file's ".vxrsrc" section. Nothing is mapped.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "win32/types.h"

namespace win32 {

// A resource type or name: a number, or (number 0) a name.
struct ResourceId {
    WORD number = 0;
    std::u16string name;
};

class ResourceSection {
public:
    struct Entry {
        ResourceId type;
        ResourceId name;
        std::span<const std::byte> data;
    };

    // A file that carries no resources: every lookup answers
    // ERROR_RESOURCE_DATA_NOT_FOUND.
    static std::shared_ptr<const ResourceSection> none();
    // One blob or several one after the other (a first one wins a duplicate
    // id). String bundles (RT_STRING, 16 ids each) of the same number in
    // several blobs are one bundle, as one string table: each id's first
    // non-empty text wins. ERROR_RESOURCE_DATA_NOT_FOUND unless each header,
    // entry, name and item lies inside its blob.
    static DWORD parse(std::vector<std::byte> blob, std::shared_ptr<const ResourceSection>& out);

    // The entry for a name and type as FindResourceW takes them; null with
    // the error otherwise.
    const Entry* find(LPCWSTR name, LPCWSTR type, DWORD& error) const;
    // The first entry of a type (the version block), or null.
    const Entry* first_of(WORD type) const;

private:
    ResourceSection() = default;
    // One blob of the section at `at`; `at` moves past it.
    DWORD parse_one(std::span<const std::byte> bytes, std::size_t& at);
    // Folds later blobs' string bundles into the first bundle of their number.
    void merge_string_bundles();

    bool present_ = false;
    std::vector<std::byte> blob_;
    std::vector<Entry> entries_;
    // The bundles merge_string_bundles made; entries point into them.
    std::vector<std::unique_ptr<std::vector<std::byte>>> merged_;
};

// Reads the resources of a file by its real path: a blob file as a whole,
// an ELF file's section (none: ResourceSection::none()). Any other file:
// ERROR_BAD_EXE_FORMAT; a broken blob: ERROR_RESOURCE_DATA_NOT_FOUND; a
// file that cannot be read: its error. `is_elf` tells which kind it was.
DWORD read_resource_file(const std::string& path, std::shared_ptr<const ResourceSection>& out,
                         bool* is_elf = nullptr);

}  // namespace win32
