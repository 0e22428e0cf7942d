// Version blocks: found in a file's resources, copied to the caller, and
// walked node by node within the lengths the block itself states (and
// never past the root's, which is all VerQueryValueW knows of the buffer).

#include "win32/version.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "resource_section.h"
#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/resource_blob.h"
#include "win32/resources.h"
#include "win32/text.h"

using namespace win32;

namespace {

// Serves version data in two stages: the file calls locate the first resource of type 16 and
// measure or copy it, and VerQueryValueW later walks the copy as a tree of nodes. The copy carries
// its own bound in its first word, which GetFileVersionInfoW sets to the number of bytes it
// delivered. On the walk, read_node checks a node against its parent's end before find_child
// compares the key. A successful query returns a pointer into the caller's buffer, good only as
// long as that buffer is.
constexpr WORD rt_version = 16;

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

WORD word_at(const std::byte* block, std::size_t at) {
    WORD value;
    // memcpy reads the word at any alignment; the caller must have made sure that two bytes are
    // there.
    std::memcpy(&value, block + at, sizeof value);
    return value;
}

// The file's version block, checked to hold its own stated length.
DWORD find_block(LPCWSTR file_name, std::shared_ptr<const ResourceSection>& section,
                 std::span<const std::byte>& block) {
    if (!file_name) return ERROR_INVALID_PARAMETER;
    ResolvedPath path;
    if (const DWORD e = resolve_path(std::u16string_view(file_name, text_length(file_name, 32768)), path))
        return e;
    if (path.route != PathRoute::local) return ERROR_FILE_NOT_FOUND;
    if (const DWORD e = read_resource_file(path.local, section)) return e;
    const ResourceSection::Entry* entry = section->first_of(rt_version);
    if (!entry) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    // The three header words take six bytes, so the length word may be read only after this test.
    if (entry->data.size() < 6) return ERROR_RESOURCE_DATA_NOT_FOUND;
    const WORD length = word_at(entry->data.data(), 0);
    if (length < 6 || length > entry->data.size()) return ERROR_RESOURCE_DATA_NOT_FOUND;
    // The span owns nothing, so callers keep the section's shared_ptr beside it while they use the
    // bytes.
    block = entry->data.first(length);
    return ERROR_SUCCESS;
}

// One node: wLength, wValueLength, wType, the terminated key, the value.
struct Node {
    // Offsets are counted from the start of the block, and end is exclusive.
    std::size_t end = 0;
    std::u16string key;
    std::size_t value_at = 0;
    // As stated in the block: characters for a text, bytes otherwise. value_bytes is the same
    // length in bytes.
    WORD value_length = 0;
    std::size_t value_bytes = 0;
    bool text = false;
    // Can lie past end after rounding when there are no children; the loop in find_child then does
    // not run.
    std::size_t children_at = 0;
};

bool read_node(const std::byte* block, std::size_t at, std::size_t limit, Node& node) {
    // The order matters: limit - at is unsigned and would wrap if at were beyond the limit.
    if (at > limit || limit - at < 6) return false;
    const WORD length = word_at(block, at);
    if (length < 6 || length > limit - at) return false;
    node.end = at + length;
    node.value_length = word_at(block, at + 2);
    node.text = word_at(block, at + 4) == 1;
    node.key.clear();
    std::size_t key_at = at + 6;
    for (;; key_at += 2) {
        if (key_at + 2 > node.end) return false;
        const WORD unit = word_at(block, key_at);
        if (!unit) break;
        node.key.push_back(static_cast<char16_t>(unit));
    }
    // For the root, the 15 characters of VS_VERSION_INFO start at 6 and their terminator ends at
    // 38, so the value begins at 40.
    node.value_at = align4(key_at + 2);
    node.value_bytes = node.text ? std::size_t{node.value_length} * 2 : node.value_length;
    // Without a value the rounded value_at may lie past the end, so the range is tested only when
    // there are bytes to read.
    if (node.value_bytes && (node.value_at > node.end || node.value_bytes > node.end - node.value_at))
        return false;
    node.children_at = align4(node.value_at + node.value_bytes);
    return true;
}

bool find_child(const std::byte* block, const Node& parent, std::u16string_view key, Node& out) {
    for (std::size_t at = parent.children_at; at < parent.end;) {
        // A malformed child ends the search, as its length cannot be used to reach the next one.
        // An accepted node has at least six bytes, so each round moves forward.
        if (!read_node(block, at, parent.end, out)) return false;
        if (equals_ignore_case(out.key, key)) return true;
        at = align4(out.end);
    }
    return false;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle) {
    if (handle) *handle = 0;
    std::shared_ptr<const ResourceSection> section;
    std::span<const std::byte> block;
    // 0 cannot be mistaken for a size, because a block has at least six bytes.
    if (const DWORD error = find_block(file_name, section, block)) return SetLastError(error), 0;
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD, DWORD size, LPVOID data) {
    if (!data) return fail(ERROR_INVALID_PARAMETER);
    if (size < 6) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::shared_ptr<const ResourceSection> section;
    std::span<const std::byte> block;
    if (const DWORD error = find_block(file_name, section, block)) return fail(error);
    const std::size_t copied = std::min<std::size_t>(size, block.size());
    std::memcpy(data, block.data(), copied);
    // A shortened copy states its shortened length: 100 bytes taken from a block of 800 give a
    // root length of 100, and a later walk stops there. The cast loses nothing, as the block's
    // size came from a WORD.
    const WORD length = static_cast<WORD>(copied);
    std::memcpy(data, &length, sizeof length);
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID data, LPCWSTR sub_block, LPVOID* buffer, UINT* length) {
    if (!data || !sub_block || !buffer || !length) return fail(ERROR_INVALID_PARAMETER);
    const auto* block = static_cast<const std::byte*>(data);
    Node node;
    if (!read_node(block, 0, word_at(block, 0), node) || node.key != u"VS_VERSION_INFO")
        return fail(ERROR_RESOURCE_DATA_NOT_FOUND);
    const std::u16string_view path(sub_block, text_length(sub_block, 1024));
    bool root = true;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find(u'\\', at), path.size());
        // Empty parts are skipped, so a lone backslash or an empty path selects the root.
        if (end > at) {
            // A separate node is needed because find_child still reads the parent while it fills
            // the result.
            Node child;
            if (!find_child(block, node, path.substr(at, end - at), child))
                return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
            node = std::move(child);
            root = false;
        }
        at = end + 1;
    }
    // The root's value is handed out as a VS_FIXEDFILEINFO, so any other size is refused.
    if (root && node.value_bytes != sizeof(VS_FIXEDFILEINFO)) return fail(ERROR_RESOURCE_DATA_NOT_FOUND);
    // A text must end inside its value, as callers read it up to the terminator.
    if (!node.value_length || (node.text && word_at(block, node.value_at + node.value_bytes - 2) != 0))
        return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    *buffer = const_cast<std::byte*>(block + node.value_at);
    *length = node.value_length;
    return TRUE;
}
