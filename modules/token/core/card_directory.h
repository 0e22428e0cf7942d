#pragma once
// The card directory: the user and item records that the Java Card's private
// applet keeps behind tag 0x83 of its tag and value buffers, read in 32-byte
// chunks. Every length the card states is checked against what was read:
// the tag walk stays in the first 32 bytes and below the tag list length
// (else code 666), and records stay within the directory (else 0xE0010000).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vxlx/secure.h"
#include "win32/types.h"

inline constexpr DWORD VXLX_DIRECTORY_E_TAG_WALK = 666;
inline constexpr DWORD VXLX_DIRECTORY_E_DAMAGED = 0xE0010000;
inline constexpr BYTE VXLX_DIRECTORY_TAG = 0x83;
inline constexpr BYTE VXLX_BUFFER_TAGS = 1;
inline constexpr BYTE VXLX_BUFFER_VALUES = 2;
inline constexpr std::size_t VXLX_CARD_CHUNK = 32;
inline constexpr std::size_t VXLX_CARD_USER_NAME_SIZE = 128;

// What the directory is read from: one READ BUFFER of the selected applet.
class VXLX_card_file_source {
public:
    // Copies at most `count` bytes of buffer `type` from `offset`; the bytes
    // copied (0 when the card delivered none).
    virtual DWORD read_card_file(DWORD offset, BYTE* out, DWORD count, BYTE type) = 0;

protected:
    ~VXLX_card_file_source() = default;
};

// Reads one buffer type in whole chunks from its start, keeping what it read.
class VXLX_card_file_reader {
public:
    VXLX_card_file_reader(VXLX_card_file_source& card, BYTE type) : card_(card), type_(type) {}

    // The buffer's first `count` bytes (at least; chunks the card does not
    // deliver read as zeros). Offsets past 16 bits throw 0xE0010000.
    const BYTE* ensure_bytes(std::size_t count);
    // Reads ceil(count / 32) chunks from the first unread one into `out`.
    void read_chunks(std::size_t count, BYTE* out);

private:
    VXLX_card_file_source& card_;
    std::uint32_t chunks_read_ = 0;
    BYTE type_;
    vxlx::SecureBytes buffer_;
};

// A tag entry's length: one byte, or 0xFF and a little-endian u16. `size`
// is set to the bytes the length took (1 or 3).
std::size_t read_length(const BYTE* bytes, std::size_t& size);

enum class VXLX_record_kind { other, item, user, refused };

struct VXLX_record_header {
    VXLX_record_kind kind;
    std::size_t body_length;    // L - 6
    std::uint16_t value1, value2;
    static constexpr std::size_t size = 8;
};

// The 8-byte header at `bytes`. L below 6 throws 0xE0010000.
VXLX_record_header parse_record_header(const BYTE* bytes);

struct VXLX_card_user_record {
    std::array<BYTE, VXLX_CARD_USER_NAME_SIZE> name{};  // narrow, terminated within
    std::uint16_t data_length = 0;
    vxlx::SecureBytes data;  // a plain key container
};

struct VXLX_card_item_record {
    std::array<BYTE, 16> head{};
    std::uint16_t data_length = 0;
    vxlx::SecureBytes data;
};

struct VXLX_card_directory {
    std::vector<VXLX_card_user_record> users;
    std::vector<VXLX_card_item_record> items;
    std::uint16_t first = 0;
    BYTE second = 0, third = 0, record_count = 0;
};

// With the private applet selected. Card errors pass through.
VXLX_card_directory parse_card_directory(VXLX_card_file_source& card);
