// The loadable token module VxTokenLx: its load hook, which keeps the
// module's handle. The entry points come from the core library. Nothing
// happens on unload: the record clears itself as the last token goes.

#include <dlfcn.h>

#include "core/token_module_state.h"

namespace {

// The module's own base address stands for its handle: the loader has not
// entered the module in its table yet while this runs.
__attribute__((constructor)) void on_attach() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&on_attach), &info) != 0) {
        VXLX_token_module_attach(info.dli_fbase);
    }
}

}  // namespace
