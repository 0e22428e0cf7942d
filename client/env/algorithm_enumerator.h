#pragma once
// Walks the algorithm ids 0 to 255 of a host with short-lived slots: which
// ids have a module, which one is the default, and copying every available
// module into a target installation (the activation puts them into the VXFS
// volume, where the pre-boot environment finds them).
//
// Each operation makes a slot for the id it looks at and destroys it before
// going on, so it holds no module between calls. Not thread-safe; the host
// is borrowed and must outlive the enumerator.

#include "win32/types.h"

class VXLX_host;

class VXLX_algorithm_enumerator {
public:
    explicit VXLX_algorithm_enumerator(VXLX_host* host);
    virtual ~VXLX_algorithm_enumerator() = default;

    // Starts at 0 with `restart`, else at `id` + 1, and moves `id` to the
    // first available id (true). False when the search would start at 256
    // or more, or no id up to 255 is available; `id` is then unchanged.
    virtual bool next_available_algorithm(bool restart, DWORD& id);               // 0
    virtual bool is_algorithm_available(DWORD id);                                // 1
    // The first id whose slot is the default, else the first available id;
    // none available throws 0xE0060001.
    virtual DWORD find_default_algorithm();                                       // 2
    // Every available id's module as "<target>\VxAlgs\<name>.DLM". The first
    // failure (0xE0060002 for a file that cannot be copied) is thrown and ends
    // the installation at that id.
    virtual void install_algorithm_modules(const WCHAR* target_folder);           // 3

private:
    VXLX_host* host_;
};
