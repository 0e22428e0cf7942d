// The real seams of the client manager: thin adapters over the service pipe
// client and the crypt events (the disk manager's and the partition source's
// adapters live in client_manager_disk_adapter.cpp).

#include "manager/client_manager_seams.h"

#include "vxlx/crypt_events.h"
#include "vxlx/error.h"
#include "vxlx/pipe_client.h"
#include "win32/errors.h"
#include "win32/sync.h"

namespace vxlx {

namespace {

// Passes the client manager's seam calls on to real objects: service requests to a pipe client,
// worker pauses and pulses to the crypt events. The factory returns a new adapter from each make
// call and the caller owns it. Both adapters defined here hold their wrapped object by value, so
// the two live and end together. Arguments and results go through unchanged; only the slot state
// pulse adds logic, turning a Win32 failure into a thrown code.
class RealPipeClient : public PipeClientSeam {
public:
    DWORD get_activation_state() override { return pipe_.get_activation_state(); }
    DWORD add_user(const WCHAR* logon_name, const WCHAR* display_name, const WCHAR* domain,
                   const VXLX_sid& sid, DWORD token_type, const BYTE* credential_key,
                   DWORD credential_key_length, const BYTE* credential_blob,
                   DWORD credential_blob_length, DWORD tpm_flag) override {
        return pipe_.add_user(logon_name, display_name, domain, sid, token_type, credential_key,
                              credential_key_length, credential_blob, credential_blob_length,
                              tpm_flag);
    }
    void remove_user(DWORD user_id) override { pipe_.remove_user(user_id); }
    void edit_user(const VXLX_sid& sid, const WCHAR* new_name, const WCHAR* display_name,
                   const WCHAR* domain) override {
        pipe_.edit_user(sid, new_name, display_name, domain);
    }
    void get_user_list(VXLX_user_list& list) override { pipe_.get_user_list(list); }
    void get_vxfs_root(WCHAR* root) override { pipe_.get_vxfs_root(root); }
    void crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD reserved, void* data,
                             DWORD length) override {
        pipe_.crypt_with_disk_key(algorithm_id, direction, reserved, data, length);
    }
    void deactivate_complete() override { pipe_.deactivate_complete(); }
    DWORD check_password_keyboard(const WCHAR* password) override {
        return pipe_.check_password_keyboard(password);
    }
    void get_drive_list(VXLX_drive_list& list) override { pipe_.get_drive_list(list); }
    void get_crypt_letters(VXLX_crypt_letter* table, DWORD room) override {
        pipe_.get_crypt_letters(table, room);
    }
    DWORD get_machine_attribute() override { return pipe_.get_machine_attribute(); }
    BYTE get_recovery_partition(DWORD* factory_image) override {
        return pipe_.get_recovery_partition(factory_image);
    }

private:
    VXLX_pipe_client pipe_;
};

class RealCryptEvents : public CryptEventsSeam {
public:
    explicit RealCryptEvents(VXLX_host& host) : events_(host) {}

    void pause_crypt_worker() override { events_.pause_crypt_worker(); }
    // As this is noexcept, an exception raised inside would end the process instead of reaching
    // the caller.
    void resume_crypt_worker() noexcept override { events_.resume_crypt_worker(); }
    void pulse_slot_state() override {
        const HANDLE event = events_.slot_state_event();
        // A pulse releases the threads waiting at that moment and leaves the event reset, so a
        // thread that begins to wait later does not see it. A null event skips the call and counts
        // as a failure.
        if (event != nullptr && PulseEvent(event)) return;
        const DWORD code = GetLastError();
        // Keeps a failure from being thrown as code 0: a last error of 5 is thrown as 5, an unset
        // one as ERROR_INVALID_HANDLE.
        VXLX_throw(code != 0 ? code : ERROR_INVALID_HANDLE);
    }

private:
    VXLX_crypt_events events_;
};

// Has no fields, so a single instance can serve all callers.
class RealSeams : public ClientManagerSeams {
public:
    std::unique_ptr<DiskManagerSeam> make_disk_manager(VXLX_host& host) override {
        return make_real_disk_manager(host);
    }
    std::unique_ptr<PipeClientSeam> make_pipe_client() override {
        return std::make_unique<RealPipeClient>();
    }
    std::unique_ptr<CryptEventsSeam> make_crypt_events(VXLX_host& host) override {
        return std::make_unique<RealCryptEvents>(host);
    }
    std::unique_ptr<PartitionSource> make_partition_source(VXLX_host& host) override {
        return make_real_partition_source(host);
    }
};

}  // namespace

ClientManagerSeams& real_client_manager_seams() {
    // Built on the first call, which C++ makes thread-safe for a local static. Callers get a
    // reference and must not delete it.
    static RealSeams seams;
    return seams;
}

}  // namespace vxlx
