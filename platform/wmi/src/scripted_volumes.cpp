// The scripted volume-encryption namespace: services, the volume class, the
// query's enumerator and GetConversionStatus, each failing where the script
// says.

#include "wmi/scripted_volumes.h"

#include <map>
#include <mutex>
#include <new>

#include "wmi/property_object.h"

namespace wmi {

// Plays a fixed list of volumes to a client: connect gives Services, which gives the class object,
// an Enumerator over the volumes, or the output object of the conversion method. These share one
// State through shared pointers to const, which keeps it alive after the provider is gone. Calls
// look up their step in the failure map before doing the work, so a scripted code replaces the
// normal answer. State has no lock, so the script has to be complete before clients use it.
struct ScriptedVolumeEncryption::State {
    std::vector<ScriptedVolume> volumes;
    std::map<ScriptStep, HRESULT> failures;

    // Callers test the result for nonzero, so a step scripted with S_OK behaves as if it were not
    // scripted, while a nonzero success code such as WBEM_S_FALSE also ends the call early.
    HRESULT failure(ScriptStep step) const {
        const auto found = failures.find(step);
        return found == failures.end() ? S_OK : found->second;
    }
};

namespace {

using State = ScriptedVolumeEncryption::State;
using StatePtr = std::shared_ptr<const State>;

constexpr std::u16string_view volume_class = u"Win32_EncryptableVolume";
constexpr std::u16string_view conversion_method = u"GetConversionStatus";

std::u16string_view view_of(BSTR text) { return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view(); }

// The check goes by property name, not by object, so a scripted get_status hits ConversionStatus
// on an enumerated volume and on the output of ExecMethod alike. The lambda's copy of the pointer
// keeps the script alive as long as the object.
PropertyObject::GetCheck get_check(StatePtr state) {
    return [state](std::u16string_view name) {
        if (same_name(name, u"DeviceID")) return state->failure(ScriptStep::get_device_id);
        if (same_name(name, u"ConversionStatus")) return state->failure(ScriptStep::get_status);
        return S_OK;
    };
}

PropertyValue value_of(const std::optional<std::u16string>& v) { return v ? PropertyValue(*v) : PropertyValue(); }
PropertyValue value_of(const std::optional<std::uint32_t>& v) { return v ? PropertyValue(*v) : PropertyValue(); }

// The parameters in the signatures carry null values; their names are all they tell. The method
// check ignores the name it is given, so a scripted get_method failure comes even for a method the
// class lacks.
IWbemClassObject* make_class(const StatePtr& state) {
    PropertyObject::Method method{std::u16string(conversion_method), {{u"PrecisionFactor", {}}},
                                  {{u"ConversionStatus", {}}, {u"ReturnValue", {}}}};
    return PropertyObject::make({{u"__CLASS", std::u16string(volume_class)}}, {std::move(method)},
                                get_check(state),
                                [state](std::u16string_view) { return state->failure(ScriptStep::get_method); });
}

// Instances are given no methods, so GetMethod on one ends in WBEM_E_NOT_FOUND; clients take the
// signature from the class object.
IWbemClassObject* make_instance(const StatePtr& state, const ScriptedVolume& volume) {
    return PropertyObject::make({{u"DeviceID", value_of(volume.device_id)},
                                 {u"ConversionStatus", value_of(volume.conversion_status)}},
                                {}, get_check(state));
}

// "Win32_EncryptableVolume.DeviceID='<id>'" -> <id>; false when malformed.
bool device_id_of(std::u16string_view path, std::u16string_view& id) {
    const std::u16string_view key = u".DeviceID='";
    // The extra 1 stands for the closing quote. Class and key take 23 + 11 characters, so 35 is
    // the shortest path accepted, with an empty id. Without it, a 34-character path ending in the
    // key's own quote would pass and remove_suffix would run on an empty view.
    if (path.size() < volume_class.size() + key.size() + 1 || path.back() != u'\'') return false;
    if (!same_name(path.substr(0, volume_class.size()), volume_class)) return false;
    if (!same_name(path.substr(volume_class.size(), key.size()), key)) return false;
    // The id is a view into the path, valid only while the path's string lives. It is taken as
    // written: backslashes and inner quotes are not unescaped.
    id = path.substr(volume_class.size() + key.size());
    id.remove_suffix(1);
    return true;
}

// "SELECT * FROM <class>" with any runs of blanks between the words.
HRESULT check_query(std::u16string_view query) {
    // Only the space character separates words; a tab stays part of its word.
    std::vector<std::u16string_view> words;
    std::size_t i = 0;
    while (i < query.size()) {
        while (i < query.size() && query[i] == u' ') ++i;
        const std::size_t start = i;
        while (i < query.size() && query[i] != u' ') ++i;
        // Trailing blanks leave i equal to start, so they add no empty word.
        if (i > start) words.push_back(query.substr(start, i - start));
    }
    // The count is tested first, which keeps the indexing in range for short queries. A WHERE
    // clause makes more than four words and is refused as an invalid query.
    if (words.size() != 4 || !same_name(words[0], u"SELECT") || words[1] != u"*" ||
        !same_name(words[2], u"FROM"))
        return WBEM_E_INVALID_QUERY;
    return same_name(words[3], volume_class) ? WBEM_S_NO_ERROR : WBEM_E_INVALID_CLASS;
}

class Enumerator final : public com::Object<IEnumWbemClassObject, IID_IEnumWbemClassObject>, Counted {
public:
    explicit Enumerator(StatePtr state) : state_(std::move(state)) {}

