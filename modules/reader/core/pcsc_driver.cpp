// The driver object: reader listing with its wait for the smart card service,
// and the reader objects' making and ending.

#include "pcsc_driver.h"

#include <algorithm>
#include <new>

#include "pcsc_reader.h"
#include "reader_names.h"
#include "vxlx/error.h"
#include "win32/time.h"

namespace {

// A context of the listing's own, released on every path.
class ListingContext {
public:
    explicit ListingContext(VXLX_pcsc_api& api) : api_(api) {}
    ~ListingContext() {
        if (held_) api_.release_context(context_);
    }
    ListingContext(const ListingContext&) = delete;
    ListingContext& operator=(const ListingContext&) = delete;

    // The service may still be starting (at boot, or after it was
    // restarted): it gets ten seconds before the readers count as none.
    bool establish() {
        for (int attempt = 0; attempt < VXRDR_SERVICE_TRIES; ++attempt) {
            const std::uint32_t result = api_.establish_context(&context_);
            if (result == VXLX_SCARD_S_SUCCESS) return held_ = true;
            if (result != VXLX_SCARD_E_NO_SERVICE) return false;
            Sleep(VXRDR_SERVICE_RETRY_MS);
        }
        return false;
    }
    VXLX_scard_context get() const { return context_; }

private:
    VXLX_pcsc_api& api_;
    VXLX_scard_context context_ = 0;
    bool held_ = false;
};

}  // namespace

DWORD VXRDR_pcsc_driver::enumerate_readers(VXRDR_reader_entry* entries, DWORD maximum) {
    try {
        ListingContext context(api_);
        if (!context.establish()) return 0;
        const std::vector<std::string> names = list_reader_names(api_, context.get());
        if (!entries) return static_cast<DWORD>(names.size());
        const DWORD filled = static_cast<DWORD>(std::min<std::size_t>(names.size(), maximum));
        for (DWORD i = 0; i < filled; ++i) {
            entries[i].reader_class = VXRDR_CLASS_PCSC;
            copy_name_field(names[i], entries[i].name);
        }
        return filled;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

VXRDR_reader* VXRDR_pcsc_driver::open_reader(const char* name) {
    try {
        return new VXRDR_pcsc_reader(host_, api_, name);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
}

void VXRDR_pcsc_driver::close_reader(VXRDR_reader* reader) {
    delete static_cast<VXRDR_pcsc_reader*>(reader);
}
