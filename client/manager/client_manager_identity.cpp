// The machine's identity in the registry: the "Activated" mark and the
// MachineGuid whose checksum is the machine id that recovery records carry.

#include "manager/client_manager.h"

#include <algorithm>
#include <cstring>

#include "com/guid_text.h"
#include "com/hresult.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/machine_guid.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

constexpr WCHAR kActivatedValue[] = u"Activated";
constexpr int kGuidChars = 39;  // braced text and NUL

class ProductKey {
public:
    ProductKey(REGSAM access, LSTATUS& status) {
        status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, access, nullptr, &key_, nullptr);
        if (status != ERROR_SUCCESS) key_ = nullptr;
    }
    ~ProductKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    ProductKey(const ProductKey&) = delete;
    ProductKey& operator=(const ProductKey&) = delete;
    HKEY get() const noexcept { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

void VXLX_client_manager::set_activated_flag(DWORD value) noexcept {
    LSTATUS status = ERROR_SUCCESS;
    const ProductKey key(KEY_ALL_ACCESS, status);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExW(key.get(), kActivatedValue, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    // The mark is advisory; the machine record holds the truth.
    if (status != ERROR_SUCCESS) trace_error(static_cast<std::uint32_t>(status));
}

DWORD VXLX_client_manager::get_machine_id(WCHAR* buffer, DWORD capacity) {
    VXLX_trace_scope scope("VXLX_client_manager::get_machine_id");
    // A buffer that holds no character reads every stored value as empty,
    // and an empty read makes a new GUID over the stored one.
    if (buffer == nullptr || capacity < 2) VXLX_throw(ERROR_INVALID_PARAMETER);
    std::fill(buffer, buffer + capacity, WCHAR{0});
    LSTATUS status = ERROR_SUCCESS;
    const ProductKey key(local_access_ ? KEY_ALL_ACCESS : KEY_QUERY_VALUE, status);
    if (key.get() != nullptr) VXLX_read_machine_guid(key.get(), buffer, capacity);
    if (buffer[0] == 0) {
        // A GUID that is not kept would give a new machine id on every call,
        // and recovery records would match none of them.
        if (!local_access_) VXLX_throw(VXLX_ERROR_NO_LOCAL_ACCESS);
        GUID guid{};
        const HRESULT made = CoCreateGuid(&guid);
        if (FAILED(made)) VXLX_throw(static_cast<std::uint32_t>(made));
        WCHAR text[kGuidChars] = {};
        StringFromGUID2(guid, text, kGuidChars);
        LSTATUS written = status;
        if (key.get() != nullptr) {
            written = RegSetValueExW(key.get(), VXLX_MACHINE_GUID_VALUE, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(text), sizeof text);
        }
        if (written != ERROR_SUCCESS) trace_error(static_cast<std::uint32_t>(written));
        const std::size_t n = std::min<std::size_t>(kGuidChars - 1, capacity - 1);
        std::memcpy(buffer, text, n * sizeof(WCHAR));
        buffer[n] = 0;
    }
    return VXLX_machine_id_of(buffer, capacity);
}
