// Parsing the resource blob and finding it in a file. The bytes come from
// files anyone may have made (a language file is data from outside), so
// every count and offset is checked before it is used.

#include "resource_section.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "win32/errors.h"
#include "win32/resource_blob.h"
#include "win32/resources.h"
#include "win32/text.h"

namespace win32 {
namespace {

namespace blob = resource_blob;

// Larger sections are refused rather than read into memory.
constexpr std::uint64_t max_section = 64u << 20;

// A field without the name flag is the number itself. Zero is refused because number 0 in a
// ResourceId marks a named one, and values above 0xFFFF do not fit a WORD. With the flag set, the
// remaining bits are an offset into the same blob, where a counted text starts; an empty text is
// refused too. A stored id therefore has a non-zero number or a non-empty name.
DWORD read_id(std::span<const std::byte> bytes, DWORD field, ResourceId& id) {
    if (!(field & blob::name_flag)) {
        if (field > 0xFFFF || field == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;
        id.number = static_cast<WORD>(field);
        return ERROR_SUCCESS;
    }
    blob::Reader reader(bytes, field & ~blob::name_flag);
    id.name = reader.read_counted();
    return reader.ok() && !id.name.empty() ? ERROR_SUCCESS : ERROR_RESOURCE_DATA_NOT_FOUND;
}

// A FindResourceW argument as an id: a number, "#123", or a name.
ResourceId id_of(LPCWSTR value) {
    ResourceId id;
    // A pointer this small is no address: the number travels in the pointer value and must not be
    // read through.
    if (IS_INTRESOURCE(value)) {
        id.number = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(value));
        return id;
    }
    std::u16string text(value, text_length(value, 0xFFFF));
    if (text.size() > 1 && text[0] == u'#') {
        const std::string digits = utf16_to_utf8(std::u16string_view(text).substr(1));
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // Parsing must use up every digit, so "#12" becomes number 12 while "#12a", "#70000" and a
        // lone "#" stay names. "#0" gives number 0 with an empty name, which equals no stored id.
        if (ec == std::errc() && end == digits.data() + digits.size() && number <= 0xFFFF) {
            id.number = static_cast<WORD>(number);
            return id;
        }
    }
    id.name = std::move(text);
    return id;
}

// A number on either side settles the answer, so a numbered id never equals a named one (its
// number is 0). Names are compared only when both numbers are 0.
bool matches(const ResourceId& stored, const ResourceId& wanted) {
    if (stored.number || wanted.number) return stored.number == wanted.number;
    return equals_ignore_case(stored.name, wanted.name);
}

constexpr std::size_t bundle_strings = 16;
constexpr WORD string_type = 6;  // RT_STRING

// The 16 texts of a string bundle (u16 unit count, then the units, each);
// false when the bundle is cut short.
bool read_bundle(std::span<const std::byte> bundle, std::u16string (&texts)[bundle_strings]) {
    // The 16 reads are judged together by one ok() after the loop, so on false the texts may be
    // partly filled and must not be used.
    blob::Reader reader(bundle);
    for (std::u16string& text : texts) text = reader.read_counted();
    return reader.ok();
}

// Owns one descriptor for its lifetime. Copying is deleted because two owners would close the same
// descriptor twice.
class File {
public:
    // A failed open leaves fd_ negative; read_resource_file then asks is_open() and turns errno
    // into the error, so nothing that may change errno belongs between the two.
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return fd_ >= 0; }
    std::uint64_t size() const {
        // Seeking moves the file position, which does not matter here because read() gives pread
        // its own offset. A failed seek counts as size 0, so read_range refuses any range with
        // bytes in it.
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        return end < 0 ? 0 : static_cast<std::uint64_t>(end);
    }
    // Exactly `count` bytes at `offset`, or false.
    bool read(std::uint64_t offset, void* out, std::size_t count) const {
        auto* at = static_cast<char*>(out);
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped. An
        // interrupted call is repeated; end of file (0) before the count is met is a failure.
        while (count > 0) {
            const ssize_t n = ::pread(fd_, at, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += n;
            offset += static_cast<std::uint64_t>(n);
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool read_range(std::uint64_t offset, std::uint64_t count, std::vector<std::byte>& out) const {
        // The offset is compared first so that the subtraction cannot wrap, and offset + count is
        // never formed, since that sum could. In a file of 100 bytes, offset 90 with count 20
        // fails because 20 > 10. The resize comes after these tests, so a false size in a header
        // allocates nothing.
        if (count > max_section || offset > size() || count > size() - offset) return false;
        out.resize(count);
        return read(offset, out.data(), out.size());
    }

private:
    int fd_;
};

// The ".vxrsrc" section of a 64-bit little-endian ELF file; `found` false
// when it has none. False when the headers point outside the file.
bool read_elf_section(const File& file, std::vector<std::byte>& out, bool& found) {
    found = false;
    Elf64_Ehdr header;
    if (!file.read(0, &header, sizeof header)) return false;
    // The headers are copied straight into the Elf64 structs, which fits only this class and byte
    // order.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return false;
    // No section table means no resources, which is a success with `found` still false.
    if (header.e_shnum == 0 || header.e_shoff == 0) return true;
    // The table is indexed in steps of sizeof(Elf64_Shdr), and the index of the name section must
    // lie inside it.
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        return false;
    std::vector<std::byte> table;
    if (!file.read_range(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), table))
        return false;
    const auto section = [&](std::size_t index) {
        Elf64_Shdr s;
        // The table is a plain byte buffer, so each header is copied out rather than used in
        // place.
        std::memcpy(&s, table.data() + index * sizeof s, sizeof s);
        return s;
    };
    const Elf64_Shdr names_header = section(header.e_shstrndx);
    std::vector<std::byte> names;
    if (!file.read_range(names_header.sh_offset, names_header.sh_size, names)) return false;
    const std::string_view wanted(blob::section_name);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr s = section(i);
        // The name and its terminating zero must both fit in what is left of the name table: for
        // ".vxrsrc", 7 characters, at least 8 bytes.
        if (s.sh_name >= names.size() || names.size() - s.sh_name <= wanted.size()) continue;
        const char* name = reinterpret_cast<const char*>(names.data()) + s.sh_name;
        if (std::string_view(name, wanted.size()) != wanted || name[wanted.size()] != '\0') continue;
        // Such a section occupies no bytes in the file, so its offset and size describe nothing
        // that could be read.
        if (s.sh_type == SHT_NOBITS) return false;
        found = true;
        return file.read_range(s.sh_offset, s.sh_size, out);
    }
    return true;
}

}  // namespace

std::shared_ptr<const ResourceSection> ResourceSection::none() {
    // One shared object serves every file without resources. Its present_ stays false, which is
    // how find tells it from a parsed blob that has no entries.
    static const std::shared_ptr<const ResourceSection> empty(new ResourceSection);
    return empty;
}

DWORD ResourceSection::parse(std::vector<std::byte> bytes,
                             std::shared_ptr<const ResourceSection>& out) {
    // The section is filled privately and handed out only at the end, so on any error `out` keeps
    // its old value.
    std::shared_ptr<ResourceSection> section(new ResourceSection);
    section->blob_ = std::move(bytes);
    // Entries keep spans into blob_, so its bytes must not be moved or resized once parsing has
    // begun.
    const std::span<const std::byte> all(section->blob_);
    // Blobs linked into one module (its own and its static libraries') lie
    // one after the other, each a multiple of 4 long.
    for (std::size_t at = 0; at == 0 || at < all.size();) {
        if (const DWORD error = section->parse_one(all.subspan(at), at)) return error;
    }
    // This rebuilds entries_, so it has to run before the section is shared: find hands out
    // pointers into that vector.
    section->merge_string_bundles();
    section->present_ = true;
    out = std::move(section);
    return ERROR_SUCCESS;
}

DWORD ResourceSection::parse_one(std::span<const std::byte> bytes, std::size_t& at) {
    blob::Reader reader(bytes);
    char magic[4];
    for (char& c : magic) c = static_cast<char>(reader.read<BYTE>());
    const WORD version = reader.read<WORD>();
    reader.skip(2);
    const DWORD count = reader.read<DWORD>();
    const DWORD size = reader.read<DWORD>();
    // The size is checked against the header before the header is subtracted from it. The count is
    // compared by division because a product could wrap: 0x10000000 entries of four DWORDs come to
    // 2^32 bytes, which is 0 in 32 bits.
    if (!reader.ok() || std::memcmp(magic, blob::magic, 4) != 0 || version != blob::version ||
        size < blob::header_size || size > bytes.size() || size % 4 != 0 ||
        count > (size - blob::header_size) / blob::entry_size)
        return ERROR_RESOURCE_DATA_NOT_FOUND;
    // Offsets count from the start of this blob and are held to its own size, so an entry cannot
    // reach into the blob after it.
    const std::span<const std::byte> own = bytes.first(size);
    entries_.reserve(entries_.size() + count);
    for (DWORD i = 0; i < count; ++i) {
        const DWORD type = reader.read<DWORD>(), name = reader.read<DWORD>();
        const DWORD offset = reader.read<DWORD>(), length = reader.read<DWORD>();
        Entry entry;
        if (read_id(own, type, entry.type) || read_id(own, name, entry.name) ||
            offset > own.size() || length > own.size() - offset)
            return ERROR_RESOURCE_DATA_NOT_FOUND;
        entry.data = own.subspan(offset, length);
        entries_.push_back(std::move(entry));
    }
    at += size;
    return ERROR_SUCCESS;
}

void ResourceSection::merge_string_bundles() {
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (Entry& entry : entries_) {
        Entry* first = nullptr;
        if (entry.type.number == string_type) {
            // `kept` holds at most one bundle of each number, since a later one is folded in or
            // dropped, so the search needs no early exit.
            for (Entry& earlier : kept)
                if (earlier.type.number == string_type && matches(earlier.name, entry.name))
                    first = &earlier;
        }
        if (!first) {
            kept.push_back(std::move(entry));
            continue;
        }
        // A damaged bundle is left out of the fold; the first one stays as it is.
        std::u16string texts[bundle_strings], more[bundle_strings];
        // The first bundle may itself be the result of an earlier fold, which is how three or more
        // blobs combine one after another.
        if (!read_bundle(first->data, texts) || !read_bundle(entry.data, more)) continue;
        auto bytes = std::make_unique<std::vector<std::byte>>();
        for (std::size_t i = 0; i < bundle_strings; ++i) {
            // Decided text by text: if the first bundle has "Open" in place 3 and nothing in place
            // 4, the later one can supply only place 4.
            const std::u16string& text = texts[i].empty() ? more[i] : texts[i];
            const WORD units = static_cast<WORD>(text.size());
            const std::size_t at = bytes->size();
            bytes->resize(at + 2 + text.size() * 2);
            std::memcpy(bytes->data() + at, &units, 2);
            std::memcpy(bytes->data() + at + 2, text.data(), text.size() * 2);
        }
        // The vector sits on the heap behind a unique_ptr, so this span stays good when merged_
        // grows.
        first->data = std::span<const std::byte>(*bytes);
        merged_.push_back(std::move(bytes));
    }
    entries_ = std::move(kept);
}

const ResourceSection::Entry* ResourceSection::find(LPCWSTR name, LPCWSTR type,
                                                    DWORD& error) const {
    error = ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!present_) return nullptr;
    const ResourceId wanted_type = id_of(type), wanted_name = id_of(name);
    // The error narrows as the search gets further: no such type, then the type without that name,
    // then success. Entries keep blob order, so the first of two equal ids is returned.
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    for (const Entry& entry : entries_) {
        if (!matches(entry.type, wanted_type)) continue;
        error = ERROR_RESOURCE_NAME_NOT_FOUND;
        if (matches(entry.name, wanted_name)) {
            error = ERROR_SUCCESS;
            return &entry;
        }
    }
    return nullptr;
}

