#pragma once
// Module-wide state that must outlive the module's own unload hook: at
// process exit the C++ static destructors may run before that hook, which
// still cleanses keys and the generator state through these objects.

#include <new>
#include <utility>

namespace vxalg {

template <class T>
class NoDestructor {
public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vxalg
