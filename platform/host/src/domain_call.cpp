// Finding the domain object among the KRD classes and calling it.

#include "domain_call.h"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "com/activation.h"
#include "com/guid_text.h"
#include "host/service_marshalling.h"
#include "win32/errors.h"
#include "win32/format.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace host {
namespace {

// Finds a domain plug-in's object by one of three routes and makes a single Get or Set on it. A
// name picks a row of the table below, which supplies the interface to ask for. The KRD key's
// subkeys then supply candidate classes, tried in order until one answers, while the local route
// asks for the row's service class directly. The found object travels together with the module
// loaded for it. The call seeds its out parameters with sentinels and copies what comes back into
// plain strings and flags, so its caller has no COM memory to free.
constexpr std::array<DomainObject, 4> objects = {{
    {"activator", &IID_IGWDomainActivator, u"IGWDomainActivator", true, &CLSID_IVxLxActivator32,
     &IID_IIVxLxActivator32},
    {"policy", &IID_IGWDomainPolicyManager, u"IGWDomainPolicyManager", true,
     &CLSID_IVxLxPolicyManager32, &IID_IIVxLxPolicyManager32},
    {"token", &IID_IGWTokenConfigManager, u"IGWTokenConfigManager", true,
     &CLSID_IVxLxTokenConfigManager32, &IID_IIVxLxTokenConfigManager32},
    {"authentication", &IID_IGWAuthentication, u"IGWAuthentication", false,
     &CLSID_IVxLxAuthentication32, &IID_IIVxLxAuthentication32},
}};

// The position is the command's value: eDA_GET_ALL_INFO stands at index 3 and is sent as 3. A new
// name must go where its enGWANCommand value puts it.
constexpr std::array<std::string_view, 8> command_names = {
    "eDPM_GET_ALL_POLICIES", "eDPM_GET_CAPABILITIES", "eDPM_SET_ALL_POLCIES", "eDA_GET_ALL_INFO",
    "eDA_ACTIVATE_DOMAIN", "eDA_SET_USER", "eTCM_SET_USER_TOKEN_CREDENTIALS", "eGET_AUTH_BOOT_STATUS"};

// Distinct from anything a handler writes, so "written" can be told.
constexpr LONG result_sentinel = 0x5EA1ED00;

// The object through the module the KRD key names, loaded by that path.
HRESULT create_by_path(const KrdEntry& entry, const CLSID& clsid, const IID& iid, IUnknown** object,
                       HMODULE& module) {
    module = LoadLibraryW(entry.path.c_str());
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    const auto get = reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
    HRESULT hr = CO_E_ERRORINDLL;
    if (get) {
        // Scoped to this block so that the factory is released before a failure unloads the module
        // its code lives in.
        com::ComPtr<IClassFactory> factory;
        hr = get(clsid, IID_IClassFactory, factory.put_void());
        if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(object));
    }
    // A failure leaves no module for the caller to hold; after success it must stay loaded for as
    // long as the object lives.
    if (FAILED(hr)) {
        FreeLibrary(module);
        module = nullptr;
    }
    return hr;
}

// `found` answers one of the three Get-and-Set interfaces.
HRESULT call_seven(IUnknown* found, bool set, enGWANCommand command, const VARIANT& input,
                   VARIANT* output, LONG* result, BSTR* error) {
    auto* target = static_cast<IGWDomainCommands*>(found);
    // Passed by value and left empty, so there is nothing to clear afterwards.
    VARIANT reserved;
    VariantInit(&reserved);
    return set ? target->Set(command, input, output, result, error, reserved, nullptr)
               : target->Get(command, input, output, result, error, reserved, nullptr);
}

}  // namespace

std::optional<std::vector<KrdEntry>> krd_entries(REGSAM view) {
    HKEY krd = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, authentication_domains_key, 0, KEY_READ | view, &krd) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<KrdEntry> entries;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Set again on each round, because the call replaces it with the length of the name it
        // found.
        DWORD length = 256;
        if (RegEnumKeyExW(krd, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // A subkey that cannot be opened, or whose default value is not a string, still yields an
        // entry, with an empty path.
        KrdEntry entry{std::u16string(name, length), {}};
        HKEY key = nullptr;
        if (RegOpenKeyExW(krd, name, 0, KEY_QUERY_VALUE | view, &key) == ERROR_SUCCESS) {
            WCHAR path[MAX_PATH + 1] = {};
            // One character less than the buffer, so the zeroed last one ends a path that was
            // stored without a terminator.
            DWORD type = 0, size = MAX_PATH * sizeof(WCHAR);
            if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size) ==
                    ERROR_SUCCESS &&
                (type == REG_SZ || type == REG_EXPAND_SZ))
                entry.path = path;
            RegCloseKey(key);
        }
        entries.push_back(std::move(entry));
    }
    RegCloseKey(krd);
    return entries;
}

