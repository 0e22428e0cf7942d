#pragma once
// vxhost's calls into a domain plug-in: which host interface an object
// name stands for, how the object is found among the KRD classes, and one
// Get or Set with sentinel out parameters so the caller sees what was
// written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/com_ptr.h"
#include "host/domain_interfaces.h"
#include "win32/registry.h"

namespace host {

struct DomainObject {
    std::string_view name;  // activator, policy, token, authentication
    const IID* iid;
    const char16_t* interface_name;
    bool has_set;
    // The domain service program's class and interface of the same shape.
    const CLSID* service_clsid;
    const IID* service_iid;
};

const DomainObject* find_domain_object(std::string_view name);
// A command by its enGWANCommand name or its decimal value.
std::optional<enGWANCommand> find_command(std::string_view text);

// One class under the KRD key: its subkey name and the module path it stores.
struct KrdEntry {
    std::u16string name;
    std::u16string path;
};

// The KRD key's classes in a registry view (0: the process default);
// nothing when the key is missing.
std::optional<std::vector<KrdEntry>> krd_entries(REGSAM view);

enum class Reach {
    inproc,  // 32-bit view, the module by the path the KRD key stores
    proxy,   // native view, the class through the COM class registry
    local,   // the domain service program's class, out of process, by its own IID
};

// Holds the object and the module it came from (for `inproc`).
class FoundObject {
public:
    FoundObject() = default;
    ~FoundObject();
    FoundObject(FoundObject&&) noexcept;
    FoundObject& operator=(FoundObject&&) = delete;

    IUnknown* get() const { return object_.get(); }
    explicit operator bool() const { return bool(object_); }

private:
    friend FoundObject find_krd_object(const DomainObject&, Reach, std::u16string&);
    com::ComPtr<IUnknown> object_;
    HMODULE module_ = nullptr;
};

// The first KRD class (in the view `reach` implies) whose object answers the
// host interface; empty with a message in `why` when none does. With
// `local`, the service program's class instead (COM starts or reaches its
// server). The caller has initialised COM and set the view.
FoundObject find_krd_object(const DomainObject& object, Reach reach, std::u16string& why);

struct CallResult {
    HRESULT hr = S_OK;
    bool result_written = false;
    LONG result = 0;
    bool error_written = false;
    std::u16string error;
    bool output_written = false;
    VARTYPE output_type = VT_EMPTY;
    std::u16string output;  // the BSTR's text when output_type is VT_BSTR
};

// One Get (or Set) with `input` as varInput (borrowed), an empty sixth VARIANT
// and a null seventh parameter.
CallResult call_domain_object(const DomainObject& object, IUnknown* found, bool set,
                              enGWANCommand command, const VARIANT& input);

}  // namespace host
