#pragma once
// The datastore: a folder holding the marker file DATASTORE.DAT, one folder
// per object class and one per object (vxlx/datastore_object.h). The store
// keeps DATASTORE.DAT open while it is open: shared for reading when opened
// read-only, exclusively when writable, so a writer keeps out every other
// opener, in this process or another.

#include <cstddef>
#include <cstdint>
#include <string>

#include "win32/types.h"

class VXLX_host;

// DATASTORE.DAT, exactly 82 bytes.
#pragma pack(push, 1)
struct VXDS_store_marker {
    char signature[16];      // "VaultrixDataStr" and a NUL
    std::uint16_t version;   // 0x0100; a reader needs the high byte to be 1
    std::uint8_t zero[64];
};
#pragma pack(pop)
static_assert(sizeof(VXDS_store_marker) == 82);
static_assert(offsetof(VXDS_store_marker, version) == 16);
static_assert(offsetof(VXDS_store_marker, zero) == 18);

inline constexpr char VXDS_STORE_SIGNATURE[16] = "VaultrixDataStr";
inline constexpr std::uint16_t VXDS_STORE_VERSION = 0x0100;

// Failures are thrown as the codes of vxlx/datastore_errors.h. Paths are
// Windows paths of at most 259 characters. Not thread-safe: one thread uses
// a store at a time. The host is borrowed and must outlive the store.
class VXLX_datastore {
public:
    explicit VXLX_datastore(VXLX_host& host) noexcept;
    VXLX_datastore(const VXLX_datastore&) = delete;
    VXLX_datastore& operator=(const VXLX_datastore&) = delete;

    // The virtual operations, declared in slot order.
    // 0: closes, makes the folder when missing, writes DATASTORE.DAT (never
    // over an existing one) and opens the store read-only.
    virtual void create(const WCHAR* folder);
    // 1: closes, then opens and checks DATASTORE.DAT and keeps it open.
    virtual void open(const WCHAR* folder, bool writable);
    // 2: DATASTORE.DAT is present in the folder as a file.
    virtual bool exists(const WCHAR* folder);
    // 3
    virtual void close() noexcept;
    // 4: needs the store open writable; closes it and removes its folder tree.
    virtual void remove();
    // 5: the store folder; throws when not open.
    virtual const WCHAR* get_path();
    // 6
    virtual VXLX_host* get_held_pointer() noexcept;
    // 7: the first entry matching the path is a folder.
    virtual bool folder_exists(const WCHAR* path);
    // 8: an entry matching the path exists and is not a folder.
    virtual bool file_exists(const WCHAR* path);
    // 9: overwrites the file with zeros (write-through, flushed every 1,024
    // bytes) and deletes it; false on any failure.
    virtual bool wipe_file(const WCHAR* path);
    // 10: wipes every file, removes every subfolder recursively, then the
    // folder; false at the first failure.
    virtual bool remove_tree(const WCHAR* folder);

    // Declared after the slots so that they keep their order in the table.
    virtual ~VXLX_datastore();

    bool is_open() const noexcept { return file_ != INVALID_HANDLE_VALUE; }
    bool is_writable() const noexcept { return writable_; }

private:
    VXLX_host& host_;
    std::u16string folder_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool writable_ = false;
};
