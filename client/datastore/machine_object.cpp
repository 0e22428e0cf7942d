// The machine object: its exemptions, the machine record with magic and CRC
// in two copies, the user list and the database authentication data.

#include "vxlx/machine_object.h"

#include "datastore/user_list_entries.h"
#include "util/crc.h"
#include "util/trace_scope.h"
#include "vxlx/alg.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/secure.h"

#include <cstring>
#include <vector>

namespace {

// Builds the machine object on the general datastore object, adding its own records and the rule
// for which attributes are exempt from encryption. create_machine sets the key before writing the
// machine record, because write_machine_record refuses to work without one, and stores the
// algorithm id that set_machine_key later reads back. The record is written under two attributes,
// and read_machine_record picks one by whether a key is set. The database authentication data is
// the machine's own key, encrypted under a key from the caller.
constexpr std::uint32_t database_random_bytes = sizeof(VXLX_auth_record::leading);

std::uint32_t record_crc(const VXLX_machine_record& record) {
    VXLX_machine_record copy = record;
    // The CRC field counts as zero, both when writing and when checking, so the sum does not
    // depend on itself.
    copy.crc = 0;
    const std::uint32_t crc = crc32_bytes(&copy, sizeof copy);
    vxlx::secure_zero(&copy, sizeof copy);
    return crc;
}

// Cleanses the record it guards when it goes.
struct RecordWipe {
    void* bytes;
    std::size_t size;
    ~RecordWipe() { vxlx::secure_zero(bytes, size); }
};

}  // namespace

VXLX_machine_object::VXLX_machine_object(VXLX_datastore& store)
    : VXLX_datastore_object(store, VXDS_CLASS_MACHINE) {}

bool VXLX_machine_object::is_encrypted_id(DWORD id) {
    // The authentication data is already encrypted under the caller's key in
    // store_database_auth_data, so the object does not encrypt it again.
    if (id == VXDS_ATTR_PLAIN_VALUE || id == VXDS_ATTR_AUTH_DATA) return false;
    return VXLX_datastore_object::is_encrypted_id(id);
}

void VXLX_machine_object::create_machine(const WCHAR* name, VXLX_machine_record& record,
                                         DWORD algorithm_id, VXLX_auth_data* key_source) {
    VXLX_trace_scope scope("VXLX_machine_object::create_machine");
    close();
    create(VXDS_MACHINE_OBJECT_ID, name, true);
    set_key(algorithm_id, key_source);
    set_encryption(true);
    write_machine_record(record);
    set_attribute_u32(VXDS_ATTR_ALGORITHM_ID, algorithm_id);
}

void VXLX_machine_object::open_machine(bool writable) {
    open(VXDS_MACHINE_OBJECT_ID, writable);
}

void VXLX_machine_object::read_machine_record(VXLX_machine_record& record) {
    require_open();
    VXLX_machine_record stored{};
    // The record is read into a local and handed over after both checks pass, so a failure leaves
    // the caller's record untouched; the guard wipes the local on either way out.
    RecordWipe wipe{&stored, sizeof stored};
    DWORD id = VXDS_ATTR_MACHINE_RECORD;
    if (key().get_length() != 0) {
        // The switch stays on after this call.
        set_encryption(true);
        id = VXDS_ATTR_MACHINE_RECORD_ENCRYPTED;
    }
    read_attribute(id, &stored, sizeof stored, true);
    if (stored.magic != VXLX_RECORD_MAGIC || stored.crc != record_crc(stored)) {
        VXLX_throw(VXDS_E_MACHINE_RECORD);
    }
    record = stored;
}

void VXLX_machine_object::write_machine_record(VXLX_machine_record& record) {
    require_writable();
    if (key().get_length() == 0) VXLX_throw(VXDS_E_NO_KEY);
    // Magic and CRC are set in the caller's record. The magic goes first because the CRC covers
    // it.
    record.magic = VXLX_RECORD_MAGIC;
    record.crc = record_crc(record);
    set_encryption(true);
    write_attribute(VXDS_ATTR_MACHINE_RECORD_ENCRYPTED, &record, sizeof record);
    write_attribute(VXDS_ATTR_MACHINE_RECORD, &record, sizeof record);
}

void VXLX_machine_object::set_machine_value_4c00006(DWORD value) {
    set_attribute_u32(VXDS_ATTR_PLAIN_VALUE, value);
}

void VXLX_machine_object::add_to_user_list(DWORD token_type, DWORD user_id, const WCHAR* name) {
    require_writable();
    // The list is read whole, extended and written back; a size of 0 gives an empty buffer and
    // skips the read.
    std::vector<std::uint8_t> stored(get_attribute_size(VXDS_ATTR_USER_LIST));
    if (!stored.empty()) {
        read_attribute(VXDS_ATTR_USER_LIST, stored.data(), DWORD(stored.size()), false);
    }
    const std::u16string list = datastore::add_user_list_entry(
        stored.data(), stored.size(), token_type, user_id, name == nullptr ? u"" : name);
    write_attribute(VXDS_ATTR_USER_LIST, list.data(), DWORD(list.size() * sizeof(char16_t)));
}

void VXLX_machine_object::store_database_auth_data(VXLX_auth_data* source) {
    VXLX_trace_scope scope("VXLX_machine_object::store_database_auth_data");
    require_writable();
    if (key().get_length() == 0) VXLX_throw(VXDS_E_DATABASE_NO_KEY);
    if (source != nullptr && source->get_length() != 0) {
        VXLX_auth_data database;
        database.set_data(key().get_data(), key().get_length());
        host().get_random(database_random_bytes, database.get_record()->leading);
        database.set_tag(VXLX_AUTH_TAG_DATABASE);
        // Encryption runs in place on a copy of the record, and the guard wipes that copy when the
        // block ends.
        VXLX_auth_record sealed = *database.get_record();
        RecordWipe wipe{&sealed, sizeof sealed};
        host().crypt_with_key(algorithm_id(), VXALG_MODE_ENCRYPT, 0, source, &sealed,
                              sizeof sealed);
        write_attribute(VXDS_ATTR_AUTH_DATA, &sealed, sizeof sealed);
    } else {
        // Without a source key the stored data is replaced by an empty value, so an earlier sealed
        // key does not stay behind.
        write_attribute(VXDS_ATTR_AUTH_DATA, nullptr, 0);
    }
    write_attribute(VXDS_ATTR_RETIRED_65, nullptr, 0);
}

void VXLX_machine_object::set_machine_key(VXLX_auth_data* source) {
    set_key(get_attribute_u32(VXDS_ATTR_ALGORITHM_ID), source);
}
