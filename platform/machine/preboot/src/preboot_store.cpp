// Placing the record into the Int13Data value of the machine's registry file.

#include "machine/preboot_store.h"

#include "machine/preboot_writer.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace machine::preboot {

// Reads the value into memory, patches that copy and stores it back. Each step runs only while
// error is still ERROR_SUCCESS, so set_value is not reached after a failure and the stored value
// stays as it was.
DWORD write_int13data_record(win32::RegistryStore& store, std::span<const std::uint8_t> record) {
    win32::RegistryValue value;
    DWORD error = store.query_value(driver_service_key, u"Int13Data", value);
    if (error == ERROR_SUCCESS && value.type != REG_BINARY) error = ERROR_FILE_NOT_FOUND;
    if (error == ERROR_SUCCESS && !write_int13data_form(value.data, record))
        error = ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS)
        error = store.set_value(driver_service_key, u"Int13Data", REG_BINARY, value.data);
    // The steps above do not return early, so this wipe is reached after failures too.
    vxlx::secure_zero(value.data.data(), value.data.size());
    return error;
}

}  // namespace machine::preboot
