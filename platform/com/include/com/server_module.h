#pragma once
// The server module of an in-process or local COM server: its object map
// (classes, their creators, registration scripts, aggregation, component
// categories), its lock count, and what its DllGetClassObject,
// DllCanUnloadNow, DllRegisterServer and DllUnregisterServer exports do.
// One global module per server, set up by init() (from DllMain's process
// attach, or main) and ended by term().

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/class_factory.h"
#include "com/type_library.h"

namespace com {

class ServerModule;

// Makes an object of a class (see com/server_object.h, create_instance<T>).
using CreatorFunction = HRESULT (*)(ServerModule* module, IUnknown* outer, REFIID iid,
                                    void** object);

using CATID = GUID;

enum class CategoryKind { implemented, required };

struct ClassCategory {
    CategoryKind kind;
    const CATID* catid;
};

// One row of the object map.
struct ClassEntry {
    const CLSID* clsid;
    CreatorFunction create;
    // Registrar script text (com/registrar.h), null when the class has none.
    const char16_t* script = nullptr;
    // Only an aggregatable class accepts an outer object.
    bool aggregatable = false;
    std::span<const ClassCategory> categories = {};
};

class ServerModule {
public:
    ServerModule();
    ~ServerModule();
    ServerModule(const ServerModule&) = delete;
    ServerModule& operator=(const ServerModule&) = delete;

    // The map and the library description are borrowed and must outlive the
    // module's use; `instance` is the module handle whose file %MODULE% names
    // (null: the program). The lock count starts at 0.
    void init(std::span<const ClassEntry> object_map, HINSTANCE instance,
              const TypeLibrary* type_library = nullptr);
    // Releases the cached class objects.
    void term();

    // A further %NAME% of the scripts (MODULE is always there).
    void add_replacement(std::u16string name, std::u16string value);
    // Runs when an Unlock brings the count to 0 (a local server ends there).
    void set_on_zero(std::function<void()> on_zero);

    // Objects alive plus server locks; interlocked.
    LONG Lock();
    LONG Unlock();
    LONG lock_count() const { return locks_.load(); }

    HINSTANCE instance() const { return instance_; }
    // The full path of the module file in Windows form, empty when unknown.
    std::u16string module_path() const;

    // DllGetClassObject: the cached class object of a class of the map
    // (made on first request), CLASS_E_CLASSNOTAVAILABLE for another CLSID.
    HRESULT get_class_object(REFCLSID clsid, REFIID iid, void** object);
    // DllCanUnloadNow: S_OK at lock count 0, else S_FALSE.
    HRESULT can_unload_now() const;

    // A local server's start: publishes a class object of every class of
    // the map (CoRegisterClassObject with `context` and `flags`, on the
    // calling thread, whose message loop then runs the calls). Published
    // class objects do not lock the module, so the server ends when its last
    // object and server lock go. The first failure is returned; what was
    // published stays until revoke_class_objects.
    HRESULT register_class_objects(DWORD context, DWORD flags);
    // Withdraws them (CoRevokeClassObject); the first failure is returned.
    HRESULT revoke_class_objects();

    // Each class's script and categories in map order, then the type
    // library when asked; the first failure is returned and ends it.
    HRESULT register_server(bool with_type_library = true);
    // Each class's categories and script in removal mode, then the type
    // library when asked.
    HRESULT unregister_server(bool with_type_library = true);
    // Runs one script (a module's AppID script, say) with the module's
    // replacements.
    HRESULT update_registry_from_script(std::u16string_view script, bool do_register);

private:
    struct Cached;
    std::vector<std::pair<std::u16string, std::u16string>> replacements() const;

    std::span<const ClassEntry> map_;
    HINSTANCE instance_ = nullptr;
    const TypeLibrary* type_library_ = nullptr;
    std::atomic<LONG> locks_{0};
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Cached>> factories_;
    std::vector<std::pair<std::u16string, std::u16string>> extra_replacements_;
    std::function<void()> on_zero_;
    std::vector<DWORD> published_;  // CoRegisterClassObject cookies
};

// The full path of a module file in Windows form (null: the program), empty
// when the module is not known.
std::u16string module_path_of(HMODULE module);

}  // namespace com
