#pragma once
// A class object or instance as a bag of named values, with the methods of
// its class. The providers of this layer and of platform/tpm build their
// objects from it.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "com/com_ptr.h"
#include "com/object.h"
#include "wmi/provider.h"

namespace wmi {

// Null, a uint32 (handed out as VT_I4, as WMI does), a string or a boolean.
using PropertyValue = std::variant<std::monostate, std::uint32_t, std::u16string, bool>;

struct Property {
    std::u16string name;
    PropertyValue value;
};

bool same_name(std::u16string_view a, std::u16string_view b);

class PropertyObject final : public com::Object<IWbemClassObject, IID_IWbemClassObject>, Counted {
public:
    // Decides, before a property is read, whether the read fails (S_OK: go on).
    using GetCheck = std::function<HRESULT(std::u16string_view name)>;
    struct Method {
        std::u16string name;
        std::vector<Property> in, out;
    };

    // One reference, owned by the caller.
    static PropertyObject* make(std::vector<Property> properties, std::vector<Method> methods = {},
                                GetCheck check = {}, GetCheck method_check = {});

    HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override;
    HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in_signature,
                      IWbemClassObject** out_signature) override;

private:
    PropertyObject() = default;

    std::vector<Property> properties_;
    std::vector<Method> methods_;
    GetCheck check_, method_check_;
};

}  // namespace wmi
