// vxcryptstatus: the driver's crypt slots, once or followed. See tools/README.md.

#include <csignal>
#include <iostream>
#include <string>

#include "crypt_status.h"
#include "disk/driver_interface.h"
#include "machine/kernel_client.h"
#include "machine/machine.h"
#include "machine/run_marks.h"
#include "vxlx/crypt_events.h"
#include "vxlx/error.h"
#include "win32/handles.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace {

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

int usage() {
    std::cerr << "usage: vxcryptstatus [--machine DIR] [--follow]\n";
    return 2;
}

// A slot event for waiting, or null when no service has made it yet.
HANDLE open_slot_event(const char16_t* base) {
    return OpenEventW(SYNCHRONIZE, FALSE, VXLX_crypt_events::event_name(base).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool follow = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--machine" && i + 1 < argc) ++i;
        else if (a == "--follow") follow = true;
        else return usage();
    }
    const machine::Machine& machine = machine::require_machine(argc, argv);
    // Before a logon at pre-boot no driver runs that could answer.
    const auto waits_at_preboot = [&machine] {
        if (!machine::run_mark_set(machine, machine::RunMark::waits_at_preboot)) return false;
        std::cout << cryptstatus::preboot_wait_line(machine.config().system_drive) << std::endl;
        return true;
    };
    if (waits_at_preboot()) return 0;
    machine::install_kernel_client();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    VXLX_driver_interface driver;
    std::string last_progress, last_states;
    cryptstatus::ConversionWatch watch;
    HANDLE events[2] = {nullptr, nullptr};
    // Waits are bounded: the events are pulsed, and a pulse that comes while
    // the slots are being read is not kept for the next wait.
    constexpr DWORD reread_ms = 500;
    try {
        for (;;) {
            VXDRV_crypt_progress progress = vxproto::crypt_progress(driver.get_crypt_slot(CRYPT_SLOT_PROGRESS));
            const VXDRV_crypt_drive_states states = vxproto::crypt_drive_states(driver.get_crypt_slot(CRYPT_SLOT_STATE));
            // A conversion followed to its end whose 100 % was overwritten
            // by the idle worker before this read.
            if (follow && !cryptstatus::names_a_drive(progress)) {
                if (const auto done = watch.ended(states)) progress = *done;
            }
            watch.see(progress, states);
            std::string progress_text = cryptstatus::progress_line(progress);
            if (machine::run_mark_set(machine, machine::RunMark::disk_full)) {
                if (std::string paused = cryptstatus::paused_line(progress, states); !paused.empty())
                    progress_text = std::move(paused);
            }
            const std::string states_text = cryptstatus::states_line(states);
            if (states_text != last_states) std::cout << states_text << std::endl;
            if (progress_text != last_progress) std::cout << progress_text << std::endl;
            last_states = states_text;
            last_progress = progress_text;
            if (!follow || stopping || cryptstatus::is_done(progress)) break;
            if (!events[0]) events[0] = open_slot_event(u"VaultrixSlotCryptProgressEvent");
            if (!events[1]) events[1] = open_slot_event(u"VaultrixSlotCryptStateEvent");
            if (events[0] && events[1]) WaitForMultipleObjects(2, events, FALSE, reread_ms);
            else if (events[0] || events[1]) WaitForSingleObject(events[0] ? events[0] : events[1], reread_ms);
            else Sleep(reread_ms);
            if (stopping) break;
        }
    } catch (const VXLX_error& e) {
        if (waits_at_preboot()) return 0;  // it went there while being read
        std::cerr << "vxcryptstatus: the driver does not answer (" << e.what() << ")\n";
        for (HANDLE h : events)
            if (h) CloseHandle(h);
        return 1;
    }
    for (HANDLE h : events)
        if (h) CloseHandle(h);
    return 0;
}
