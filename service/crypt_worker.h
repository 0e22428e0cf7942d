#pragma once
// The crypt worker: the one thread of the system that converts drives. It
// sleeps on the crypt events' sync event; each pass reads the wanted state of
// every drive letter from the machine record and lets the disk manager apply
// it chunk by chunk, with the crypt events as progress sink. When a
// deactivation has left nothing encrypted it removes the boot protection and
// signals completion. It also applies the policy for removable drives.
//
// The worker only reads the datastore. Clients coordinate with it through the
// crypt events (pause, wait for idle, change, resume).

#include <cstdint>
#include <span>

#include "manager/client_manager_seams.h"
#include "vxlx/crypt_events.h"
#include "vxlx/crypt_letter.h"
#include "vxlx/machine_record.h"

class VXLX_host;

// After a pass that failed (other than by a pause or stop), the worker runs
// the next pass by itself after this long unless woken before.
inline constexpr DWORD VXLX_CRYPT_RETRY_MS = 60 * 1000;
// After a pass that failed on a write the disk refused, sooner: that is how
// a full disk fails, whose room can come back at any moment, and the
// conversion goes on within this long of it.
inline constexpr DWORD VXLX_CRYPT_WRITE_RETRY_MS = 2 * 1000;

// Starts the worker on `events` (one at a time). `host` and `seams` are
// borrowed and must outlive the worker; tests hand in fakes for the disk
// manager. Never throws: a failure to start is traced with its text.
void start_crypt_worker(VXLX_crypt_events& events, VXLX_host& host,
                        vxlx::ClientManagerSeams& seams = vxlx::real_client_manager_seams());

// The thread's body: below-normal priority, the loop, every error swallowed.
// On every way out it publishes the idle state and resets the started event.
void crypt_worker_thread(VXLX_crypt_events& events, VXLX_host& host,
                         vxlx::ClientManagerSeams& seams) noexcept;

// The loop proper; returns when the stop flag is seen after a pass.
void crypt_worker_loop(VXLX_crypt_events& events, VXLX_host& host,
                       vxlx::ClientManagerSeams& seams);

// Disk 0, letter 0xFF, nothing to report.
void publish_idle_state(VXLX_crypt_events& events) noexcept;

// Sets the mode of each removable drive in the record's table as the
// record's removable-drive policy asks (0: none, 2: whole; any other value
// leaves them). Drives on a disk that uses another key are never changed.
void apply_removable_policy(vxlx::DiskManagerSeam& disks, VXLX_machine_record& record);

// The entry of `letter` (either case) gets `mode`; without one the first
// unused entry takes the lower-case letter; a full table stays unchanged.
void set_letter_mode(std::span<VXLX_crypt_letter, VXLX_CRYPT_LETTER_COUNT> table, BYTE letter,
                     DWORD mode);

void set_deactivate_complete() noexcept;
void set_decrypt_deactivate_complete(VXLX_crypt_events& events) noexcept;