    HRESULT Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        if (!returned || (count > 0 && !objects)) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        if (const HRESULT failure = state_->failure(ScriptStep::next)) return failure;
        // The position carries over between calls. With three volumes and a count of 2, the calls
        // return 2 with WBEM_S_NO_ERROR, then 1 with WBEM_S_FALSE, then 0 with WBEM_S_FALSE.
        while (*returned < count && next_ < state_->volumes.size()) {
            IWbemClassObject* volume = make_instance(state_, state_->volumes[next_]);
            // Objects stored before this point stay counted in returned and belong to the caller;
            // next_ still points at the volume that failed, so another call tries it again.
            if (!volume) return WBEM_E_OUT_OF_MEMORY;
            objects[(*returned)++] = volume;
            ++next_;
        }
        return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    StatePtr state_;
    std::size_t next_ = 0;
};

class Services final : public com::Object<IWbemServices, IID_IWbemServices>, Counted {
public:
    explicit Services(StatePtr state) : state_(std::move(state)) {}

    HRESULT GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** object,
                      IWbemCallResult** call_result) override {
        if (call_result) *call_result = nullptr;
        if (!object) return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        // The out pointer is already null here, so a scripted failure hands out nothing, and it
        // comes before the path is looked at.
        if (const HRESULT failure = state_->failure(ScriptStep::get_object)) return failure;
        if (!same_name(view_of(path), volume_class)) return WBEM_E_NOT_FOUND;
        *object = make_class(state_);
        return *object ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }

    HRESULT ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*,
                      IEnumWbemClassObject** result) override {
        if (!result) return WBEM_E_INVALID_PARAMETER;
        *result = nullptr;
        if (const HRESULT failure = state_->failure(ScriptStep::exec_query)) return failure;
        if (!same_name(view_of(language), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        if (const HRESULT bad = check_query(view_of(query))) return bad;
        *result = new (std::nothrow) Enumerator(state_);
        return *result ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }

    HRESULT ExecMethod(const BSTR path, const BSTR method, LONG, IWbemContext*, IWbemClassObject*,
                       IWbemClassObject** out, IWbemCallResult** call_result) override {
        if (call_result) *call_result = nullptr;
        if (out) *out = nullptr;
        if (const HRESULT failure = state_->failure(ScriptStep::exec_method)) return failure;
        // The method name is judged before the path, so an unknown method on a malformed path
        // gives WBEM_E_INVALID_METHOD.
        if (!same_name(view_of(method), conversion_method)) return WBEM_E_INVALID_METHOD;
        std::u16string_view id;
        if (!device_id_of(view_of(path), id)) return WBEM_E_INVALID_OBJECT_PATH;
        for (const ScriptedVolume& v : state_->volumes) {
            // A volume without an id cannot be addressed. Ids are compared exactly, case included,
            // unlike class and property names, and the first of two equal ids wins.
            if (!v.device_id || *v.device_id != id) continue;
            // A caller that wants no output still learns whether the volume exists.
            if (!out) return WBEM_S_NO_ERROR;
            *out = PropertyObject::make({{u"ConversionStatus", value_of(v.conversion_status)},
                                         {u"ReturnValue", std::uint32_t{0}}},
                                        {}, get_check(state_));
            return *out ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
        }
        return WBEM_E_NOT_FOUND;
    }

private:
    StatePtr state_;
};

}  // namespace

ScriptedVolumeEncryption::ScriptedVolumeEncryption(std::vector<ScriptedVolume> volumes)
    : state_(std::make_shared<State>()) {
    state_->volumes = std::move(volumes);
}

// A second call for the same step replaces its code; other steps keep theirs.
void ScriptedVolumeEncryption::fail_at(ScriptStep step, HRESULT result) { state_->failures[step] = result; }

HRESULT ScriptedVolumeEncryption::connect(IWbemServices** services) {
    if (!services) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    if (const HRESULT failure = state_->failure(ScriptStep::connect)) return failure;
    *services = new (std::nothrow) Services(state_);
    return *services ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
}

}  // namespace wmi
