#pragma once
// The authentication data record: one key or credential of at most 128 bytes
// with its length and a 16-byte tag, in the fixed 180-byte form that is stored
// in the datastore, sent over the pipe, written to the recovery file and handed
// to modules. VXLX_auth_data is the in-process object around one record.

#include <bit>
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct VXLX_auth_record {
    std::uint8_t leading[32];  // zero when made or cleared; carried as it is
    std::uint8_t data[128];    // bytes past `length` are zero after set_data
    std::uint32_t length;      // 0 to 128
    std::uint8_t tag[16];      // zero-filled, no terminator required
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");
static_assert(sizeof(VXLX_auth_record) == 180);
static_assert(offsetof(VXLX_auth_record, data) == 32);
static_assert(offsetof(VXLX_auth_record, length) == 160);
static_assert(offsetof(VXLX_auth_record, tag) == 164);

// Codes thrown by VXLX_auth_data; the object keeps its content in both cases.
inline constexpr std::uint32_t VXLX_ERROR_AUTH_DATA_LENGTH = 0xE0100001;  // length above 128
inline constexpr std::uint32_t VXLX_ERROR_AUTH_RECORD_LENGTH = 0xE0100002;  // record's length field above 128

// Tags in use.
inline constexpr char VXLX_AUTH_TAG_DATABASE[] = "VaultrixDatabaseU";
inline constexpr char VXLX_AUTH_TAG_TOKEN[] = "VaultrixLXToken";

// The record is cleansed when the object is made and again when it is
// destroyed, so key bytes never outlive it. Not thread-safe: one owner at a
// time. Byte pointers given to it must cover the length given with them.
class VXLX_auth_data {
public:
    static constexpr std::uint32_t capacity = sizeof(VXLX_auth_record::data);

    VXLX_auth_data() noexcept;
    VXLX_auth_data(const VXLX_auth_data& other) noexcept;
    VXLX_auth_data& operator=(const VXLX_auth_data& other) noexcept;

    // The virtual operations, declared in slot order.
    virtual std::uint32_t get_length();                               // 0
    virtual std::uint8_t* get_data();                                 // 1: the 128 data bytes
    virtual std::uint32_t get_capacity();                             // 2: 128
    virtual void clear();                                             // 3: forwards to slot 12
    virtual void set_data(const void* bytes, std::uint32_t length);   // 4: clears first; >128 throws;
                                                                      //    no bytes for a length: 87
    virtual void set_length(std::uint32_t length);                    // 5: >128 throws
    virtual VXLX_auth_record* get_record();                           // 6
    virtual void set_record(const VXLX_auth_record& record);          // 7: length field >128 throws
    virtual void set_tag(const char* text);                           // 8: slot 9 with strlen(text)
    virtual void set_tag(const void* bytes, std::uint32_t length);    // 9: first min(length, 16) bytes
    virtual bool tag_matches(const char* text);                       // 10: slot 11 with strlen(text)
    virtual bool tag_matches(const void* bytes, std::uint32_t length);  // 11
    // Slot 12 is a second parameterless "clear" (zero all 180 bytes); C++ cannot
    // overload two identical signatures, so it carries its own name.
    virtual void clear_record();                                      // 12

    // Declared after the slots so that they keep their order in the table.
    virtual ~VXLX_auth_data();

    // Copies a record in without any check (the datastore's key copy).
    VXLX_auth_record* copy_record_from(const VXLX_auth_record& record) noexcept;

private:
    VXLX_auth_record record_;
};
