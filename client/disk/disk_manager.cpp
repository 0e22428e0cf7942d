// The disk manager's life and state: the three named global objects every
// process shares, the boot disk, and the queries the transactions rest on
// (partially installed, installed, version, emergency boot, crypt busy).

#include "disk/disk_manager.h"

#include <algorithm>
#include <array>

#include "disk/boot_record.h"
#include "util/mutex_lock.h"
#include "util/trace_scope.h"
#include "vxlx/crypt_events.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/security.h"
#include "win32/sync.h"

namespace {

// Only the local system account and Administrators: every process that
// uses the disk manager runs as one of them.
constexpr const WCHAR* objects_sddl = u"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// Owns the security descriptor that attributes_ points to, so one instance must outlive each
// create call it is passed to. If the SDDL text cannot be converted, get() returns null and the
// objects are created with the caller's default security instead of failing. Copying is disabled
// because two owners would free the same descriptor twice.
class object_security {
public:
    object_security() {
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(objects_sddl, SDDL_REVISION_1,
                                                                 &descriptor_, nullptr))
            attributes_ = {sizeof attributes_, descriptor_, FALSE};
        else
            descriptor_ = nullptr;
    }
    ~object_security() {
        // The conversion call allocates the descriptor with LocalAlloc, so LocalFree is its
        // matching release.
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    object_security(const object_security&) = delete;
    object_security& operator=(const object_security&) = delete;
    LPSECURITY_ATTRIBUTES get() noexcept { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

[[noreturn]] void throw_last_error() {
    const DWORD error = GetLastError();
    // A last error of 0 would read as success to whoever gets the code, so ERROR_INVALID_HANDLE
    // takes its place.
    VXLX_throw(error != 0 ? error : ERROR_INVALID_HANDLE);
}

HANDLE make_event(object_security& security, std::u16string_view base) {
    const std::u16string name = VXLX_crypt_events::event_name(base);
    // Manual reset, initially clear: waits that test the event leave it set. When the name already
    // exists, the call opens that event and ignores both flags, so a pending state set elsewhere
    // survives.
    HANDLE event = CreateEventW(security.get(), TRUE, FALSE, name.c_str());
    if (event == nullptr) throw_last_error();
    return event;
}

HANDLE make_mutex(object_security& security, std::u16string_view base) {
    const std::u16string name = VXLX_crypt_events::event_name(base);
    // FALSE asks for no initial ownership: creating or opening the mutex never acquires it.
    HANDLE mutex = CreateMutexW(security.get(), FALSE, name.c_str());
    if (mutex == nullptr) throw_last_error();
    return mutex;
}

// Clears the caller's variable as well, so closing twice or closing a handle that was never made
// does nothing.
void close_handle(HANDLE& handle) noexcept {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

}  // namespace

VXLX_disk_manager_mutexes::VXLX_disk_manager_mutexes() noexcept {
    try {
        object_security security;
        mutex_ = make_mutex(security, u"VaultrixDiskManagerMutex");
        // If this one fails, the first mutex stays held: the exception ends inside the
        // constructor, so the object counts as built and its destructor closes what was made.
        crypt_mutex_ = make_mutex(security, u"VaultrixDiskManagerCryptMutex");
    } catch (...) {
        // Not held: the managers make them as they go.
    }
}

VXLX_disk_manager_mutexes::~VXLX_disk_manager_mutexes() {
    close_handle(crypt_mutex_);
    close_handle(mutex_);
}

VXLX_disk_manager::VXLX_disk_manager(VXLX_host& host, VXLX_driver_device& device)
    : host_(host), device_(device), driver_(device) {
    VXLX_trace_scope scope("VXLX_disk_manager::VXLX_disk_manager");
    object_security security;
    try {
        partially_installed_ = make_event(security, u"VaultrixDiskPartiallyInstalledEvent");
        mutex_ = make_mutex(security, u"VaultrixDiskManagerMutex");
        crypt_mutex_ = make_mutex(security, u"VaultrixDiskManagerCryptMutex");
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the raw handles are closed
        // here. Those not yet made are still null and are skipped.
        close_handle(crypt_mutex_);
        close_handle(mutex_);
        close_handle(partially_installed_);
        throw;
    }
}

VXLX_disk_manager::~VXLX_disk_manager() {
    VXLX_trace_scope scope("VXLX_disk_manager::~VXLX_disk_manager");
    // Only the owner of the pending transaction clears the event. Another process may hold it
    // open, and it would then stay set after this handle closes.
    if (pending_chain_ != 0) ResetEvent(partially_installed_);
    close_handle(crypt_mutex_);
    close_handle(mutex_);
    close_handle(partially_installed_);
}

bool VXLX_disk_manager::is_partially_installed() {
    VXLX_trace_scope scope("VXLX_disk_manager::is_partially_installed");
    VXLX_mutex_lock lock(mutex_);
    // A zero wait polls without blocking. Any result but WAIT_OBJECT_0, a failed wait included,
    // reads as not pending.
    const bool set = WaitForSingleObject(partially_installed_, 0) == WAIT_OBJECT_0;
    scope.print("Is partially installed = %d", int(set));
    return set;
}

// Each call hands the caller a new disk object; only the disk number is remembered, so the search
// runs until it succeeds once. Takes no mutex.
std::unique_ptr<VXLX_disk> VXLX_disk_manager::get_boot_disk() {
    VXLX_trace_scope scope("VXLX_disk_manager::get_boot_disk");
    VXTOK_host& token_host = *host_.get_token_host();
    if (boot_disk_known_) return std::make_unique<VXLX_disk>(token_host, boot_disk_, driver_);
    std::array<DWORD, 128> numbers{};
    // Limits the loop to the array: a reported count of 130 would be cut to 128.
    const DWORD count = std::min<DWORD>(driver_.get_disks(numbers), numbers.size());
    for (DWORD i = 0; i < count; ++i) {
        auto disk = std::make_unique<VXLX_disk>(token_host, numbers[i], driver_);
        if (!disk->is_boot_disk()) continue;
        // Stored only on a match, so a failed search leaves the number unknown and the next call
        // searches again.
        boot_disk_ = numbers[i];
        boot_disk_known_ = true;
        return disk;
    }
    VXLX_throw(VXLX_ERROR_NO_BOOT_DISK);
}

// Which disk the system booted from does not change while it runs, and
// finding it only reads the driver's lists: it is learned before the mutex
// every process shares is taken, not across it. A failure is met again, and
// reported, by the call under the mutex.
void VXLX_disk_manager::learn_boot_disk() noexcept {
    if (boot_disk_known_) return;
    try {
        // The returned disk object is dropped at once; the call is made for the number it caches.
        get_boot_disk();
    } catch (...) {
    }
}

std::u16string VXLX_disk_manager::get_vxfs_root() {
    VXLX_trace_scope scope("VXLX_disk_manager::get_vxfs_root");
    VXLX_mutex_lock lock(mutex_);
    if (vxfs_root_.empty()) VXLX_throw(VXLX_ERROR_NO_VXFS_ROOT);
    return vxfs_root_;
}

bool VXLX_disk_manager::is_algorithm_available(DWORD alg_id) {
    VXLX_trace_scope scope("VXLX_disk_manager::is_algorithm_available");
    std::array<DWORD, 256> ids{};
    const DWORD count = std::min<DWORD>(driver_.get_algorithms(ids), ids.size());
    // The search stops at count because the rest of the array is zero: with 3 algorithms loaded,
    // searching all 256 slots would report id 0 as available.
    return std::find(ids.begin(), ids.begin() + count, alg_id) != ids.begin() + count;
}

bool VXLX_disk_manager::is_installed() {
    VXLX_trace_scope scope("VXLX_disk_manager::is_installed");
    learn_boot_disk();
    VXLX_mutex_lock lock(mutex_);
    // Takes the same mutex again on this thread, which its recursion allows. A pending transaction
    // answers before sector 0 is read, since the boot record is written only at commit.
    if (is_partially_installed()) return true;
    return is_supported_version(VXLX_boot_record_version(read_boot_sector0()));
}

// Looser than is_installed: a signed sector 0 counts here even when its version is not supported.
bool VXLX_disk_manager::has_boot_record() {
    VXLX_trace_scope scope("VXLX_disk_manager::has_boot_record");
    learn_boot_disk();
    VXLX_mutex_lock lock(mutex_);
    if (is_partially_installed()) return true;
    return VXLX_has_boot_signature(read_boot_sector0());
}

bool VXLX_disk_manager::is_emergency_boot_active() {
    VXLX_trace_scope scope("VXLX_disk_manager::is_emergency_boot_active");
    VXLX_mutex_lock lock(mutex_);
    // Masks bit 7 alone: flags of 0x81 give 0x80, so active; 0x7F gives 0, so not active.
    const bool active = (driver_.get_boot_flags() & 0x80) != 0;
    if (active) scope.print("Emergency boot active");
    return active;
}

bool VXLX_disk_manager::is_crypt_busy() {
    VXLX_trace_scope scope("VXLX_disk_manager::is_crypt_busy");
    const DWORD result = WaitForSingleObject(crypt_mutex_, 0);
    // An abandoned mutex is acquired too, so it counts as free and must be released below. A
    // failed wait counts as busy.
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return true;
    // Gives back only the acquisition made by this test; a thread that already held the mutex
    // still holds it and gets false. The answer is a snapshot, so code that needs conversions kept
    // out must hold the mutex itself.
    ReleaseMutex(crypt_mutex_);
    return false;
}

DWORD VXLX_disk_manager::get_installed_version() {
    VXLX_trace_scope scope("VXLX_disk_manager::get_installed_version");
    learn_boot_disk();
    VXLX_mutex_lock lock(mutex_);
    // One read serves both the signature test and the version, so both describe the same sector. A
    // pending transaction is not consulted: before its commit, an unsigned sector still throws
    // here although is_installed returns true.
    const VXLX_sector_bytes sector = read_boot_sector0();
    if (!VXLX_has_boot_signature(sector)) VXLX_throw(VXLX_ERROR_NOT_INSTALLED);
    return VXLX_boot_record_version(sector);
}

DWORD VXLX_disk_manager::get_boot_algorithm() {
    VXLX_trace_scope scope("VXLX_disk_manager::get_boot_algorithm");
    return get_boot_disk()->get_algorithm_id();
}

DWORD VXLX_disk_manager::get_boot_machine_id() {
    VXLX_trace_scope scope("VXLX_disk_manager::get_boot_machine_id");
    return get_boot_disk()->get_machine_id();
}

bool VXLX_disk_manager::is_supported_version(DWORD version) {
    return VXLX_is_supported_boot_version(version);
}
