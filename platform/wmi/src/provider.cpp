// The namespace table and the live-object count.

#include "wmi/provider.h"

#include <atomic>
#include <map>
#include <mutex>

namespace wmi {
namespace {

struct Table {
    std::mutex mutex;
    std::map<std::u16string, std::shared_ptr<NamespaceProvider>> providers;
};

Table& table() {
    static Table t;
    return t;
}

std::atomic<std::size_t> live{0};

// One spelling per namespace: backslashes, ASCII upper case.
std::u16string canonical(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& c : out) {
        if (c == u'/') c = u'\\';
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

// "\\.\ns" and "//./ns" are the local machine's "ns"; anything else naming
// a machine is left whole and so matches no provider.
std::u16string_view without_local_machine(std::u16string_view path) {
    for (std::u16string_view prefix : {u"\\\\.\\", u"//./", u"\\\\./", u"//.\\"})
        if (path.substr(0, prefix.size()) == prefix) return path.substr(prefix.size());
    return path;
}

}  // namespace

void register_provider(std::u16string_view name, std::shared_ptr<NamespaceProvider> provider) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.providers[canonical(name)] = std::move(provider);
}

void unregister_provider(std::u16string_view name) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.providers.erase(canonical(name));
}

std::shared_ptr<NamespaceProvider> find_provider(std::u16string_view path) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto found = t.providers.find(canonical(without_local_machine(path)));
    return found == t.providers.end() ? nullptr : found->second;
}

ScopedProvider::ScopedProvider(std::u16string_view name, std::shared_ptr<NamespaceProvider> provider)
    : name_(name) {
    register_provider(name_, std::move(provider));
}

ScopedProvider::~ScopedProvider() { unregister_provider(name_); }

Counted::Counted() { ++live; }
Counted::~Counted() { --live; }

std::size_t live_object_count() { return live.load(); }

}  // namespace wmi
