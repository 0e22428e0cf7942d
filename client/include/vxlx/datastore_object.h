#pragma once
// One object of one class of the datastore: the folder "%08x\%08x" (class,
// id) under the store, holding NAME.DAT (the name in UTF-16LE with a NUL) and
// ATTRIBS.DAT (the numbered attributes). Attributes with an encrypted id are
// encrypted with the object key; which ids are exempt belongs to the class:
// the base exempts none, VXLX_user_datastore_object and VXLX_machine_object
// (vxlx/machine_object.h) carry their classes' sets.
//
// Failures are thrown as the codes of vxlx/datastore_errors.h. A failed
// create or open leaves the object closed. The store and its host are
// borrowed and must outlive the object. One thread uses an object at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "vxlx/auth_data.h"
#include "win32/types.h"

class VXLX_attribute_file;
class VXLX_datastore;
class VXLX_host;

// Names are at most this many UTF-16 units; NAME.DAT then holds 512 bytes.
inline constexpr std::size_t VXDS_NAME_CHARS = 255;

class VXLX_datastore_object {
public:
    VXLX_datastore_object(VXLX_datastore& store, DWORD object_class);
    VXLX_datastore_object(const VXLX_datastore_object&) = delete;
    VXLX_datastore_object& operator=(const VXLX_datastore_object&) = delete;

    // The virtual operations, declared in slot order. The narrow (_a) forms
    // convert with the host's to_wide / to_narrow through 512-byte buffers;
    // narrow and wide name outputs hold 256 characters.
    virtual void create_a(DWORD id, const char* name, bool check_name);             // 0
    // Closes, makes the folders, writes a fresh ATTRIBS.DAT and NAME.DAT and
    // leaves the object open writable. With `check_name` a name another object
    // of the class uses is refused. A failure after ATTRIBS.DAT was written
    // removes the object again.
    virtual void create(DWORD id, const WCHAR* name, bool check_name);              // 1
    virtual DWORD open_by_name_a(const char* name, bool writable);                  // 2
    virtual DWORD open_by_name(const WCHAR* name, bool writable);                   // 3
    virtual void open(DWORD id, bool writable);                                     // 4
    // Needs the object open writable; wipes and removes its folder, closes.
    virtual void delete_object();                                                   // 5
    virtual void close() noexcept;                                                  // 6
    virtual DWORD next_object_a(bool restart, char* name);                          // 7
    // The id of the next object folder of the class (0 at the end, which also
    // ends the enumeration); its name into `name` (256) when given. Only
    // folders named by exactly eight hex digits, not all zero, are objects.
    virtual DWORD next_object(bool restart, WCHAR* name);                           // 8
    virtual bool exists_by_name_a(const char* name);                                // 9
    virtual bool exists_by_name(const WCHAR* name);                                 // 10
    virtual bool exists(DWORD id);                                                  // 11
    virtual DWORD get_id();                                                         // 12
    virtual void get_name_a(char* out);                                             // 13: 256
    virtual void get_name(WCHAR* out);                                              // 14: 256
    virtual void set_name_a(const char* name);                                      // 15
    virtual void set_name(const WCHAR* name);                                       // 16
    virtual bool has_attribute(DWORD id);                                           // 17
    // The record's length, 0 when absent.
    virtual DWORD get_attribute_size(DWORD id);                                     // 18
    virtual DWORD get_attribute_u32(DWORD id);                                      // 19
    // Reads min(size, length) bytes; with `exact` the length must equal the
    // size. An encrypted attribute is decrypted whole in a private buffer,
    // which is cleansed, and only then copied out.
    virtual DWORD read_attribute(DWORD id, void* buffer, DWORD size, bool exact);   // 20
    virtual void set_attribute_u32(DWORD id, DWORD value);                          // 21
    // Stores `length` bytes; null data or length 0 deletes the attribute. The
    // caller's bytes are never changed: an encrypted attribute is encrypted
    // in a private copy, which is cleansed.
    virtual void write_attribute(DWORD id, const void* data, DWORD length);         // 22
    // Ids of all records in file order (free ones as 0): at most `maximum`
    // into `ids`, and the number stored; with null ids the number of records.
    virtual DWORD list_attributes(DWORD* ids, DWORD maximum);                       // 23
    // Copies the source's record into the object key, or empties it (null).
    virtual void set_key(DWORD algorithm_id, VXLX_auth_data* source);               // 24
    // The previous state of the switch.
    virtual bool set_encryption(bool on);                                           // 25
    // Above 0x1FFFFFFF and not exempt in the class; the base exempts none.
    virtual bool is_encrypted_id(DWORD id);                                         // 26
    virtual std::u16string class_dir();                                             // 27
    virtual std::u16string object_dir(DWORD id);                                    // 28
    virtual std::u16string attribs_path(DWORD id);                                  // 29
    virtual std::u16string name_path(DWORD id);                                     // 30
    // An unopenable file gives an empty name; a read failure throws. The unit
    // before the end of what was read is made NUL; under 2 bytes: empty.
    virtual void read_name_file(const WCHAR* path, WCHAR* out);                     // 31: 256
    // Refuses a name over 255 units before touching the file.
    virtual void write_name_file(const WCHAR* path, const WCHAR* name);             // 32
    // The first object folder, in directory order, whose name equals ignoring
    // case; an unreadable name counts as empty. 0 when none.
    virtual DWORD find_by_name(const WCHAR* name);                                  // 33

    // Declared after the slots so that they keep their order in the table.
    virtual ~VXLX_datastore_object();

    DWORD object_class() const noexcept { return class_; }
    bool is_open() const noexcept { return open_id_ != 0; }
    bool is_writable() const noexcept { return writable_; }
    bool encryption() const noexcept { return encryption_; }
    DWORD algorithm_id() const noexcept { return algorithm_id_; }
    // The object key (empty when none): what set_key copies into.
    VXLX_auth_data& key() noexcept { return key_; }
    VXLX_host& host() noexcept { return host_; }
    VXLX_datastore& store() noexcept { return store_; }

protected:
    void require_open() const;
    void require_writable() const;

private:
    bool encrypts(DWORD id);
    void close_enumeration() noexcept;
    void make_folder(const std::u16string& path);

    DWORD class_;
    DWORD open_id_ = 0;
    DWORD algorithm_id_ = 0;
    VXLX_datastore& store_;
    VXLX_host& host_;
    VXLX_auth_data key_;
    bool encryption_ = true;
    bool writable_ = false;
    HANDLE enumeration_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<VXLX_attribute_file> file_;
};

// An object of the user class with its exemptions: 0x04C00006, 0x80400008,
// 0x80400031, 0x82400023, 0x82400038, 0x84400037 and 0x8C400025 to
// 0x8C400038 are stored as their writers give them.
class VXLX_user_datastore_object : public VXLX_datastore_object {
public:
    explicit VXLX_user_datastore_object(VXLX_datastore& store);
    bool is_encrypted_id(DWORD id) override;
};
