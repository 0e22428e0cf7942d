// The one place for commands whose work lives in parts of the driver that
// are not in this build yet. Each answers VXDRV_STATUS_NOT_AVAILABLE after
// the dispatcher's checks, so callers see a clear refusal and nothing
// changes; a handler leaves this file when its back end joins the driver.

#include "commands.h"
