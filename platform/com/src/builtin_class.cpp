// The table of built-in classes. Registrations run during static
// initialisation, so the table is made on first use.

#include "com/builtin_class.h"

#include <mutex>
#include <utility>
#include <vector>

namespace com {
namespace {

struct Table {
    std::mutex mutex;
    std::vector<std::pair<CLSID, CreateFunction>> classes;
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

BuiltinClass::BuiltinClass(const CLSID& clsid, CreateFunction create) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.classes.emplace_back(clsid, create);
}

CreateFunction find_builtin_class(const CLSID& clsid) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& [id, create] : t.classes)
        if (id == clsid) return create;
    return nullptr;
}

}  // namespace com
