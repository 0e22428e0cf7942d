// The server module: cached class objects, the lock count, and
// registration of the object map through the registrar.

#include "com/server_module.h"

#include "com/activation.h"
#include "com/guid_text.h"
#include "com/object.h"
#include "com/registrar.h"
#include "com/server_object.h"
#include "win32/module.h"

namespace com {

// A class object kept by the module for its whole life. The module's own
// reference does not lock it; while anyone else holds the object it does,
// so a server is not unloaded under a caller's class object.
struct ServerModule::Cached final : public IClassFactory {
    // Both are kept as references, so the module and the object map entry have to outlive the
    // class object.
    Cached(ServerModule& module, const ClassEntry& entry) : module(module), entry(entry) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_IClassFactory)) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override {
        const ULONG count = ++references;
        // The count goes from 1 to 2 when the first outside holder arrives. Further holders do not
        // lock again, so one lock stands for all of them.
        if (count == 2) module.Lock();
        return count;
    }
    ULONG Release() override {
        const ULONG left = --references;
        // The mirror of AddRef: back at 1, the last outside holder is gone and the one lock is
        // returned.
        if (left == 1) module.Unlock();
        if (left == 0) delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // Refused before the creator runs, so a class that cannot be aggregated never sees an
        // outer object.
        if (outer && !entry.aggregatable) return CLASS_E_NOAGGREGATION;
        return entry.create(&module, outer, iid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) module.Lock();
        else module.Unlock();
        return S_OK;
    }

    ServerModule& module;
    const ClassEntry& entry;
    std::atomic<ULONG> references{1};  // the module's own
};

namespace {

// The class object a local server publishes: it makes objects of its class
// and takes server locks, but holding it does not lock the module.
class PublishedFactory final : public Object<IClassFactory, IID_IClassFactory> {
public:
    PublishedFactory(ServerModule& module, const ClassEntry& entry) : module_(module), entry_(entry) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // The same rule as in the cached class object: an outer object needs an entry marked
        // aggregatable.
        if (outer && !entry_.aggregatable) return CLASS_E_NOAGGREGATION;
        return entry_.create(&module_, outer, iid, object);
    }
    // A client's explicit lock goes to the module's count, so it can hold the server open where a
    // mere reference to this object does not.
    HRESULT LockServer(BOOL lock) override {
        if (lock) module_.Lock();
        else module_.Unlock();
        return S_OK;
    }

private:
    ServerModule& module_;
    const ClassEntry& entry_;
};

// The CLSID parent and the class key are NoRemove, so removing a category never deletes the class.
// The kind key is plain and goes when its last category does.
constexpr char16_t category_script[] =
    u"HKCR { NoRemove CLSID { NoRemove '%CLSID%' { '%KIND%' { '%CATID%' } } } }";

HRESULT run_categories(const ClassEntry& entry, bool do_register) {
    // Runs the script once per category and stops at the first failure; a class without categories
    // writes nothing.
    for (const ClassCategory& category : entry.categories) {
        const Replacement replacements[] = {
            {u"CLSID", guid_text(*entry.clsid)},
            {u"KIND", category.kind == CategoryKind::implemented ? u"Implemented Categories"
                                                                 : u"Required Categories"},
            {u"CATID", guid_text(*category.catid)},
        };
        if (const HRESULT hr = run_registry_script(category_script, replacements, do_register); FAILED(hr))
            return hr;
    }
    return S_OK;
}

}  // namespace

// A null module is allowed and makes the lock do nothing, in the destructor as well.
ModuleLock::ModuleLock(ServerModule* module) : module_(module) {
    if (module_) module_->Lock();
}

ModuleLock::~ModuleLock() {
    if (module_) module_->Unlock();
}

std::u16string module_path_of(HMODULE module) {
    WCHAR path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when the path is cut off. Both that and a failure
    // give an empty string, so a truncated path is never registered.
    return n > 0 && n < MAX_PATH ? std::u16string(path, n) : std::u16string();
}

ServerModule::ServerModule() = default;

ServerModule::~ServerModule() { term(); }

void ServerModule::init(std::span<const ClassEntry> object_map, HINSTANCE instance,
                        const TypeLibrary* type_library) {
    std::lock_guard lock(mutex_);
    map_ = object_map;
    instance_ = instance;
    type_library_ = type_library;
    // A module the loader could not unmap keeps its globals across a reload;
    // a new load still starts unlocked, as a fresh image would.
    locks_ = 0;
}

void ServerModule::term() {
    std::vector<std::unique_ptr<Cached>> factories;
    {
        std::lock_guard lock(mutex_);
        // The list is taken under the mutex but released outside it, because a Release can reach
        // Unlock and its callback, which takes the same mutex.
        factories.swap(factories_);
    }
    // Only the module's reference is left once callers gave theirs back; an
    // object still held elsewhere is released by its holder.
    for (auto& factory : factories) factory.release()->Release();
}

