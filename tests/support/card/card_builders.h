#pragma once
// Builders for what the suite's cards hold: an applet's tag and value buffers
// with the card directory behind tag 0x83, the directory with its user and
// item records, and the plain key-container payload a user record carries.
// Every length the card states is the builder's unless a test gives one, so
// damaged cards are made on request: a record claiming more than its body
// (overrunning the directory), a 0x83 length past the value buffer, a user
// record's data length past its body, a tag walk leaving the first 32 bytes,
// directories of any size. All 16-bit fields are little-endian.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "simulated_card.h"

// --- tag and value buffers ---

struct TagEntry {
    std::uint8_t tag;
    std::size_t length;       // its value's bytes in the value buffer
    bool long_form = false;   // 0xFF + u16 below 255 too (always from 255 on)
};

// T (u16), then each entry: tag, then its length in one byte or 0xFF + u16.
// T defaults to the entries' byte count.
Bytes tag_buffer(std::span<const TagEntry> entries, std::optional<std::uint16_t> list_length = {});

struct DirectoryPlacement {
    std::vector<TagEntry> before{};               // entries whose values precede the directory
    std::optional<std::size_t> length{};          // the 0x83 length; default the directory's size
    bool long_form = false;                       // for the 0x83 entry
    std::optional<std::uint16_t> list_length{};   // T
};

struct CardBuffers {
    Bytes tag, value;
};

// The tag buffer lists `before`, then 0x83; the value buffer holds a filler
// value for each entry in front (every byte its tag), then the directory.
CardBuffers card_buffers(const Bytes& directory, const DirectoryPlacement& placement = {});

// --- the directory ---

// A user record's body: the name zero-padded to 128 bytes (cut there, so a
// 128-character name has no terminator), the u16 data length (the data's
// size unless given), the data.
Bytes user_record_body(std::string_view name, const Bytes& data,
                       std::optional<std::uint16_t> data_length = {});

class DirectoryBuilder {
public:
    // The first three fields (offsets 2, 4 and 5).
    DirectoryBuilder& fields(std::uint16_t first, std::uint8_t second, std::uint8_t third);
    // The record count (offset 6); default the records added, mod 256.
    DirectoryBuilder& record_count(std::uint8_t count);
    // code "RU" or "Ru".
    DirectoryBuilder& user(std::string_view name, const Bytes& data, std::string_view code = "RU");
    // code "RC" or "Rc": the 16 bytes, then the data.
    DirectoryBuilder& item(const std::array<std::uint8_t, 16>& head, const Bytes& data,
                           std::string_view code = "RC");
    // Any record: two code bytes, L (body + 6 unless given), two u16 values
    // of 0, the body. The next record starts L + 2 bytes on.
    DirectoryBuilder& record(std::string_view code, const Bytes& body,
                             std::optional<std::uint16_t> length = {});
    // Bytes appended as they are, not counted as a record (a cut header).
    DirectoryBuilder& raw(const Bytes& bytes);

    Bytes build() const;

private:
    std::uint16_t first_ = 0x0001;
    std::uint8_t second_ = 0, third_ = 0;
    std::optional<std::uint8_t> count_;
    std::size_t records_ = 0;
    Bytes body_;
};

// --- plain key container ---

struct ContainerEntry {
    std::uint8_t type;                    // 1 key, 0 and 2 others
    Bytes data;
    std::optional<std::uint16_t> length{};  // stated L; default the data's size
};

// Version, a byte not read, u16 count (default the entries'), then each
// entry: type, a byte not read, u16 L, the data.
Bytes plain_key_container(const std::vector<ContainerEntry>& entries, std::uint8_t version = 1,
                          std::optional<std::uint16_t> count = {});

// A 44-byte key entry: 12 bytes of 0xA5 that the key search drops, then `key`.
ContainerEntry key_entry_44(std::span<const std::uint8_t, 32> key);
