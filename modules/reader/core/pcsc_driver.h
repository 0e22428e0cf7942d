#pragma once
// The PC/SC reader module's driver object: lists the readers PC/SC knows and
// opens and closes reader objects on them. One per loaded module; it holds no
// readers of its own (the library closes them before deleting the driver).
// Thread-safe: every call works on state of its own.

#include "pcsc_api.h"
#include "vxlx/host.h"
#include "vxlx/reader.h"

inline constexpr DWORD VXRDR_PCSC_DRIVER_VERSION = 0x05010800;

// Tries of enumerate_readers while the smart card service is not running,
// and the pause after each: ten seconds in all.
inline constexpr int VXRDR_SERVICE_TRIES = 40;
inline constexpr DWORD VXRDR_SERVICE_RETRY_MS = 250;

class VXRDR_pcsc_driver final : public VXRDR_driver {
public:
    // `host` and `api` are borrowed and must outlive the driver and every
    // reader it opens.
    VXRDR_pcsc_driver(VXRDR_host* host, VXLX_pcsc_api& api) : host_(host), api_(api) {}
    ~VXRDR_pcsc_driver() = default;

    DWORD get_version() override { return VXRDR_PCSC_DRIVER_VERSION; }
    const WCHAR* get_description() override { return u"Generic PC/SC smart card readers"; }
    DWORD get_reader_class() override { return VXRDR_CLASS_PCSC; }
    DWORD reserved_slot_3() override { return 0; }
    // Never throws: a PC/SC failure counts 0 readers. Entries get class and
    // name only (at most 63 characters, zero-padded).
    DWORD enumerate_readers(VXRDR_reader_entry* entries, DWORD maximum) override;
    // 0xE0000001 without memory; a name of 63 characters or more that
    // matches no listed reader, or several, 0xE0070008.
    VXRDR_reader* open_reader(const char* name) override;
    // Only readers of this driver; null is ignored.
    void close_reader(VXRDR_reader* reader) override;

private:
    VXRDR_host* host_;
    VXLX_pcsc_api& api_;
};
