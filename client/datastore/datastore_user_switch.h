#pragma once
// Sets a datastore object's encryption switch for one access and puts the
// previous state back when the access ends, thrown or not, so that a plain
// write never leaves later reads looking at cipher text as plain.

#include "vxlx/datastore_object.h"

class EncryptionScope {
public:
    EncryptionScope(VXLX_datastore_object& object, bool on)
        : object_(object), previous_(object.set_encryption(on)) {}
    ~EncryptionScope() {
        if (object_.is_open()) object_.set_encryption(previous_);
    }
    EncryptionScope(const EncryptionScope&) = delete;
    EncryptionScope& operator=(const EncryptionScope&) = delete;

private:
    VXLX_datastore_object& object_;
    bool previous_;
};
