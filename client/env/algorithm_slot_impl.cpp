// The algorithm slot's module: loading it (generic module first), its
// information, the default test, installing the module file into a target
// installation and the module's pre-boot image.

#include "env/algorithm_slot_impl.h"

#include <cstring>
#include <optional>

#include "env/algorithm_file_copy.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

// Ties one algorithm id to a loaded module and answers questions about it. Operations that need
// the module go through load_algorithm, which returns at once when one is held, otherwise tries
// the generic module and then the one named after the id. Loading fills the module handle, table
// and name together, and unloading clears them along with the current key. The default test and
// the installer rely on that name, so both load first. The helpers convert between ids and their
// hex text.
constexpr DWORD default_id_chars = 32;

// "%x" as the setting is read: blanks, an optional 0x, then hex digits up to
// the first other character. No digit, or more than 32 bits, matches nothing.
std::optional<DWORD> parse_hex(std::u16string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) ++at;
    auto digit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    };
    // The prefix is skipped only when a hex digit follows: "0x12" gives 0x12, while a bare "0x" is
    // read as the digit 0 and stops at the x. OR with 0x20 folds X to x.
    if (at + 2 < text.size() && text[at] == u'0' && (text[at + 1] | 0x20) == u'x' &&
        digit(text[at + 2]) >= 0)
        at += 2;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < text.size() && digit(text[at]) >= 0; ++at, ++digits) {
        value = value * 16 + static_cast<std::uint64_t>(digit(text[at]));
        // The 64-bit value lets a ninth digit show: "100000012" is rejected here instead of
        // wrapping to 0x12.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<DWORD>(value);
}

// "VXALG%02x": lower-case hex, at least two digits.
std::u16string module_name_of(DWORD id) {
    static constexpr char16_t hex[] = u"0123456789abcdef";
    std::u16string digits;
    // Digits come out lowest first and are put in front, so 0x12 gives "12". The body runs once
    // even for id 0, which the padding below turns into "00".
    do {
        digits.insert(digits.begin(), hex[id & 0xF]);
        id >>= 4;
    } while (id != 0);
    if (digits.size() < 2) digits.insert(digits.begin(), u'0');
    return u"VXALG" + digits;
}

}  // namespace

VXLX_algorithm_slot_impl::VXLX_algorithm_slot_impl(VXLX_host* host, DWORD algorithm_id)
    : id_(algorithm_id), host_(host) {
    if (!host_) VXLX_throw(ERROR_INVALID_PARAMETER);
}

VXLX_algorithm_slot_impl::~VXLX_algorithm_slot_impl() { unload_algorithm(); }

const VXALG_interface& VXLX_algorithm_slot_impl::loaded_table() {
    load_algorithm();
    return *table_;
}

void VXLX_algorithm_slot_impl::load_algorithm() {
    if (module_) return;
    // A failure of the generic module is dropped, whatever its code; only the code of the id's own
    // module reaches the caller. The table needs no check for get_info, because binding refuses a
    // table without it.
    if (load_algorithm_module(VXLX_GENERIC_ALGORITHM_NAME) == 0) {
        VXALG_info info{};
        table_->get_info(&info);
        if (info.algorithm_id == id_) return;
        unload_algorithm();  // the generic module stays loaded for the process
    }
    const std::u16string name = module_name_of(id_);
    const DWORD code = load_algorithm_module(name.c_str());
    if (code != 0) VXLX_throw(code);
}

DWORD VXLX_algorithm_slot_impl::load_algorithm_module(const WCHAR* name) {
    if (!name) return VXLX_ERROR_NO_ALGORITHM;
    const std::u16string_view text(name, win32::text_length(name, name_chars));
    // At most 15 characters pass, which leaves room for the terminator in name_. Names built from
    // an id stay below that: "VXALG" and eight digits make 13.
    if (text.size() >= name_chars) return VXLX_ERROR_NO_ALGORITHM;  // no such module file
    // The old module and current key go before the new load is tried, so a failed load leaves the
    // slot empty.
    unload_algorithm();
    VXLX_algorithm_module loaded;
    const DWORD code = load_algorithm_module_file(*host_, text, loaded);
    if (code != 0) return code;
    module_ = loaded.module;
    table_ = std::move(loaded.table);
    std::memset(name_, 0, sizeof name_);
    std::memcpy(name_, text.data(), text.size() * sizeof(WCHAR));
    return 0;
}

