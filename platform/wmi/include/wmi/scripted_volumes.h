#pragma once
// A scripted volume-encryption provider: the namespace a drive encryption
// check walks, with the volumes, values and failures a test chooses. It
// serves the class "Win32_EncryptableVolume" (properties DeviceID and
// ConversionStatus, method GetConversionStatus) and the query
// "SELECT * FROM Win32_EncryptableVolume".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wmi/provider.h"

namespace wmi {

// Where the platform's volume-encryption provider is registered.
inline constexpr char16_t volume_encryption_namespace[] =
    u"root\\cimv2\\security\\MicrosoftVolumeEncryption";

struct ScriptedVolume {
    std::optional<std::u16string> device_id;        // nullopt: the property is VT_NULL
    std::optional<std::uint32_t> conversion_status;  // nullopt: VT_NULL
};

// The calls a test can make fail; each fails every time once set.
enum class ScriptStep {
    connect,        // ConnectServer
    get_object,     // IWbemServices::GetObject
    get_method,     // IWbemClassObject::GetMethod
    exec_query,     // IWbemServices::ExecQuery
    next,           // IEnumWbemClassObject::Next
    get_device_id,  // IWbemClassObject::Get of DeviceID
    exec_method,    // IWbemServices::ExecMethod
    get_status,     // IWbemClassObject::Get of ConversionStatus
};

// Objects handed out keep the script's state alive, so they may outlive the
// provider. The script is fixed once the provider is registered: set
// failures before connecting.
class ScriptedVolumeEncryption final : public NamespaceProvider {
public:
    explicit ScriptedVolumeEncryption(std::vector<ScriptedVolume> volumes);
    void fail_at(ScriptStep step, HRESULT result);
    HRESULT connect(IWbemServices** services) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wmi
