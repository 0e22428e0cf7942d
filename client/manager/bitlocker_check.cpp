// The walk over the volume-encryption provider's volumes. Every COM object
// and string sits in an owner, so each early return releases what was taken;
// the apartment is left only after they are all gone.

#include "vxlx/bitlocker_check.h"

#include <cstdio>
#include <optional>
#include <string>

#include "com/activation.h"
#include "com/com_ptr.h"
#include "util/trace_scope.h"
#include "win32/text.h"
#include "wmi/wbem.h"

namespace {

using com::Bstr;
using com::ComPtr;

constexpr char16_t volume_namespace[] = u"\\\\.\\root\\cimv2\\security\\MicrosoftVolumeEncryption";
constexpr char16_t volume_class[] = u"Win32_EncryptableVolume";
constexpr char16_t conversion_method[] = u"GetConversionStatus";
constexpr std::size_t path_capacity = 400;  // characters, terminator included

enum Result : std::uint32_t { answered = 0, failed = 1 };

struct WbemName {
    HRESULT code;
    const char* name;
};

constexpr WbemName wbem_names[] = {
    {WBEM_E_FAILED, "WBEM_E_FAILED"},
    {WBEM_E_NOT_FOUND, "WBEM_E_NOT_FOUND"},
    {WBEM_E_ACCESS_DENIED, "WBEM_E_ACCESS_DENIED"},
    {WBEM_E_OUT_OF_MEMORY, "WBEM_E_OUT_OF_MEMORY"},
    {WBEM_E_INVALID_PARAMETER, "WBEM_E_INVALID_PARAMETER"},
    {WBEM_E_INVALID_CLASS, "WBEM_E_INVALID_CLASS"},
    {WBEM_E_TRANSPORT_FAILURE, "WBEM_E_TRANSPORT_FAILURE"},
    {WBEM_E_PROVIDER_NOT_CAPABLE, "WBEM_E_PROVIDER_NOT_CAPABLE"},
    {WBEM_E_INVALID_METHOD, "WBEM_E_INVALID_METHOD"},
    {WBEM_E_INVALID_METHOD_PARAMETERS, "WBEM_E_INVALID_METHOD_PARAMETERS"},
    {WBEM_E_SHUTTING_DOWN, "WBEM_E_SHUTTING_DOWN"},
    {WBEM_E_METHOD_NOT_IMPLEMENTED, "WBEM_E_METHOD_NOT_IMPLEMENTED"},
    {WBEM_E_METHOD_DISABLED, "WBEM_E_METHOD_DISABLED"},
};

const char* wbem_name(HRESULT code) {
    for (const WbemName& n : wbem_names)
        if (n.code == code) return n.name;
    return "";
}

// "<text>0x<code in hex>" on a line of its own.
void print_code(const char* text, HRESULT code) {
    std::printf("%s0x%x\n", text, static_cast<unsigned>(code));
}

// Leaves the apartment only when this thread's CoInitializeEx succeeded.
class Apartment {
public:
    Apartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~Apartment() {
        if (joined_) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    bool joined_;
};

// The object path of a volume, or an empty text when it does not fit:
// running the method on a cut path would ask about another volume.
std::u16string volume_path(std::u16string_view device_id) {
    std::u16string path = std::u16string(volume_class) + u".DeviceID='";
    path += device_id;
    path += u"'";
    return path.size() < path_capacity ? path : std::u16string();
}

bool is_integer(const VARIANT& v) { return v.vt == VT_I4 || v.vt == VT_UI4; }

// Looks at one volume. Nothing when the walk goes on to the next volume,
// else the check's result.
std::optional<std::uint32_t> check_volume(IWbemServices* services, IWbemClassObject* volume,
                                          IWbemClassObject* in_signature, std::uint32_t& flag) {
    com::Variant device_id;
    HRESULT hr = volume->Get(u"DeviceID", 0, device_id.get(), nullptr, nullptr);
    if (FAILED(hr)) {
        print_code("Get on DeviceID failed. Error code = ", hr);
        return failed;
    }
    // Without a text there is no path to ask the volume's status by.
    if (device_id->vt != VT_BSTR || !device_id->bstrVal) return failed;
    const std::u16string_view id(device_id->bstrVal, SysStringLen(device_id->bstrVal));
    std::printf("The volume device ID is %s\n.", win32::utf16_to_utf8(id).c_str());

    const std::u16string path_text = volume_path(id);
    if (path_text.empty()) {
        std::printf("The object path of the volume does not fit %zu characters.\n", path_capacity - 1);
        return failed;
    }
    const Bstr path(path_text.c_str()), method(conversion_method);
    ComPtr<IWbemClassObject> out;
    hr = path && method
             ? services->ExecMethod(path.get(), method.get(), 0, nullptr, in_signature, out.put(), nullptr)
             : E_OUTOFMEMORY;
    if (FAILED(hr) || !out) {
        std::printf("Failed to create ExecMethod . Err code = 0x%x %s\n", static_cast<unsigned>(hr),
                    wbem_name(hr));
        return failed;
    }
    com::Variant status;
    hr = out->Get(u"ConversionStatus", 0, status.get(), nullptr, nullptr);
    if (SUCCEEDED(hr) && !is_integer(*status)) hr = WBEM_E_TYPE_MISMATCH;
    if (FAILED(hr)) {
        print_code("Failed to get value . Err code = ", hr);
        return failed;
    }
    std::printf(" Encryption: %u\n", static_cast<unsigned>(status->ulVal));
    if (status->ulVal == 0) return std::nullopt;
    flag = 1;
    std::printf(" Can not encrypt with KRD as bitlocker has encrypted this volume \n");
    return answered;
}

// The services of the provider, or the check's result when there are none.
std::optional<std::uint32_t> connect(ComPtr<IWbemServices>& services) {
    ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  locator.put_void());
    if (FAILED(hr)) {
        print_code("Failed to create IWbemLocator object. Err code = ", hr);
        return failed;
    }
    const Bstr name(volume_namespace);
    hr = name ? locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put())
              : E_OUTOFMEMORY;
    if (FAILED(hr) || !services) {
        // No provider: a machine without the platform's volume encryption.
        print_code("Could not connect. Error code = ", hr);
        return answered;
    }
    std::printf("Connected to WMI\n");
    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        print_code("Could not set proxy blanket. Error code = ", hr);
        return failed;
    }
    return std::nullopt;
}

