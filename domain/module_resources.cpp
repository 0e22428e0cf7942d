// The module's instance handle and its string table.

#include "module_resources.h"

#include <atomic>
#include <string_view>

#include "win32/text.h"

namespace {

// Holds the module handle, atomic so that threads may set and read it without a lock, and answers
// string lookups from a table compiled into the code.
std::atomic<HINSTANCE> instance_handle{nullptr};

struct StringEntry {
    UINT id;
    std::u16string_view text;
};

constexpr StringEntry string_table[] = {
    {VXLX_IDS_SERVICE_NAME, u"VUZedozi"},
    {VXLX_IDS_DISPLAY_TEXT, u"Raved Ozodorazad Evazuz"},
    {VXLX_IDS_BOOT_MESSAGE, u"Starting Drive Encryption||Please wait...||"},
};

}  // namespace

void set_module_instance(HINSTANCE instance) { instance_handle.store(instance); }

HINSTANCE module_instance() { return instance_handle.load(); }

// The instance is ignored. The buffer is emptied before the search, so an unknown id leaves no old
// text, and the count is taken from the buffer, so a cut text returns its cut length.
int VXLX_load_string(HINSTANCE, UINT id, WCHAR* buffer, int buffer_max) {
    if (!buffer || buffer_max <= 0) return 0;
    buffer[0] = u'\0';
    for (const StringEntry& entry : string_table) {
        if (entry.id != id) continue;
        win32::copy_text(buffer, static_cast<std::size_t>(buffer_max), entry.text);
        return static_cast<int>(win32::text_length(buffer, static_cast<std::size_t>(buffer_max)));
    }
    return 0;
}
