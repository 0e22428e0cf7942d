// The sanitizer's free hook behind SecretResidue and FreedBlockWatch. The hook
// runs inside the allocator, on any thread, so it must not allocate: secrets,
// their forms and the hits live in fixed tables, published through atomics.

#include "support/secret_residue.h"
#include "support/freed_block_watch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's entries (their headers do not all ship with g++).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* pointer);
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
std::size_t __asan_get_alloc_stack(void* address, void** trace, std::size_t size, int* thread_id);
void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, std::size_t size);
}
#define VX_NO_SANITIZE __attribute__((no_sanitize_address, noinline))
#else
// Calls of their own in every build: the vacated-stack scan starts at its own frame.
#define VX_NO_SANITIZE __attribute__((noinline))
#endif

namespace {

// ---- FreedBlockWatch: one block --------------------------------------------------

std::atomic<const volatile void*> watched_block{nullptr};
std::atomic<std::size_t> watched_size{0};
std::atomic<bool> was_freed{false};
std::atomic<bool> was_zeroed{false};

void check_watched(const volatile void* pointer) {
    if (pointer != watched_block.load()) return;
    const auto* bytes = static_cast<const volatile std::uint8_t*>(pointer);
    bool zeroed = true;
    for (std::size_t i = 0; i < watched_size.load(); ++i) zeroed = zeroed && bytes[i] == 0;
    was_zeroed = zeroed;
    was_freed = true;
    watched_block = nullptr;
}

// ---- SecretResidue: the secrets' forms and the hits -----------------------------------

constexpr std::size_t pool_size = 256 * 1024;
constexpr std::size_t max_needles = 1024;
constexpr std::size_t max_labels = 32;
constexpr std::size_t label_room = 48;
constexpr std::size_t max_hits = 64;
constexpr std::size_t site_frames = 16;
constexpr std::size_t max_secret = 512;
// Shorter forms would turn up by chance.
constexpr std::size_t shortest_needle = 4;

struct Needle {
    std::size_t offset;
    std::size_t length;
    std::size_t label;
    const char* form;
};

struct Hit {
    std::size_t label;
    const char* form;
    const char* where;
    std::size_t size;  // the heap block's or the region's
    void* site[site_frames];
    std::size_t frames;
};

unsigned char pool[pool_size];
std::size_t pool_used = 0;
Needle needles[max_needles];
std::atomic<std::size_t> needle_count{0};
char labels[max_labels][label_room];
std::size_t label_count = 0;
Hit hit_table[max_hits];
std::atomic<std::size_t> hit_count{0};
std::atomic<bool> residue_active{false};
std::atomic<int> scans_running{0};

// A naive search without calls, so that a scan of the vacated stack does not
// overwrite what it is about to read.
VX_NO_SANITIZE bool contains(const volatile unsigned char* region, std::size_t size,
                             const unsigned char* needle, std::size_t length) {
    if (length == 0 || size < length) return false;
    for (std::size_t i = 0; i + length <= size; ++i) {
        if (region[i] != needle[0]) continue;
        std::size_t j = 1;
        while (j < length && region[i + j] == needle[j]) ++j;
        if (j == length) return true;
    }
    return false;
}

VX_NO_SANITIZE std::size_t scan_region(const volatile unsigned char* region, std::size_t size,
                                       const char* where, const volatile void* block) {
    std::size_t found = 0;
    const std::size_t count = needle_count.load(std::memory_order_acquire);
    for (std::size_t n = 0; n < count; ++n) {
        const Needle& needle = needles[n];
        if (!contains(region, size, pool + needle.offset, needle.length)) continue;
        ++found;
        const std::size_t slot = hit_count.fetch_add(1);
        if (slot >= max_hits) continue;
        Hit& hit = hit_table[slot];
        hit.label = needle.label;
        hit.form = needle.form;
        hit.where = where;
        hit.size = size;
        hit.frames = 0;
#if defined(__SANITIZE_ADDRESS__)
        if (block) {
            int thread = 0;
            hit.frames = __asan_get_alloc_stack(const_cast<void*>(block), hit.site, site_frames,
                                                &thread);
        }
#else
        (void)block;
#endif
    }
    return found;
}

[[maybe_unused]] void on_free(const volatile void* pointer) {
    if (pointer == nullptr) return;
    check_watched(pointer);
    if (!residue_active.load()) return;
    ++scans_running;
#if defined(__SANITIZE_ADDRESS__)
    if (residue_active.load() && __sanitizer_get_ownership(pointer)) {
        scan_region(static_cast<const volatile unsigned char*>(pointer),
                    __sanitizer_get_allocated_size(pointer), "freed heap block", pointer);
    }
#endif
    --scans_running;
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

// ---- the forms of a secret -------------------------------------------------------------

// Adds `bytes` as a needle, and widened to 16 and 32 bits when `widen`.
void add_needle(std::size_t label, const char* form, const unsigned char* bytes, std::size_t size,
                bool widen) {
    for (std::size_t width : {1u, 2u, 4u}) {
        if (width > 1 && !widen) break;
        const std::size_t length = size * width;
        if (length < shortest_needle || pool_used + length > pool_size) continue;
        const std::size_t index = needle_count.load();
        if (index >= max_needles) return;
        unsigned char* out = pool + pool_used;
        std::memset(out, 0, length);
        for (std::size_t i = 0; i < size; ++i) out[i * width] = bytes[i];
        static const char* const widened[][3] = {
            {"raw", "raw as UTF-16", "raw as UTF-32"},
            {"hex", "hex in UTF-16", "hex in UTF-32"},
            {"HEX", "HEX in UTF-16", "HEX in UTF-32"},
            {"Base64", "Base64 in UTF-16", "Base64 in UTF-32"},
            {"UTF-16", "UTF-16", "UTF-16"},
        };
        const std::size_t row = std::strcmp(form, "raw") == 0      ? 0
                                : std::strcmp(form, "hex") == 0    ? 1
                                : std::strcmp(form, "HEX") == 0    ? 2
                                : std::strcmp(form, "Base64") == 0 ? 3
                                                                   : 4;
        needles[index] = {pool_used, length, label, widened[row][width == 1 ? 0 : width == 2 ? 1 : 2]};
        pool_used += length;
        needle_count.store(index + 1, std::memory_order_release);
    }
}

// Each text form of a secret, handed to `out(form, bytes, size, widen)`; a
// form with `widen` is also looked for widened to UTF-16 and UTF-32. No heap
// use: SecretResidue's tables are filled from here.
template <class Out>
void each_form(std::span<const std::uint8_t> secret, Out&& out) {
    if (secret.size() > max_secret) secret = secret.first(max_secret);
    out("raw", secret.data(), secret.size(), true);
    unsigned char lower[2 * max_secret];
    unsigned char upper[2 * max_secret];
    for (std::size_t i = 0; i < secret.size(); ++i) {
        lower[2 * i] = static_cast<unsigned char>("0123456789abcdef"[secret[i] >> 4]);
        lower[2 * i + 1] = static_cast<unsigned char>("0123456789abcdef"[secret[i] & 15]);
        upper[2 * i] = static_cast<unsigned char>("0123456789ABCDEF"[secret[i] >> 4]);
        upper[2 * i + 1] = static_cast<unsigned char>("0123456789ABCDEF"[secret[i] & 15]);
    }
    out("hex", lower, 2 * secret.size(), true);
    out("HEX", upper, 2 * secret.size(), true);
    // The stack check would find these. Wiped by the C library's call, not
    // the product's: planting must not be what binds the product's wipe in a
    // process that binds calls lazily, or the check could not see what that
    // first binding leaves on the stack.
    explicit_bzero(lower, sizeof lower);
    explicit_bzero(upper, sizeof upper);
    // Inside longer data the secret may start at any of the three positions
    // of a Base64 group: for each, the characters of the groups made of its
    // bytes alone.
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const std::size_t skip = shift == 0 ? 0 : 3 - shift;  // bytes sharing a group with others
        if (secret.size() <= skip) continue;
        const std::size_t groups = (secret.size() - skip) / 3;
        unsigned char text[(max_secret / 3 + 1) * 4];
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint8_t* in = secret.data() + skip + 3 * g;
            const std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
            for (std::size_t k = 0; k < 4; ++k)
                text[4 * g + k] = static_cast<unsigned char>(alphabet[(bits >> (18 - 6 * k)) & 63]);
        }
        out("Base64", text, 4 * groups, true);
        explicit_bzero(text, sizeof text);
    }
}

