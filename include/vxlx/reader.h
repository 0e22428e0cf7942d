#pragma once
// The reader module interface: the driver object a reader module makes for
// the library, the reader objects it opens for token modules, and the two
// records they exchange. Slot order is the contract with every reader module.

#include <cstddef>

#include "vxlx/event_sink.h"
#include "win32/types.h"

class VXRDR_host;

inline constexpr DWORD VXRDR_CLASS_PCSC = 1;
inline constexpr std::size_t VXRDR_NAME_CHARS = 64;
inline constexpr DWORD VXRDR_EVENT_CARD = 0x40001;
inline constexpr DWORD VXRDR_OPTION_PROTOCOL = 1;

// One reader as enumerate_readers lists it; the module fills class and name,
// the library's reader manager the module index.
struct VXRDR_reader_entry {
    DWORD reader_class;
    char name[VXRDR_NAME_CHARS];    // narrow, zero-padded, not always terminated
    DWORD module_index;
    BYTE reserved[16];
};
static_assert(sizeof(VXRDR_reader_entry) == 88);
static_assert(offsetof(VXRDR_reader_entry, name) == 4);
static_assert(offsetof(VXRDR_reader_entry, module_index) == 68);
static_assert(offsetof(VXRDR_reader_entry, reserved) == 72);

// Reported to the reader's event sink with VXRDR_EVENT_CARD.
struct VXRDR_card_event {
    DWORD event_bits;               // VXLX_CARD_INSERTED / VXLX_CARD_REMOVED, masked
    DWORD context;                  // the value given to set_event_sink
    char reader_name[VXRDR_NAME_CHARS];
    BYTE reserved[64];
};
static_assert(sizeof(VXRDR_card_event) == 136);
static_assert(offsetof(VXRDR_card_event, context) == 4);
static_assert(offsetof(VXRDR_card_event, reader_name) == 8);
static_assert(offsetof(VXRDR_card_event, reserved) == 72);

// One open reader. Failures are thrown as 32-bit codes.
class VXRDR_reader {
public:
    virtual DWORD get_version() = 0;                                   // 0
    virtual DWORD get_reader_type() = 0;                               // 1: reader class
    virtual DWORD get_reader_flags() = 0;                              // 2
    virtual const WCHAR* get_display_name() = 0;                       // 3
    virtual const WCHAR* get_list_name() = 0;                          // 4
    virtual const char* get_name() = 0;                                // 5
    virtual INT is_reader_present() = 0;                               // 6
    virtual INT get_card_status(WCHAR* atr_text) = 0;                  // 7: out may be null
    virtual void set_option(DWORD option, const void* value, DWORD size) = 0;   // 8
    virtual INT begin_transaction() = 0;                               // 9: nesting count
    virtual void end_transaction() = 0;                                // 10
    virtual void set_power(BOOL on) = 0;                               // 11
    virtual DWORD warm_reset(BYTE* atr) = 0;                           // 12: up to 256 bytes
    virtual DWORD transmit(const BYTE* command, WORD length, BYTE* answer,
                           WORD answer_size) = 0;                      // 13
    virtual DWORD get_event_mask() = 0;                                // 14
    virtual void set_event_sink(DWORD mask, VXLX_event_sink* sink, DWORD context) = 0;  // 15
    virtual DWORD control(DWORD code, void* in, DWORD in_size, void* out,
                          DWORD* out_size) = 0;                        // 16

protected:
    ~VXRDR_reader() = default;  // destroyed by the driver's close_reader
};

// The module's driver object, one per loaded module.
class VXRDR_driver {
public:
    virtual DWORD get_version() = 0;                                   // 0
    virtual const WCHAR* get_description() = 0;                        // 1
    virtual DWORD get_reader_class() = 0;                              // 2
    virtual DWORD reserved_slot_3() = 0;                               // 3
    // Null entries: only counts. Otherwise fills at most maximum entries.
    virtual DWORD enumerate_readers(VXRDR_reader_entry* entries, DWORD maximum) = 0;  // 4
    virtual VXRDR_reader* open_reader(const char* name) = 0;           // 5
    virtual void close_reader(VXRDR_reader* reader) = 0;               // 6: null ignored

protected:
    ~VXRDR_driver() = default;  // destroyed by VXRDR_delete
};

extern "C" {
// Exports of a reader module, bound by name. The driver keeps the host for
// its life; VXRDR_new answers null when out of memory.
using VXRDR_new_fn = VXRDR_driver* (*)(VXRDR_host* host);
using VXRDR_delete_fn = void (*)(VXRDR_driver* driver);

VXRDR_driver* VXRDR_new(VXRDR_host* host);
void VXRDR_delete(VXRDR_driver* driver);
}