// The input signature of GetConversionStatus, or the check's result when
// the class or its method cannot be had.
std::optional<std::uint32_t> conversion_signature(IWbemServices* services, ComPtr<IWbemClassObject>& in) {
    const Bstr class_name(volume_class);
    ComPtr<IWbemClassObject> volume_type;
    HRESULT hr = class_name ? services->GetObject(class_name.get(), 0, nullptr, volume_type.put(), nullptr)
                            : E_OUTOFMEMORY;
    if (FAILED(hr) || !volume_type) {
        // No class: the provider knows no encryptable volumes.
        std::printf("Failed to GetObject class\n");
        return answered;
    }
    hr = volume_type->GetMethod(conversion_method, 0, in.put(), nullptr);
    if (FAILED(hr)) {
        print_code("Failed to Getmethod . Err code = ", hr);
        return failed;
    }
    return std::nullopt;
}

std::uint32_t query_failed(HRESULT hr) {
    print_code("Query for encryptable volume name failed. Error code = ", hr);
    return failed;
}

std::uint32_t walk_volumes(std::uint32_t& flag) {
    ComPtr<IWbemServices> services;
    if (const auto result = connect(services)) return *result;
    ComPtr<IWbemClassObject> in_signature;
    if (const auto result = conversion_signature(services.get(), in_signature)) return *result;

    const Bstr language(u"WQL"), query(u"SELECT * FROM  Win32_EncryptableVolume");
    ComPtr<IEnumWbemClassObject> volumes;
    const HRESULT hr = language && query ? services->ExecQuery(language.get(), query.get(),
                                                               WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                                               nullptr, volumes.put())
                                         : E_OUTOFMEMORY;
    if (FAILED(hr) || !volumes) return query_failed(hr);
    for (;;) {
        ComPtr<IWbemClassObject> volume;
        ULONG returned = 0;
        const HRESULT next = volumes->Next(WBEM_INFINITE, 1, volume.put(), &returned);
        // A failed enumeration is not the end of the volumes.
        if (FAILED(next)) return query_failed(next);
        if (returned == 0 || !volume) return answered;
        if (const auto result = check_volume(services.get(), volume.get(), in_signature.get(), flag)) return *result;
    }
}

std::uint32_t run_check(std::uint32_t& flag) {
    const Apartment apartment;
    const HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
        print_code("Failed to initialize security. Error code = ", hr);
        return failed;
    }
    return walk_volumes(flag);
}

}  // namespace

std::uint32_t VXLX_bitlocker_check::is_bitlocker_active(std::uint32_t& flag) {
    flag = 0;
    std::uint32_t result = failed;
    try {
        VXLX_trace_scope scope("VXLX_bitlocker_check::is_bitlocker_active");
        result = run_check(flag);
    } catch (...) {
        // Out of memory on the way; every owner has let go by now.
        std::printf("The check ended early: out of memory.\n");
        result = failed;
    }
    std::fflush(stdout);
    return result;
}
