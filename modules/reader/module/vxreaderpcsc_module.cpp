// The loadable reader module VxReaderPcSc: its two exports, which make and
// end the driver over pcsc-lite. Loading and unloading need nothing else.

#include <new>

#include "core/pcsc_driver.h"
#include "module/pcsc_lite_api.h"

extern "C" VXRDR_driver* VXRDR_new(VXRDR_host* host) {
    return new (std::nothrow) VXRDR_pcsc_driver(host, VXLX_pcsc_lite_api());
}

extern "C" void VXRDR_delete(VXRDR_driver* driver) {
    delete static_cast<VXRDR_pcsc_driver*>(driver);
}
