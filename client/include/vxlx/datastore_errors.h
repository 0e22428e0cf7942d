#pragma once
// The codes the datastore throws (store, objects, attribute file, machine
// object). Win32 errors of the file layer never reach callers: each failure
// is translated to one of these next to the call that failed.

#include <cstdint>

inline constexpr std::uint32_t VXDS_E_MACHINE_RECORD = 0xE0050013;       // magic or CRC wrong
inline constexpr std::uint32_t VXDS_E_DATABASE_NO_KEY = 0xE005000E;      // database auth data without key
inline constexpr std::uint32_t VXDS_E_STORE_OPEN = 0xE0050020;           // DATASTORE.DAT not opened or read
inline constexpr std::uint32_t VXDS_E_STORE_NOT_OPEN = 0xE0050021;
inline constexpr std::uint32_t VXDS_E_STORE_EXISTS = 0xE0050022;
inline constexpr std::uint32_t VXDS_E_STORE_CREATE = 0xE0050023;         // DATASTORE.DAT not created or written
inline constexpr std::uint32_t VXDS_E_STORE_FOLDER = 0xE0050024;         // store folder cannot be made
inline constexpr std::uint32_t VXDS_E_STORE_READ_ONLY = 0xE0050025;
inline constexpr std::uint32_t VXDS_E_STORE_REMOVE = 0xE0050026;
inline constexpr std::uint32_t VXDS_E_STORE_SIGNATURE = 0xE0050027;
inline constexpr std::uint32_t VXDS_E_STORE_VERSION = 0xE0050028;
inline constexpr std::uint32_t VXDS_E_OBJECT_NOT_FOUND = 0xE0050030;     // object, class folder or name
inline constexpr std::uint32_t VXDS_E_NO_OBJECT = 0xE0050031;            // no object open
inline constexpr std::uint32_t VXDS_E_OBJECT_READ_ONLY = 0xE0050032;
inline constexpr std::uint32_t VXDS_E_OBJECT_ID_ZERO = 0xE0050033;
inline constexpr std::uint32_t VXDS_E_OBJECT_EXISTS = 0xE0050034;
inline constexpr std::uint32_t VXDS_E_OBJECT_FOLDER = 0xE0050035;        // object or class folder not made
inline constexpr std::uint32_t VXDS_E_NAME_USED = 0xE0050036;
inline constexpr std::uint32_t VXDS_E_NAME_READ = 0xE0050037;
inline constexpr std::uint32_t VXDS_E_NAME_WRITE = 0xE0050038;           // also a name over 255 units
inline constexpr std::uint32_t VXDS_E_OBJECT_REMOVE = 0xE0050040;
inline constexpr std::uint32_t VXDS_E_NO_ATTRIBUTE = 0xE0050041;
inline constexpr std::uint32_t VXDS_E_ATTR_FILE_CLOSED = 0xE0050042;
inline constexpr std::uint32_t VXDS_E_ATTR_FILE_OPEN = 0xE0050043;       // after the retries
inline constexpr std::uint32_t VXDS_E_ATTR_FILE_CREATE = 0xE0050044;
inline constexpr std::uint32_t VXDS_E_ATTR_FILE_READ = 0xE0050045;       // seek, size, read, or damage
inline constexpr std::uint32_t VXDS_E_ATTR_FILE_WRITE = 0xE0050046;      // short write
inline constexpr std::uint32_t VXDS_E_ATTR_FILE_VERSION = 0xE0050047;
inline constexpr std::uint32_t VXDS_E_ATTR_FILE_HEADER = 0xE0050048;     // signature or header size
inline constexpr std::uint32_t VXDS_E_ATTR_SIZE = 0xE0050049;            // length differs from the exact size
inline constexpr std::uint32_t VXDS_E_NO_KEY = 0xE005004A;               // encrypted attribute without key
