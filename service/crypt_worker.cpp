// The crypt worker's thread, loop and pass, the removable-drive policy and
// the completion events.

#include "crypt_worker.h"

#include <memory>
#include <string>

#include "util/trace_scope.h"
#include "vaultrix/driver_protocol.h"
#include "vxlx/auth_data.h"
#include "vxlx/datastore.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/machine_object.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/sync.h"
#include "win32/threads.h"
#include "win32/time.h"

namespace {

constexpr DWORD error_text_chars = 256;
constexpr DWORD retry_poll_ms = 100;
constexpr DWORD failed_wait_pause_ms = 1000;
constexpr std::uint32_t record_version_error = 0xE0050013;
constexpr char16_t datastore_tail[] = u"\\DataStore";

bool is_set(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

void trace_code(const VXLX_trace_scope& scope, VXLX_host& host, const char* format,
                std::uint32_t code) noexcept {
    WCHAR text[error_text_chars] = {};
    host.get_error_description(code, text, error_text_chars);
    text[error_text_chars - 1] = u'\0';
    scope.print(format, code, text);
}

// The machine record of one pass; it holds the drive table of a keyed
// object, so it is wiped when the pass ends.
struct PassRecord {
    VXLX_machine_record record{};
    ~PassRecord() { vxlx::secure_zero(&record, sizeof record); }
};

// After a pass that failed with `code` (0: none), how long until the next
// runs by itself; 0 for never.
DWORD retry_after(std::uint32_t code) {
    if (code == 0 || code == VXLX_CRYPT_STOP) return 0;
    return code == VXDRV_STATUS_WRITE_FAILED ? VXLX_CRYPT_WRITE_RETRY_MS : VXLX_CRYPT_RETRY_MS;
}

// Waits for a client (or the stopper) to set sync. After a failed pass the
// wait ends on its own once `retry_ms` has passed on the platform's clock,
// so a half-converted drive does not wait for a client to come by.
void wait_for_sync(VXLX_crypt_events& events, DWORD retry_ms) {
    const HANDLE sync = events.sync_event();
    if (retry_ms == 0) {
        // Without its event the worker cannot be woken; pace it instead of spinning.
        if (WaitForSingleObject(sync, INFINITE) == WAIT_FAILED) Sleep(failed_wait_pause_ms);
        return;
    }
    const DWORD began = GetTickCount();
    while (!is_set(sync)) {
        if (GetTickCount() - began >= retry_ms) return;
        Sleep(retry_poll_ms);
    }
}

std::u16string datastore_folder(vxlx::DiskManagerSeam& disks) {
    WCHAR root[VXLX_PATH_CHARS] = {};
    disks.get_vxfs_root(root);
    root[VXLX_PATH_CHARS - 1] = u'\0';
    std::u16string path = std::u16string(root) + datastore_tail;
    // A cut path would name another folder.
    if (path.size() >= VXLX_PATH_CHARS) VXLX_throw(ERROR_FILENAME_EXCED_RANGE);
    return path;
}

// The machine record, read with the disk key. Nothing of a pass after it
// needs the datastore or the key, and a conversion can take hours: holding
// the datastore's files open would refuse every writer (and every client
// that opens the machine record), and the key (its own copy and the one the
// machine object keeps) would stay in the service's memory until the pass
// ends; both go when this returns, whichever way.
void read_record(VXLX_host& host, vxlx::DiskManagerSeam& disks, VXLX_machine_record& record) {
    VXLX_datastore store(host);
    VXLX_machine_object machine(store);
    VXLX_auth_data key;
    store.open(datastore_folder(disks).c_str(), false);
    disks.get_disk_key(key);
    machine.open_machine(false);
    machine.set_machine_key(&key);
    machine.read_machine_record(record);
}

// Steps 4 to 11 of a wake-up: everything is made in this order and goes in
// the reverse order when the pass ends, whichever way it ends.
void run_pass(VXLX_crypt_events& events, VXLX_host& host, vxlx::ClientManagerSeams& seams,
              const VXLX_trace_scope& scope) {
    const std::unique_ptr<vxlx::DiskManagerSeam> disks = seams.make_disk_manager(host);
    PassRecord pass;
    VXLX_machine_record& record = pass.record;

    if (is_set(events.pause_event()) || events.stop_requested()) return;
    if (!disks->is_installed()) return;

    scope.print("Applying cryption changes\n");
    disks->open(false);
    read_record(host, *disks, record);
    if (record.version != VXLX_MACHINE_RECORD_VERSION) VXLX_throw(record_version_error);

    const bool activated = record.activated == 1;
    if (activated) {
        apply_removable_policy(*disks, record);
    } else {
        for (VXLX_crypt_letter& entry : record.crypt_table) entry.crypt_mode = VXLX_CRYPT_MODE_NONE;
    }
    disks->apply_cryption(record.crypt_table, VXLX_CRYPT_LETTER_COUNT, &events);
    if (!activated && !disks->has_crypt_work(record.crypt_table, VXLX_CRYPT_LETTER_COUNT)) {
        disks->remove();
        set_deactivate_complete();
        set_decrypt_deactivate_complete(events);
    }
}

// Ends the thread's part whichever way the loop leaves: without this a
// worker that died would keep "started" set and every client's pause would
// wait for it until the pause limit.
class WorkerExitGuard {
public:
    explicit WorkerExitGuard(VXLX_crypt_events& events) : events_(events) {}
    ~WorkerExitGuard() {
        publish_idle_state(events_);
        ResetEvent(events_.started_event());
    }
    WorkerExitGuard(const WorkerExitGuard&) = delete;
    WorkerExitGuard& operator=(const WorkerExitGuard&) = delete;

private:
    VXLX_crypt_events& events_;
};

BYTE lower(BYTE letter) { return letter >= 'A' && letter <= 'Z' ? BYTE(letter + 32) : letter; }

}  // namespace

void start_crypt_worker(VXLX_crypt_events& events, VXLX_host& host,
                        vxlx::ClientManagerSeams& seams) {
    VXLX_trace_scope scope("start_crypt_worker");
    try {
        events.start_worker([&events, &host, &seams] { crypt_worker_thread(events, host, seams); });
    } catch (const VXLX_error& error) {
        trace_code(scope, host, "Error [%08x]: %S\n", error.code());
    } catch (...) {
        trace_code(scope, host, "Error [%08x]: %S\n", VXLX_ERROR_WORKER_START);
    }
}

void crypt_worker_thread(VXLX_crypt_events& events, VXLX_host& host,
                         vxlx::ClientManagerSeams& seams) noexcept {
    // Conversions yield to everything else on the machine; best effort.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
    const WorkerExitGuard guard(events);
    try {
        crypt_worker_loop(events, host, seams);
    } catch (...) {
        VXLX_trace_scope scope("crypt_worker_thread");
        scope.print("The crypt worker ended on an error\n");
    }
}

void crypt_worker_loop(VXLX_crypt_events& events, VXLX_host& host,
                       vxlx::ClientManagerSeams& seams) {
    VXLX_trace_scope scope("crypt_worker_loop");
    SetEvent(events.started_event());
    SetEvent(events.sync_event());  // the first pass runs at once
    ResetEvent(events.pause_event());
    DWORD retry_ms = 0;
    do {
        publish_idle_state(events);
        wait_for_sync(events, retry_ms);
        std::uint32_t code = 0;
        try {
            run_pass(events, host, seams, scope);
        } catch (const VXLX_error& error) {
            code = error.code();
        }
        if (code != 0 && code != VXLX_CRYPT_STOP)
            trace_code(scope, host, "Error during cryption [%08x]: %S\n", code);
        retry_ms = retry_after(code);
        ResetEvent(events.sync_event());
    } while (!events.stop_requested());
}

void publish_idle_state(VXLX_crypt_events& events) noexcept {
    events.publish_crypt_progress(0, 0xFF, 0, 0, 0);
}

void apply_removable_policy(vxlx::DiskManagerSeam& disks, VXLX_machine_record& record) {
    VXLX_trace_scope scope("apply_removable_policy");
    std::uint8_t states[VXLX_CRYPT_LETTER_COUNT] = {};
    disks.get_drive_crypt_states(std::span<std::uint8_t, 26>(states));
    for (const std::uint8_t byte : states) {
        const std::uint8_t state = byte & 0xE0;
        const BYTE letter = BYTE('a' + (byte & 0x1F));
        if (state == 0) continue;
        if (!disks.is_unsupported_bus_drive(letter)) continue;
        if (state == 0x20) continue;  // on a disk that uses another key
        DWORD mode;
        if (record.removable_policy == VXLX_REMOVABLE_LEAVE_CLEAR) {
            scope.print("Not encrypting removable drive %c:", letter - 32);
            mode = VXLX_CRYPT_MODE_NONE;
        } else if (record.removable_policy == VXLX_REMOVABLE_ENCRYPT_WHOLE) {
            scope.print("Auto full encrypt of removable drive %c:", letter - 32);
            mode = VXLX_CRYPT_MODE_WHOLE;
        } else {
            continue;
        }
        set_letter_mode(record.crypt_table, letter, mode);
    }
}

void set_letter_mode(std::span<VXLX_crypt_letter, VXLX_CRYPT_LETTER_COUNT> table, BYTE letter,
                     DWORD mode) {
    for (VXLX_crypt_letter& entry : table) {
        if (entry.drive_letter != 0 && lower(entry.drive_letter) == lower(letter)) {
            entry.crypt_mode = mode;
            return;
        }
    }
    for (VXLX_crypt_letter& entry : table) {
        if (entry.drive_letter == 0) {
            entry.drive_letter = lower(letter);
            entry.crypt_mode = mode;
            return;
        }
    }
}

void set_deactivate_complete() noexcept {
    if (const HANDLE event = VXLX_crypt_events::deactivate_complete_event()) SetEvent(event);
}

void set_decrypt_deactivate_complete(VXLX_crypt_events& events) noexcept {
    if (const HANDLE event = events.decrypt_deactivate_complete_event()) SetEvent(event);
}
