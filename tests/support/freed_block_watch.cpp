// The hook runs inside the allocator: it must not allocate, so the state is a
// few atomics rather than anything richer.

#include "support/freed_block_watch.h"

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime entry (its header does not ship with g++).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));
#endif

namespace {

std::atomic<const volatile void*> watched_block{nullptr};
std::atomic<std::size_t> watched_size{0};
std::atomic<bool> was_freed{false};
std::atomic<bool> was_zeroed{false};

[[maybe_unused]] void on_free(const volatile void* pointer) {
    if (pointer == nullptr || pointer != watched_block.load()) return;
    const auto* bytes = static_cast<const volatile std::uint8_t*>(pointer);
    bool zeroed = true;
    for (std::size_t i = 0; i < watched_size.load(); ++i) zeroed = zeroed && bytes[i] == 0;
    was_zeroed = zeroed;
    was_freed = true;
    watched_block = nullptr;
}

[[maybe_unused]] void on_allocate(const volatile void*, std::size_t) {}

bool install_hooks() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_allocate, on_free) != 0;
    return installed;
#else
    return false;
#endif
}

}  // namespace

bool FreedBlockWatch::available() {
    return install_hooks();
}

FreedBlockWatch::FreedBlockWatch(const void* block, std::size_t size) {
    install_hooks();
    was_freed = false;
    was_zeroed = false;
    watched_size = size;
    watched_block = block;
}

FreedBlockWatch::~FreedBlockWatch() {
    watched_block = nullptr;
}

bool FreedBlockWatch::freed() const {
    return was_freed;
}

bool FreedBlockWatch::freed_zeroed() const {
    return was_freed && was_zeroed;
}