void VXLX_algorithm_slot_impl::unload_algorithm() {
    if (table_) {
        // The key must be released while the library is still loaded, since the table's entries
        // point into it.
        if (key_ != 0 && table_->release_key) {
            const DWORD result = table_->release_key(key_);
            if (result != 0)
                host_->trace(VXLX_TRACE_LEVEL_MODULES,
                             "Error [%08x]: algorithm %02x key not released\n", result, id_);
        }
        table_.reset();
    }
    key_ = 0;
    // The generic module is shared with other slots, so freeing it here would pull the code from
    // under them.
    if (module_ && !is_generic_algorithm_module(module_)) FreeLibrary(module_);
    module_ = nullptr;
    std::memset(name_, 0, sizeof name_);
}

bool VXLX_algorithm_slot_impl::is_available() {
    try {
        load_algorithm();
        return true;
    } catch (const VXLX_error&) {
        return false;
    }
}

void VXLX_algorithm_slot_impl::get_info(VXLX_algorithm_info* info) {
    if (!info) VXLX_throw(ERROR_INVALID_PARAMETER);
    VXALG_info raw{};
    loaded_table().get_info(&raw);
    *info = VXLX_algorithm_info{};
    info->algorithm_id = raw.algorithm_id;
    info->flags = raw.flags;
    std::memcpy(info->name, raw.name, sizeof info->name - 1);  // a name without end is cut
    info->block_size = raw.block_size;
    info->value_76 = raw.value_76;
    info->min_key_bytes = raw.min_key_bytes;
    info->max_key_bytes = raw.max_key_bytes;
    info->value_88 = raw.value_88;
    info->value_90 = raw.value_90;
}

DWORD VXLX_algorithm_slot_impl::get_held_pointer() { return id_; }

DWORD VXLX_algorithm_slot_impl::get_max_key_size() {
    VXLX_algorithm_info info;
    get_info(&info);
    return info.max_key_bytes;
}

DWORD VXLX_algorithm_slot_impl::get_min_key_size() {
    VXLX_algorithm_info info;
    get_info(&info);
    return info.min_key_bytes;
}

bool VXLX_algorithm_slot_impl::is_default() {
    if (!is_available()) return false;
    if (is_generic_algorithm_name(name_)) return true;
    WCHAR text[default_id_chars + 1] = {};
    // The fallback "unknown" makes a missing setting and one that says so end the same way, as not
    // the default.
    host_->get_setting_string(u"Algorithm", u"Default.ID", u"unknown", text, default_id_chars + 1);
    const std::u16string_view value(text, win32::text_length(text, default_id_chars));
    if (win32::equals_ignore_case(value, u"unknown")) return false;
    const std::optional<DWORD> id = parse_hex(value);
    return id && *id == id_;
}

void VXLX_algorithm_slot_impl::install_module(const WCHAR* target_folder) {
    // Loading comes first because it fills name_, from which the file name is built.
    load_algorithm();
    if (!target_folder) VXLX_throw(VXLX_ERROR_ALGORITHM_COPY);
    const std::u16string file = u"\\" + std::u16string(name_) + u".DLM";
    const std::u16string into = std::u16string(target_folder) + u"\\VxAlgs";
    CreateDirectoryW(into.c_str(), nullptr);  // one that cannot be made fails the copy
    copy_algorithm_file((algorithm_folder(*host_) + file).c_str(), (into + file).c_str());
}

DWORD VXLX_algorithm_slot_impl::get_boot_image(void* destination, DWORD capacity) {
    const VXALG_interface& table = loaded_table();
    if (!table.get_boot_image) VXLX_throw(VXLX_ERROR_NO_ALGORITHM);
    DWORD size = 0;
    const void* image = table.get_boot_image(&size);
    // The size query returns before the image pointer is checked, so a null image is an error only
    // when bytes are wanted.
    if (!destination) return size;
    if (!image || size > capacity) VXLX_throw(VXLX_ERROR_ALGORITHM_COPY);
    std::memcpy(destination, image, size);
    return size;
}
