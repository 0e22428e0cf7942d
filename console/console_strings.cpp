// The console's texts: the module's current resource handle, so a loaded
// language file answers first.

#include "console_strings.h"

#include "mfc/module_state.h"
#include "mfc/strings.h"

std::u16string VXLX_console_string(UINT id) {
    return mfc::load_string(AfxGetResourceHandle(), id);
}