const DomainObject* find_domain_object(std::string_view name) {
    for (const DomainObject& object : objects)
        if (object.name == name) return &object;
    return nullptr;
}

// Names are tried first, then the whole text as a decimal int: 3 and eDA_GET_ALL_INFO give the
// same command, and 3x is refused. A number is not checked against the named commands, so 12 is
// passed on as 12.
std::optional<enGWANCommand> find_command(std::string_view text) {
    for (std::size_t i = 0; i < command_names.size(); ++i)
        if (command_names[i] == text) return static_cast<enGWANCommand>(i);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<enGWANCommand>(value);
}

FoundObject::~FoundObject() {
    // Must come before the unloading: releasing the object runs code in that module, and the
    // member's own destructor would run only after this body.
    object_.reset();
    if (module_) FreeLibrary(module_);
}

// Emptying the source keeps its destructor from freeing the same module a second time.
FoundObject::FoundObject(FoundObject&& other) noexcept
    : object_(std::move(other.object_)), module_(std::exchange(other.module_, nullptr)) {}

// Each failed class overwrites `why`, so it tells of the last one tried. It may also be set when a
// later class succeeds, so it means something only when the result is empty.
FoundObject find_krd_object(const DomainObject& object, Reach reach, std::u16string& why) {
    FoundObject found;
    if (reach == Reach::local) {
        // The service interfaces have the host interfaces' shapes, so the
        // object is called as the host interface below.
        register_service_marshalling();
        const HRESULT hr = CoCreateInstance(*object.service_clsid, nullptr, CLSCTX_LOCAL_SERVER,
                                            *object.service_iid, found.object_.put_void());
        if (FAILED(hr))
            why = com::guid_text(*object.service_clsid) + u": " +
                  win32::format_wide(u"%08X", static_cast<unsigned>(hr));
        return found;
    }
    // View 0 follows the process default, which is why the caller must set the view first. A
    // missing key and an empty one are treated alike here.
    const std::vector<KrdEntry> entries = krd_entries(0).value_or(std::vector<KrdEntry>{});
    if (entries.empty()) why = u"no class is registered under the KRD key";
    for (const KrdEntry& entry : entries) {
        CLSID clsid{};
        if (FAILED(CLSIDFromString(entry.name.c_str(), &clsid))) continue;  // not a class: not ours to call
        HRESULT hr;
        if (reach == Reach::inproc)
            hr = create_by_path(entry, clsid, *object.iid, found.object_.put(), found.module_);
        else
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, *object.iid, found.object_.put_void());
        if (SUCCEEDED(hr)) return found;
        why = entry.name + u" " + entry.path + u": " + win32::format_wide(u"%08X", static_cast<unsigned>(hr));
    }
    // If no subkey name was a class identifier, `why` has not been touched, so callers must cope
    // with an empty message.
    return found;
}

// For the authentication object `set` has no effect, since that interface is called through Get
// alone; callers check has_set beforehand.
CallResult call_domain_object(const DomainObject& object, IUnknown* found, bool set,
                              enGWANCommand command, const VARIANT& input) {
    CallResult call;
    VARIANT output;
    VariantInit(&output);
    LONG result = result_sentinel;
    // Only this string's address matters: a handler that stores null or an empty string has still
    // replaced the pointer, and that counts as written.
    BSTR const error_sentinel = SysAllocString(u"\u2063");
    BSTR error = error_sentinel;
    // Compares addresses, not identifiers, which works because the table row stores this very
    // address.
    if (object.iid == &IID_IGWAuthentication)
        call.hr = static_cast<IGWAuthentication*>(found)->Get(command, input, &output, &result, &error);
    else
        call.hr = call_seven(found, set, command, input, &output, &result, &error);
    call.result_written = result != result_sentinel;
    call.result = result;
    call.error_written = error != error_sentinel;
    // Copied by length, because a BSTR may hold embedded zero characters.
    if (call.error_written && error) call.error.assign(error, SysStringLen(error));
    // A replacing string is freed here and the replaced sentinel below. When nothing was written
    // both names mean one string, which must be freed once.
    if (call.error_written) SysFreeString(error);
    SysFreeString(error_sentinel);
    call.output_written = output.vt != VT_EMPTY;
    call.output_type = output.vt;
    if (output.vt == VT_BSTR && output.bstrVal) call.output.assign(output.bstrVal, SysStringLen(output.bstrVal));
    // Frees the output, so its type and text have to be taken before this point.
    VariantClear(&output);
    return call;
}

}  // namespace host
