/*
 * Reads the host's settings one parameter at a time into a VXLX_ob_rendering and keeps a shared
 * copy behind a mutex. Reading does not touch the shared copy: a caller publishes a finished
 * object with VXLX_set_current_rendering().
 */
#include "ob_rendering.h"

#include <mutex>

#include "com/variant.h"
#include "obgw/obgw_host.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"

namespace {

// One parameter's VARIANT, cleared whatever happens.
class Parameter {
public:
    // When this throws, value_ is already constructed, so its destructor still runs.
    Parameter(IOBGWPageSite& site, LONG id) {
        if (FAILED(site.GetParameter(id, value_.get()))) VXLX_throw(VXLX_ERROR_RENDERING_PARAMETER);
    }
    DWORD number() const {
        if (value_->vt != VT_I4 && value_->vt != VT_UI4) VXLX_throw(VXLX_ERROR_RENDERING_PARAMETER);
        // Both accepted types occupy the same four bytes of the union, so a VT_I4 of -1 reads as
        // 0xFFFFFFFF.
        return value_->ulVal;
    }
    std::u16string text() const {
        if (value_->vt != VT_BSTR) VXLX_throw(VXLX_ERROR_RENDERING_PARAMETER);
        if (!value_->bstrVal) return {};
        return std::u16string(value_->bstrVal, SysStringLen(value_->bstrVal));
    }

private:
    com::Variant value_;
};

std::mutex current_lock;
// Hands out a bare reference, so callers hold current_lock for as long as they use it.
VXLX_ob_rendering& current() {
    static VXLX_ob_rendering rendering;
    return rendering;
}

}  // namespace

VXLX_ob_rendering::VXLX_ob_rendering(IOBGWPageSite& site) {
    VXLX_trace_scope scope("VXLX_ob_rendering::VXLX_ob_rendering");
    // Each value is traced as soon as it is read, so a refusal shows where
    // the host stopped.
    auto number = [&](LONG id, DWORD& field, const char* format) {
        field = Parameter(site, id).number();
        scope.print(format, field);
    };
    auto text = [&](LONG id, std::u16string& field, const char* format) {
        field = Parameter(site, id).text();
        scope.print(format, field.c_str());
    };
    // A throw from one of these reads abandons the construction, so no caller gets a half-filled
    // object.
    number(4, background_colour, "Background colour %x");
    number(5, text_colour, "Text colour %x");
    text(6, text_font, "Text font %S");
    number(7, text_font_size, "Text font size %x");
    number(8, text_font_style, "Text font style %x");
    number(9, header_background, "Header background %x");
    number(10, header_text_colour, "Header text colour %x");
    text(11, header_text_font, "Header text font %S");
    number(12, header_font_size, "Header font size %x");
    number(13, header_text_font_style, "Header text font style %x");
}

VXLX_ob_rendering VXLX_current_rendering() {
    std::lock_guard<std::mutex> hold(current_lock);
    // The copy, strings included, is made before the lock is released; a reference would let a
    // setter change the text under its reader.
    return current();
}

void VXLX_set_current_rendering(const VXLX_ob_rendering& rendering) {
    std::lock_guard<std::mutex> hold(current_lock);
    current() = rendering;
}
