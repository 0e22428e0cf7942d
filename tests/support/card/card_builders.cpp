// Card buffers, directories and key containers, byte by byte.

#include "card_builders.h"

#include <algorithm>

namespace {

// Assembles card contents by appending bytes to vectors, with 16-bit values low byte first. Tag
// and value buffers are made in one call, while a DirectoryBuilder gathers records in body_ and
// puts the header in front only in build. An optional length or count replaces just the stated
// number and never the bytes that follow, which is how a damaged card is made.
void append_u16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append_tag_entry(Bytes& out, const TagEntry& entry) {
    out.push_back(entry.tag);
    // 0xFF marks the long form, so 255 itself cannot use the short one: 254 is written as FE, 255
    // as FF FF 00 and 300 as FF 2C 01.
    if (entry.long_form || entry.length >= 0xFF) {
        out.push_back(0xFF);
        append_u16(out, entry.length);
    } else {
        out.push_back(static_cast<std::uint8_t>(entry.length));
    }
}

}  // namespace

Bytes tag_buffer(std::span<const TagEntry> entries, std::optional<std::uint16_t> list_length) {
    Bytes list;
    for (const TagEntry& entry : entries) append_tag_entry(list, entry);
    Bytes buffer;
    append_u16(buffer, list_length.value_or(static_cast<std::uint16_t>(list.size())));
    append(buffer, list);
    return buffer;
}

CardBuffers card_buffers(const Bytes& directory, const DirectoryPlacement& placement) {
    std::vector<TagEntry> entries = placement.before;
    entries.push_back({0x83, placement.length.value_or(directory.size()), placement.long_form});
    CardBuffers buffers{tag_buffer(entries, placement.list_length), {}};
    // Each entry in front takes up exactly its stated length, so the directory starts at the sum
    // of those lengths.
    for (const TagEntry& entry : placement.before) {
        buffers.value.insert(buffers.value.end(), entry.length, entry.tag);
    }
    // The whole directory is stored even when placement.length states another size.
    append(buffers.value, directory);
    return buffers;
}

Bytes user_record_body(std::string_view name, const Bytes& data,
                       std::optional<std::uint16_t> data_length) {
    Bytes body(128, 0);
    // Copies at most 128 characters; the rest of the field stays zero.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 128), body.begin());
    append_u16(body, data_length.value_or(static_cast<std::uint16_t>(data.size())));
    append(body, data);
    return body;
}

DirectoryBuilder& DirectoryBuilder::fields(std::uint16_t first, std::uint8_t second,
                                           std::uint8_t third) {
    first_ = first;
    second_ = second;
    third_ = third;
    return *this;
}

DirectoryBuilder& DirectoryBuilder::record_count(std::uint8_t count) {
    count_ = count;
    return *this;
}

DirectoryBuilder& DirectoryBuilder::user(std::string_view name, const Bytes& data,
                                         std::string_view code) {
    return record(code, user_record_body(name, data));
}

DirectoryBuilder& DirectoryBuilder::item(const std::array<std::uint8_t, 16>& head,
                                         const Bytes& data, std::string_view code) {
    Bytes body(head.begin(), head.end());
    append(body, data);
    return record(code, body);
}

DirectoryBuilder& DirectoryBuilder::record(std::string_view code, const Bytes& body,
                                           std::optional<std::uint16_t> length) {
    // A code shorter than two characters is padded with zero, and a longer one is cut.
    for (std::size_t i = 0; i < 2; ++i) {
        body_.push_back(i < code.size() ? static_cast<std::uint8_t>(code[i]) : 0);
    }
    // The length counts everything after the code: itself, the two zero fields and the body, hence
    // body + 6. A 2-byte body states 8 and the record takes 10 bytes.
    append_u16(body_, length.value_or(static_cast<std::uint16_t>(body.size() + 6)));
    append_u16(body_, 0);
    append_u16(body_, 0);
    append(body_, body);
    ++records_;
    return *this;
}

DirectoryBuilder& DirectoryBuilder::raw(const Bytes& bytes) {
    append(body_, bytes);
    return *this;
}

Bytes DirectoryBuilder::build() const {
    Bytes directory;
    append_u16(directory, 0);
    append_u16(directory, first_);
    directory.push_back(second_);
    directory.push_back(third_);
    // The count is one byte, so 256 records would state 0 unless a count is given.
    directory.push_back(count_.value_or(static_cast<std::uint8_t>(records_)));
    append(directory, body_);
    return directory;
}

Bytes plain_key_container(const std::vector<ContainerEntry>& entries, std::uint8_t version,
                          std::optional<std::uint16_t> count) {
    Bytes payload{version, 0};
    append_u16(payload, count.value_or(static_cast<std::uint16_t>(entries.size())));
    for (const ContainerEntry& entry : entries) {
        payload.push_back(entry.type);
        payload.push_back(0);
        append_u16(payload, entry.length.value_or(static_cast<std::uint16_t>(entry.data.size())));
        append(payload, entry.data);
    }
    return payload;
}

ContainerEntry key_entry_44(std::span<const std::uint8_t, 32> key) {
    // Fills all 44 bytes with 0xA5, then the key overwrites the last 32.
    ContainerEntry entry{1, Bytes(12 + key.size(), 0xA5), std::nullopt};
    std::copy(key.begin(), key.end(), entry.data.begin() + 12);
    return entry;
}
