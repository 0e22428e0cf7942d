// The loadable AES-256 module VxAlg12: its load and unload hooks. The entry
// points themselves come from the core library. A failed start-up cannot
// fail the load here, so VXALG_get_interface then refuses to hand out the
// table, and the library reports the module as not loadable.

#include "core/alg_module.h"

namespace {

__attribute__((constructor)) void on_attach() { vxalg::module_attach(); }

__attribute__((destructor)) void on_detach() { vxalg::module_detach(); }

}  // namespace