// A password's UTF-8 bytes into `utf8` (room for max_secret); their count.
std::size_t utf8_of(std::u16string_view password, unsigned char* utf8) {
    std::size_t size = 0;
    for (char16_t c : password) {
        if (size + 3 > max_secret) break;
        if (c < 0x80) {
            utf8[size++] = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            utf8[size++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            utf8[size++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            utf8[size++] = static_cast<unsigned char>(0xE0 | (c >> 12));
            utf8[size++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            utf8[size++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return size;
}

std::size_t add_label(std::string_view label) {
    const std::size_t index = label_count < max_labels ? label_count++ : max_labels - 1;
    const std::size_t length = label.size() < label_room - 1 ? label.size() : label_room - 1;
    std::memcpy(labels[index], label.data(), length);
    labels[index][length] = 0;
    return index;
}

}  // namespace

// ---- FreedBlockWatch ---------------------------------------------------------------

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

// ---- SecretResidue -------------------------------------------------------------------

bool SecretResidue::available() {
    return install_hooks();
}

SecretResidue::SecretResidue() {
    install_hooks();
    pool_used = 0;
    label_count = 0;
    needle_count = 0;
    hit_count = 0;
    residue_active = true;
}

SecretResidue::~SecretResidue() {
    residue_active = false;
    while (scans_running.load() != 0) {
    }
    needle_count = 0;
}

void SecretResidue::plant(std::string_view label, std::span<const std::uint8_t> secret) {
    const std::size_t index = add_label(label);
    each_form(secret, [index](const char* form, const unsigned char* bytes, std::size_t size, bool widen) {
        add_needle(index, form, bytes, size, widen);
    });
}

void SecretResidue::plant(std::string_view label, std::u16string_view password) {
    unsigned char utf8[max_secret];
    const std::size_t size = utf8_of(password, utf8);
    plant(label, std::span<const std::uint8_t>(utf8, size));
    explicit_bzero(utf8, sizeof utf8);
    // Text outside Latin-1 widens differently from its UTF-8 bytes.
    add_needle(label_count - 1, "UTF-16", reinterpret_cast<const unsigned char*>(password.data()),
               password.size() * sizeof(char16_t), false);
}

VX_NO_SANITIZE std::size_t SecretResidue::scan_vacated_stack(std::size_t size) {
    const auto* top = static_cast<const volatile unsigned char*>(__builtin_frame_address(0));
    return scan_region(top - size, size, "vacated stack", nullptr);
}

std::size_t SecretResidue::scan(const void* bytes, std::size_t size, const char* where) {
    return scan_region(static_cast<const volatile unsigned char*>(bytes), size, where, nullptr);
}

std::size_t SecretResidue::hits() const {
    return hit_count.load();
}

std::string SecretResidue::report() const {
    std::string out;
    const std::size_t count = hit_count.load();
    for (std::size_t i = 0; i < count && i < max_hits; ++i) {
        const Hit& hit = hit_table[i];
        out += std::string(labels[hit.label]) + " (" + hit.form + ") in a " + hit.where + " of " +
               std::to_string(hit.size) + " bytes";
#if defined(__SANITIZE_ADDRESS__)
        // The frames of the allocator and of the standard library say little.
        std::size_t shown = 0;
        for (std::size_t f = 0; f < hit.frames && shown < 4; ++f) {
            char frame[512];
            __sanitizer_symbolize_pc(hit.site[f], "%F %L", frame, sizeof frame);
            const std::string_view text(frame);
            if (text.find("libsanitizer") != text.npos || text.find("/usr/include/c++/") != text.npos ||
                text.find("std::") == 3)
                continue;
            out += shown++ == 0 ? ", allocated at " : " < ";
            out += frame;
        }
#endif
        out += '\n';
    }
    if (count > max_hits) out += std::to_string(count - max_hits) + " more\n";
    return out;
}

// ---- the forms for searches of their own ------------------------------------------------

std::vector<SecretForm> secret_forms(std::span<const std::uint8_t> secret) {
    std::vector<SecretForm> forms;
    each_form(secret, [&forms](const char* form, const unsigned char* bytes, std::size_t size, bool) {
        forms.push_back({form, std::vector<std::uint8_t>(bytes, bytes + size)});
        std::vector<std::uint8_t> wide;
        for (std::size_t i = 0; i < size; ++i) wide.insert(wide.end(), {bytes[i], 0});
        forms.push_back({std::string(form) == "raw" ? "raw as UTF-16" : std::string(form) + " in UTF-16",
                         std::move(wide)});
    });
    return forms;
}

std::vector<SecretForm> password_forms(std::u16string_view password) {
    unsigned char utf8[max_secret];
    const std::size_t size = utf8_of(password, utf8);
    std::vector<SecretForm> forms = secret_forms(std::span<const std::uint8_t>(utf8, size));
    explicit_bzero(utf8, sizeof utf8);
    const auto* units = reinterpret_cast<const std::uint8_t*>(password.data());
    const std::vector<std::uint8_t> utf16(units, units + password.size() * sizeof(char16_t));
    // Latin-1 text widens to the same bytes as its UTF-8.
    if (std::none_of(forms.begin(), forms.end(), [&](const SecretForm& f) { return f.bytes == utf16; }))
        forms.push_back({"UTF-16", utf16});
    return forms;
}
