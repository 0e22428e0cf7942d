#pragma once
// The machine object: object 1 of the machine class. Besides the object
// operations it keeps the machine record (an encrypted and a plain copy), the
// list of users per token type, and the database authentication data, the
// object key encrypted under a caller's key.
//
// Failures are thrown as the codes of vxlx/datastore_errors.h; the store must
// outlive the object. One thread uses an object at a time.

#include "vxlx/datastore_object.h"
#include "vxlx/machine_record.h"

// "TokenType=%08x|UserId=%08x|UserName=<name>", one per token type.
inline constexpr char16_t VXDS_USER_LIST_TOKEN_TYPE[] = u"TokenType";
inline constexpr char16_t VXDS_USER_LIST_USER_ID[] = u"UserId";
inline constexpr char16_t VXDS_USER_LIST_USER_NAME[] = u"UserName";

class VXLX_machine_object : public VXLX_datastore_object {
public:
    explicit VXLX_machine_object(VXLX_datastore& store);

    // 0x04C00006 and 0x80400008 are stored as their writers give them.
    bool is_encrypted_id(DWORD id) override;

    // Creates object 1 (refusing a used name), sets the key, writes the
    // record and stores the algorithm id. The object stays open writable.
    void create_machine(const WCHAR* name, VXLX_machine_record& record, DWORD algorithm_id,
                        VXLX_auth_data* key_source);
    void open_machine(bool writable);
    // The encrypted copy when a key is set, else the plain copy. The caller's
    // record is filled only when the magic and the CRC are right.
    void read_machine_record(VXLX_machine_record& record);
    // Needs a key; stamps the magic and the CRC into `record` and writes both
    // copies, switching encryption on.
    void write_machine_record(VXLX_machine_record& record);
    void set_machine_value_4c00006(DWORD value);
    // Puts the entry first and drops any older entry of the same token type.
    void add_to_user_list(DWORD token_type, DWORD user_id, const WCHAR* name);
    // The object key in an authentication record (32 random bytes ahead, tag
    // "VaultrixDatabase") encrypted under `source`; without a source (or an
    // empty one) the stored record is deleted.
    void store_database_auth_data(VXLX_auth_data* source);
    // set_key with the stored algorithm id.
    void set_machine_key(VXLX_auth_data* source);
};