const ResourceSection::Entry* ResourceSection::first_of(WORD type) const {
    // Named types carry number 0, so a caller has to pass a non-zero type.
    for (const Entry& entry : entries_)
        if (entry.type.number == type) return &entry;
    return nullptr;
}

DWORD read_resource_file(const std::string& path, std::shared_ptr<const ResourceSection>& out,
                         bool* is_elf) {
    const File file(path);
    if (!file.is_open()) return error_from_errno(errno);
    char magic[4] = {};
    if (!file.read(0, magic, sizeof magic)) return ERROR_BAD_EXE_FORMAT;
    const bool elf = std::memcmp(magic, ELFMAG, SELFMAG) == 0;
    // Set as soon as the first four bytes are known, so the caller learns the kind of file even
    // when the rest then fails.
    if (is_elf) *is_elf = elf;
    std::vector<std::byte> bytes;
    if (elf) {
        bool found = false;
        if (!read_elf_section(file, bytes, found)) return ERROR_BAD_EXE_FORMAT;
        if (!found) {
            out = ResourceSection::none();
            return ERROR_SUCCESS;
        }
    } else if (std::memcmp(magic, resource_blob::magic, 4) != 0) {
        return ERROR_BAD_EXE_FORMAT;
    } else if (!file.read_range(0, file.size(), bytes)) {
        return ERROR_RESOURCE_DATA_NOT_FOUND;
    }
    return ResourceSection::parse(std::move(bytes), out);
}

}  // namespace win32