void ServerModule::add_replacement(std::u16string name, std::u16string value) {
    std::lock_guard lock(mutex_);
    extra_replacements_.emplace_back(std::move(name), std::move(value));
}

// The callback runs on the thread whose Unlock brings the count to zero.
void ServerModule::set_on_zero(std::function<void()> on_zero) {
    std::lock_guard lock(mutex_);
    on_zero_ = std::move(on_zero);
}

LONG ServerModule::Lock() { return ++locks_; }

LONG ServerModule::Unlock() {
    const LONG left = --locks_;
    if (left == 0) {
        std::function<void()> on_zero;
        {
            std::lock_guard lock(mutex_);
            // Copied under the mutex and called after it is freed, so the callback may use the
            // module's own methods without deadlock.
            on_zero = on_zero_;
        }
        if (on_zero) on_zero();
    }
    return left;
}

std::u16string ServerModule::module_path() const { return module_path_of(instance_); }

HRESULT ServerModule::get_class_object(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Held through the search and the insertion, so two callers cannot both create the class
    // object of one entry. QueryInterface may call Lock here, which does not take the mutex.
    std::lock_guard lock(mutex_);
    for (const ClassEntry& entry : map_) {
        if (!(*entry.clsid == clsid)) continue;
        // Class objects are matched by the address of their map entry, so repeated requests for a
        // class get the same object.
        for (const auto& factory : factories_)
            if (&factory->entry == &entry) return factory->QueryInterface(iid, object);
        factories_.push_back(std::make_unique<Cached>(*this, entry));
        return factories_.back()->QueryInterface(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Stops at the first failure. Cookies gathered until then stay in the list, so
// revoke_class_objects can still withdraw those classes.
HRESULT ServerModule::register_class_objects(DWORD context, DWORD flags) {
    for (const ClassEntry& entry : map_) {
        auto* factory = new PublishedFactory(*this, entry);
        DWORD cookie = 0;
        const HRESULT hr = CoRegisterClassObject(*entry.clsid, factory, context, flags, &cookie);
        // Done before the result is checked, so the early return does not leave this reference
        // behind.
        factory->Release();
        if (FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        published_.push_back(cookie);
    }
    return S_OK;
}

HRESULT ServerModule::revoke_class_objects() {
    std::vector<DWORD> cookies;
    {
        std::lock_guard lock(mutex_);
        // Emptying the list first means a second call finds nothing to revoke.
        cookies.swap(published_);
    }
    HRESULT first = S_OK;
    for (const DWORD cookie : cookies) {
        const HRESULT hr = CoRevokeClassObject(cookie);
        // A failure does not stop the loop: the remaining cookies are still revoked, and the first
        // error is the one reported.
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
}

HRESULT ServerModule::can_unload_now() const { return locks_.load() == 0 ? S_OK : S_FALSE; }

std::vector<Replacement> ServerModule::replacements() const {
    // MODULE comes first and the registrar lets the last match win, so an added replacement of the
    // same name overrides it.
    std::vector<Replacement> all{{u"MODULE", module_path()}};
    std::lock_guard lock(mutex_);
    all.insert(all.end(), extra_replacements_.begin(), extra_replacements_.end());
    return all;
}

HRESULT ServerModule::update_registry_from_script(std::u16string_view script, bool do_register) {
    return run_registry_script(script, replacements(), do_register);
}

// Ends at the first failure and leaves what was already written in place.
HRESULT ServerModule::register_server(bool with_type_library) {
    for (const ClassEntry& entry : map_) {
        if (entry.script) {
            if (const HRESULT hr = update_registry_from_script(entry.script, true); FAILED(hr)) return hr;
        }
        // Categories follow the class script, because a ForceRemove in that script would delete a
        // class key together with categories written earlier.
        if (const HRESULT hr = run_categories(entry, true); FAILED(hr)) return hr;
    }
    // The type library comes last and is optional; with none set, asking for it still succeeds.
    if (!with_type_library || !type_library_) return S_OK;
    return RegisterTypeLib(*type_library_, module_path().c_str(), nullptr);
}

HRESULT ServerModule::unregister_server(bool with_type_library) {
    for (const ClassEntry& entry : map_) {
        // The reverse order of registering: categories go first, so that the class script can then
        // find its key empty.
        if (const HRESULT hr = run_categories(entry, false); FAILED(hr)) return hr;
        if (entry.script) {
            if (const HRESULT hr = update_registry_from_script(entry.script, false); FAILED(hr)) return hr;
        }
    }
    if (!with_type_library || !type_library_) return S_OK;
    return UnRegisterTypeLib(*type_library_);
}

}  // namespace com
