#pragma once
// The numbered attributes of the datastore's objects: their ids, the objects
// that carry them and the sizes of the fixed-size ones (0 = any length). An id
// above 0x1FFFFFFF is stored encrypted with the object key unless the
// object's class exempts it (vxlx/datastore_object.h).

#include <cstdint>

// Object classes: the folder "%08x" under the store holds one class.
inline constexpr std::uint32_t VXDS_CLASS_USER = 1;
inline constexpr std::uint32_t VXDS_CLASS_MACHINE = 2;

// The machine is object 1 of its class; a user's object id is its user id.
inline constexpr std::uint32_t VXDS_MACHINE_OBJECT_ID = 1;

// Ids from this value up are encrypted ids (unless exempt).
inline constexpr std::uint32_t VXDS_FIRST_ENCRYPTED_ID = 0x20000000;

enum VXDS_attribute_id : std::uint32_t {
    // Machine and user.
    VXDS_ATTR_ALGORITHM_ID = 0x0440000D,        // u32 algorithm of the object's encrypted attributes
    VXDS_ATTR_PLAIN_VALUE = 0x04C00006,         // u32; machine: set at creation, user: 0
    VXDS_ATTR_AUTH_DATA = 0x80400008,           // 180-byte record encrypted by its writer; exempt
    // Machine.
    VXDS_ATTR_MACHINE_RECORD = 0x01400040,            // machine record, plain copy
    VXDS_ATTR_MACHINE_RECORD_ENCRYPTED = 0x81400040,  // machine record, encrypted copy
    VXDS_ATTR_USER_LIST = 0x0D400062,                 // UTF-16 multi-string of user entries
    VXDS_ATTR_RECOVERY_KEY = 0x80200007,              // the recovery key's 180-byte record
    VXDS_ATTR_RETIRED_65 = 0x00400065,                // only ever deleted
    VXDS_ATTR_BOOT_INFO = 0x81400066,                 // boot information record
    VXDS_ATTR_KEY_BACKUP_VALUE = 0x04408001,          // u32 the console reads; never written here
    // User.
    VXDS_ATTR_TOKEN_CONFIG = 0x80400010,         // token configuration record
    VXDS_ATTR_USER_KEY_INFO = 0x00400011,        // key information record
    VXDS_ATTR_TOKEN_CONFIG_DATA = 0x00400039,    // configuration items buffer
    VXDS_ATTR_TOKEN_TYPE = 0x04400012,           // u32 token type
    VXDS_ATTR_TOKEN_DATA = 0x02400014,           // the token module's data for the user
    VXDS_ATTR_TIME_RECORD = 0x02400020,          // 24-byte time record
    VXDS_ATTR_USER_KEY_RECORD = 0x402C0013,      // the 128 data bytes of a key record
    VXDS_ATTR_USER_DISK_KEY = 0x44200036,        // the disk key's 180-byte record
    VXDS_ATTR_USER_DOMAIN = 0x0C408000,          // UTF-16 with its NUL
    VXDS_ATTR_USER_SID = 0x00408001,             // binary SID
    VXDS_ATTR_USER_SID_TEXT = 0x00408002,        // UTF-16 with its NUL
    VXDS_ATTR_USER_DISPLAY_NAME = 0x0C408003,    // UTF-16 with its NUL
    VXDS_ATTR_PASSWORD_HISTORY = 0x80400031,     // u32 password hashes; exempt
    VXDS_ATTR_SEALED_TIME = 0x82400023,          // u32 time of the last sealed-record write; exempt
    VXDS_ATTR_SEALED_RECORD = 0x82400038,        // sealed record, payload encrypted by its writer; exempt
    VXDS_ATTR_SECURED_VALUE = 0x84400005,        // u32, encrypted
    VXDS_ATTR_CHANGE_REQUIRED = 0x84400037,      // u32 change-required state; exempt
    VXDS_ATTR_USER_FIELD_NAME = 0x8C400025,      // + field index 0-9; exempt
    VXDS_ATTR_USER_FIELD_VALUE = 0x8C40002F,     // + field index 0-9; exempt
};

inline constexpr std::uint32_t VXDS_USER_FIELD_COUNT = 10;

// Sizes of the fixed-size attributes in bytes.
inline constexpr std::uint32_t VXDS_ATTR_ALGORITHM_ID_SIZE = 4;
inline constexpr std::uint32_t VXDS_ATTR_PLAIN_VALUE_SIZE = 4;
inline constexpr std::uint32_t VXDS_ATTR_AUTH_DATA_SIZE = 180;
inline constexpr std::uint32_t VXDS_ATTR_MACHINE_RECORD_SIZE = 1846;
inline constexpr std::uint32_t VXDS_ATTR_RECOVERY_KEY_SIZE = 180;
inline constexpr std::uint32_t VXDS_ATTR_BOOT_INFO_SIZE = 314;
inline constexpr std::uint32_t VXDS_ATTR_TOKEN_CONFIG_SIZE = 177;
inline constexpr std::uint32_t VXDS_ATTR_USER_KEY_INFO_SIZE = 26;
inline constexpr std::uint32_t VXDS_ATTR_TOKEN_TYPE_SIZE = 4;
inline constexpr std::uint32_t VXDS_ATTR_TIME_RECORD_SIZE = 24;
inline constexpr std::uint32_t VXDS_ATTR_USER_KEY_RECORD_SIZE = 128;
inline constexpr std::uint32_t VXDS_ATTR_USER_DISK_KEY_SIZE = 180;
inline constexpr std::uint32_t VXDS_ATTR_SEALED_TIME_SIZE = 4;
inline constexpr std::uint32_t VXDS_ATTR_SEALED_RECORD_SIZE = 1598;
inline constexpr std::uint32_t VXDS_ATTR_SECURED_VALUE_SIZE = 4;
inline constexpr std::uint32_t VXDS_ATTR_CHANGE_REQUIRED_SIZE = 4;
