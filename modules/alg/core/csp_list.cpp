// Reading the provider list and drawing from its providers.

#include "core/csp_list.h"

#include <charconv>
#include <mutex>
#include <utility>

#include "core/alg_test_hooks.h"
#include "core/module_files.h"
#include "util/trace_scope.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace vxalg {
namespace {

// A list is a few lines; anything past this is not read.
constexpr DWORD kMaxListBytes = 64 * 1024;

// A null table means the platform's provider calls. The mutex guards the pointer alone, not the
// table it points to or calls already running through it.
struct ProviderOverride {
    std::mutex mutex;
    const CryptProviderTable* table = nullptr;
};

ProviderOverride& provider_override() {
    static ProviderOverride instance;
    return instance;
}

// The whole text must be digits: from_chars takes no leading blank or sign for an unsigned type
// and reports 4294967296 as out of range, while the end check turns down "12x".
bool parse_type(std::string_view text, DWORD& type) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), type);
    return error == std::errc{} && end == text.data() + text.size();
}

void parse_line(std::string_view line, std::vector<CspEntry>& entries) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured after the CR is gone, so 512 characters followed by CR LF still pass and 513 do
    // not.
    if (line.size() > CSP_LIST_MAX_LINE) return;
    const std::size_t comma = line.find(',');
    DWORD type = 0;
    if (comma == std::string_view::npos || !parse_type(line.substr(0, comma), type)) return;
    // Only the first comma splits, so "3, A, B " gives type 3 and the name " A, B " with its
    // blanks. A line ending at the comma gives an empty name.
    entries.push_back({type, std::string(line.substr(comma + 1))});
}

// A file that can't be opened or read gives an empty text, which parses to no entries. If the cap
// is reached without any LF, npos + 1 wraps to 0 and the text is emptied as well.
std::string read_list_file(const std::u16string& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text(kMaxListBytes, '\0');
    DWORD read = 0;
    if (!ReadFile(file, text.data(), kMaxListBytes, &read, nullptr)) read = 0;
    CloseHandle(file);
    text.resize(read);
    // A list cut at the cap would end in half a line; that line is dropped.
    if (read == kMaxListBytes) text.resize(text.find_last_of('\n') + 1);
    return text;
}

// One provider: open, generate, release. True when it filled the buffer.
bool draw_from(const CryptProviderTable& providers, const CspEntry& entry, BYTE* buffer,
               DWORD length) {
    HCRYPTPROV context = 0;
    if (!providers.acquire_context(&context, nullptr, entry.name.c_str(), entry.type, 0)) {
        return false;
    }
    // The result is kept rather than returned at once, so that an opened context is released even
    // when generation fails.
    const bool filled = providers.gen_random(context, length, buffer) != FALSE;
    providers.release_context(context, 0);
    return filled;
}

}  // namespace

std::vector<CspEntry> parse_csp_list(std::string_view text) {
    std::vector<CspEntry> entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        parse_line(text.substr(0, end), entries);
        // Needed for a last line without LF: npos + 1 wraps to 0, so remove_prefix would take
        // nothing away and the loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return entries;
}

std::vector<CspEntry> load_csp_list() {
    const std::u16string path = file_beside_executable(u"TPMCSPS.LST");
    if (path.empty()) return {};
    return parse_csp_list(read_list_file(path));
}

bool gather_csp_random(BYTE* buffer, DWORD length) {
    VXLX_trace_scope scope("gather_csp_random");
    const CryptProviderTable& providers = csp_providers();
    // The list is read from disk on each call, so an edited file counts from the next draw. Each
    // provider is asked for the full length, so bytes left by one that failed are overwritten by
    // the next that succeeds. After a false result the buffer's content should not be relied on.
    for (const CspEntry& entry : load_csp_list()) {
        if (draw_from(providers, entry, buffer, length)) return true;
        scope.print("provider %u failed", entry.type);
    }
    return false;
}

const CryptProviderTable& csp_providers() {
    ProviderOverride& o = provider_override();
    std::lock_guard lock(o.mutex);
    // The lock ends on return while the reference lives on, so an override must stay in place
    // until the draw using it is over.
    return o.table != nullptr ? *o.table : win32::crypt_provider_table();
}

namespace test {

ScopedCryptProviders::ScopedCryptProviders(const CryptProviderTable& table) {
    ProviderOverride& o = provider_override();
    std::lock_guard lock(o.mutex);
    saved_ = std::exchange(o.table, &table);
}

// Puts back what the constructor found, so nested scopes must end in reverse order of creation.
ScopedCryptProviders::~ScopedCryptProviders() {
    ProviderOverride& o = provider_override();
    std::lock_guard lock(o.mutex);
    o.table = saved_;
}

}  // namespace test
}  // namespace vxalg
