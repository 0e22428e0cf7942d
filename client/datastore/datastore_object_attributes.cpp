// Attributes of the open object: reads and writes through ATTRIBS.DAT, with
// encrypted ids crypted under the object key. Encryption and decryption work
// on private, self-cleansing copies: the caller's bytes are never turned
// into cipher text, and a short read still decrypts the whole record (the
// byte crypt chains over the whole buffer, so a prefix alone decrypts wrong).

#include "vxlx/datastore_object.h"

#include "datastore/attribute_file.h"
#include "vxlx/alg.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/secure.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr DWORD zero_iv = 0;

}  // namespace

// The threshold itself counts as encrypted; ids below it are stored plain.
bool VXLX_datastore_object::is_encrypted_id(DWORD id) {
    return id >= VXDS_FIRST_ENCRYPTED_ID;
}

// True when the attribute goes through the crypt; throws without a key.
bool VXLX_datastore_object::encrypts(DWORD id) {
    // Returns before the key is looked at, so plain ids, and all ids while encryption is off, work
    // without a key.
    if (!encryption_ || !is_encrypted_id(id)) return false;
    if (key_.get_length() == 0) VXLX_throw(VXDS_E_NO_KEY);
    return true;
}

// A successful find_first makes the record current in the attribute file. The length, read, update
// and free calls in this file act on that current record, so each follows a find.
bool VXLX_datastore_object::has_attribute(DWORD id) {
    require_open();
    return file_->find_first(id, 0);
}

// An absent attribute gives 0, not an error.
DWORD VXLX_datastore_object::get_attribute_size(DWORD id) {
    require_open();
    return file_->find_first(id, 0) ? file_->get_length() : 0;
}

// Asks for an exact read, so a stored length other than four bytes throws VXDS_E_ATTR_SIZE.
DWORD VXLX_datastore_object::get_attribute_u32(DWORD id) {
    DWORD value = 0;
    read_attribute(id, &value, sizeof value, true);
    return value;
}

void VXLX_datastore_object::set_attribute_u32(DWORD id, DWORD value) {
    write_attribute(id, &value, sizeof value);
}

// With exact set, the stored length must equal size; otherwise at most size bytes are delivered
// and the count is returned. For a 40-byte encrypted record and a 10-byte buffer, all 40 are
// decrypted in the private copy and the first 10 are copied out.
DWORD VXLX_datastore_object::read_attribute(DWORD id, void* buffer, DWORD size, bool exact) {
    require_open();
    if (!file_->find_first(id, 0)) VXLX_throw(VXDS_E_NO_ATTRIBUTE);
    const DWORD length = file_->get_length();
    if (exact && length != size) VXLX_throw(VXDS_E_ATTR_SIZE);
    const DWORD count = std::min(size, length);
    if (!encrypts(id)) return file_->read(buffer, count);
    vxlx::SecureBytes plain(length);
    file_->read(plain.data(), length);
    host_.crypt_with_key(algorithm_id_, VXALG_MODE_DECRYPT, zero_iv, &key_, plain.data(), length);
    // The guard lets a caller pass a null buffer with size 0, since memcpy must not be given a
    // null pointer even for no bytes.
    if (count != 0) std::memcpy(buffer, plain.data(), count);
    return count;
}

// Null data or a zero length means delete. Otherwise an existing record is updated and a new id
// gets a new record.
void VXLX_datastore_object::write_attribute(DWORD id, const void* data, DWORD length) {
    require_writable();
    const bool storing = data != nullptr && length != 0;
    vxlx::SecureBytes cipher;
    // encrypts() stands first on purpose of order: it runs for deletions too, so removing an
    // encrypted attribute without a key throws VXDS_E_NO_KEY.
    if (encrypts(id) && storing) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        cipher.assign(bytes, bytes + length);
        host_.crypt_with_key(algorithm_id_, VXALG_MODE_ENCRYPT, zero_iv, &key_, cipher.data(),
                             length);
        // From here data points into cipher, which is declared outside this block so that it lives
        // until the update or allocate below.
        data = cipher.data();
    }
    if (file_->find_first(id, 0)) {
        if (storing) {
            file_->update(data, length);
        } else {
            file_->free_record();
        }
    } else if (storing) {
        file_->allocate(id, data, length);
    }
}

// With null ids it only counts, and maximum is ignored. The walk matches any record, so freed ones
// are counted too and appear in the list with id 0.
DWORD VXLX_datastore_object::list_attributes(DWORD* ids, DWORD maximum) {
    require_open();
    DWORD count = 0;
    for (bool found = file_->find_first(VXDS_ANY_RECORD, 0); found;
         found = file_->find_next(VXDS_ANY_RECORD, 0)) {
        if (ids != nullptr) {
            // Tested before storing, so ids needs no more than maximum entries. A result equal to
            // maximum may mean that more records follow.
            if (count == maximum) break;
            ids[count] = file_->get_id();
        }
        ++count;
    }
    return count;
}

// A null source clears the key, after which encrypted ids throw VXDS_E_NO_KEY. close() resets
// neither the key, the algorithm nor the encryption flag, so they carry over to the next object
// opened here.
void VXLX_datastore_object::set_key(DWORD algorithm_id, VXLX_auth_data* source) {
    require_open();
    algorithm_id_ = algorithm_id;
    if (source != nullptr) {
        key_.copy_record_from(*source->get_record());
    } else {
        key_.clear_record();
    }
}

// Returns the former setting so a caller can put it back. While off, reads and writes handle the
// stored bytes as they are.
bool VXLX_datastore_object::set_encryption(bool on) {
    require_open();
    return std::exchange(encryption_, on);
}

// --- the user class ---

VXLX_user_datastore_object::VXLX_user_datastore_object(VXLX_datastore& store)
    : VXLX_datastore_object(store, VXDS_CLASS_USER) {}

// Exempts some ids that the base class would encrypt, then leaves the rest to the base rule.
bool VXLX_user_datastore_object::is_encrypted_id(DWORD id) {
    switch (id) {
    case VXDS_ATTR_PLAIN_VALUE:
    case VXDS_ATTR_AUTH_DATA:
    case VXDS_ATTR_PASSWORD_HISTORY:
    case VXDS_ATTR_SEALED_TIME:
    case VXDS_ATTR_SEALED_RECORD:
    case VXDS_ATTR_CHANGE_REQUIRED:
        return false;
    default:
        break;
    }
    // One half-open range covers name and value ids together, with everything between them. It
    // ends after the last value id: 0x8C400025 to 0x8C400038 are exempt, while 0x8C400024 and
    // 0x8C400039 are not.
    const bool user_field = id >= VXDS_ATTR_USER_FIELD_NAME &&
                            id < VXDS_ATTR_USER_FIELD_VALUE + VXDS_USER_FIELD_COUNT;
    return !user_field && VXLX_datastore_object::is_encrypted_id(id);
}
