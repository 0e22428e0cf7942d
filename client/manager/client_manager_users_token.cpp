// The client manager's road to a user's token: open and unlock the user with
// its stored authentication data (decrypted locally or by the service), send
// one control code to the multi-factor token, and check what it answered.
// Every record that carries a key or a payload is wiped on every path.

#include "manager/client_manager.h"

#include <cstring>
#include <new>

#include "vxlx/token_manager.h"
#include "vxlx/token_proxy.h"
#include "util/trace_scope.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_user.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/token_control_records.h"
#include "win32/errors.h"

namespace {

constexpr DWORD kNoTokenHost = 0xE0010046;
constexpr WCHAR kDataStoreTail[] = u"\\DataStore";

// Wipes a record kept on the stack when the scope ends, thrown or not.
class WipeOnExit {
public:
    WipeOnExit(void* data, std::size_t size) noexcept : data_(data), size_(size) {}
    ~WipeOnExit() { vxlx::secure_zero(data_, size_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* data_;
    std::size_t size_;
};

VXTOK_user* interface_of(VXLX_datastore_user& user) { return static_cast<VXTOK_user*>(&user); }

// A token that never set done, or failed without saying why, has not
// answered; a failure that names its status is thrown as that status.
void check_answer(const DWORD* answer, DWORD result) {
    if (answer[0] != VXLX_TOKEN_CTL_DONE) VXLX_throw(VXLX_TOKEN_CTL_UNANSWERED);
    if (result == 0) VXLX_throw(answer[1] != 0 ? answer[1] : VXLX_TOKEN_CTL_UNANSWERED);
}

void preset(DWORD* answer) {
    answer[0] = VXLX_TOKEN_CTL_DONE;
    answer[1] = VXLX_TOKEN_CTL_UNANSWERED;
}

}  // namespace

void VXLX_client_manager::find_vxfs_root(WCHAR* root) {
    root[0] = 0;
    if (local_access_) {
        get_vxfs_root(root);
    } else {
        seams_.make_pipe_client()->get_vxfs_root(root);
    }
    root[VXLX_PATH_CHARS - 1] = 0;
}

void VXLX_client_manager::crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD,
                                              void* buffer, DWORD length) {
    VXLX_trace_scope scope("VXLX_client_manager::crypt_with_disk_key");
    require_local_access();
    VXLX_auth_data disk_key;
    disk_manager().get_disk_key(disk_key);
    host_.crypt_with_key(algorithm_id, direction, 0, &disk_key, buffer, length);
}

void VXLX_client_manager::read_user_auth_record(DWORD user_id, VXLX_auth_record& record) {
    VXLX_trace_scope scope("VXLX_client_manager::read_user_auth_record");
    require_local_access();
    VXLX_datastore store(host_);
    VXLX_datastore_user user(store);
    open_datastore(store);
    user.open(user_id);
    user.get_auth_data(reinterpret_cast<BYTE*>(&record));
    user.close();
}

DWORD VXLX_client_manager::user_token_control(DWORD user_id, VXLX_datastore& store,
                                              VXLX_datastore_user& user, DWORD code,
                                              void* input, DWORD input_length, void* output,
                                              DWORD* output_length) {
    VXLX_trace_scope scope("VXLX_client_manager::user_token_control");
    // The user's record lies in the VXFS, which only the system and
    // administrators open, and the service has no request for it.
    require_local_access();
    VXTOK_host* token_host = host_.get_token_host();
    WCHAR path[VXLX_PATH_CHARS] = {};
    find_vxfs_root(path);
    // A root that leaves no room is refused rather than cut, since a cut
    // path names another folder.
    if (!append_path(path, kDataStoreTail)) VXLX_throw(ERROR_FILENAME_EXCED_RANGE);
    store.open(path, false);
    user.open(user_id);

    VXLX_auth_record record{};
    WipeOnExit wipe_record(&record, sizeof record);
    user.get_auth_data(reinterpret_cast<BYTE*>(&record));
    crypt_with_disk_key(host_.get_default_algorithm(), 0, 0, &record, sizeof record);
    VXLX_auth_data user_key;
    user_key.set_record(record);
    vxlx::secure_zero(&record, sizeof record);
    user.unlock(&user_key);

    if (token_host == nullptr) VXLX_throw(kNoTokenHost);
    VXLX_token_manager manager(token_host);
    VXLX_token_proxy proxy(manager, VXTOK_TYPE_MULTI_FACTOR);
    manager.load_token_modules();
    const DWORD sent_length = output_length != nullptr ? *output_length : 0;
    const INT result = proxy.control(code, input, input_length, output, output_length);
    user.close();
    if (output_length != nullptr && *output_length != sent_length) {
        VXLX_throw(VXLX_TOKEN_CTL_UNANSWERED);
    }
    return static_cast<DWORD>(result);
}

void VXLX_client_manager::send_token_control(DWORD user_id, VXLX_datastore& store,
                                             VXLX_datastore_user& user, DWORD code,
                                             void* input, DWORD input_length, DWORD* answer,
                                             DWORD* output_length) {
    void* output = output_length != nullptr ? answer : nullptr;
    const DWORD result =
        user_token_control(user_id, store, user, code, input, input_length, output, output_length);
    check_answer(answer, result);
}

DWORD VXLX_client_manager::get_user_token_state(DWORD user_id) {
    VXLX_trace_scope scope("VXLX_client_manager::get_user_token_state");
    VXLX_datastore store(host_);
    VXLX_datastore_user user(store);
    VXLX_token_state_answer answer{};
    preset(&answer.done);
    DWORD size = sizeof answer;
    send_token_control(user_id, store, user, VXTOK_CTL_GET_STATE, interface_of(user),
                       sizeof(VXTOK_user*), &answer.done, &size);
    return answer.properties;
}

void VXLX_client_manager::get_user_token_info(DWORD user_id, DWORD* first_value,
                                              DWORD* second_value) {
    VXLX_trace_scope scope("VXLX_client_manager::get_user_token_info");
    VXLX_datastore store(host_);
    VXLX_datastore_user user(store);
    VXLX_token_info_record record{};
    preset(&record.done);
    record.user = interface_of(user);
    send_token_control(user_id, store, user, VXTOK_CTL_GET_INFO, &record, sizeof record,
                       &record.done, nullptr);
    if (first_value != nullptr) *first_value = record.factors_tried;
    if (second_value != nullptr) *second_value = record.factors_passed;
}

void VXLX_client_manager::get_user_token_data(DWORD user_id, vxlx::SecureBytes& data) {
    VXLX_trace_scope scope("VXLX_client_manager::get_user_token_data");
    data.clear();
    VXLX_datastore store(host_);
    VXLX_datastore_user user(store);
    VXLX_token_data_record record{};
    DWORD size = sizeof record;
    preset(&record.done);
    send_token_control(user_id, store, user, VXTOK_CTL_GET_DATA_SIZE, interface_of(user),
                       sizeof(VXTOK_user*), &record.done, &size);
    const DWORD payload_size = record.size;
    if (payload_size == 0) return;

    vxlx::SecureBytes payload;
    try {
        payload.resize(payload_size);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    preset(&record.done);
    record.buffer = payload.data();
    record.size = payload_size;
    send_token_control(user_id, store, user, VXTOK_CTL_GET_DATA, interface_of(user),
                       sizeof(VXTOK_user*), &record.done, &size);

    // The token frees its own copy only on 1007; until that succeeds the
    // caller gets nothing, so a payload is never handed out twice.
    record.buffer = nullptr;
    record.size = 0;
    preset(&record.done);
    send_token_control(user_id, store, user, VXTOK_CTL_RELEASE_DATA, interface_of(user),
                       sizeof(VXTOK_user*), &record.done, &size);
    data = std::move(payload);
}

void VXLX_client_manager::set_user_token_properties(DWORD user_id, DWORD values, DWORD mask,
                                                    const BYTE* credential_key,
                                                    DWORD key_length,
                                                    const BYTE* credential_blob,
                                                    DWORD blob_length, DWORD value_20,
                                                    DWORD value_24,
                                                    const VXLX_auth_record* record) {
    VXLX_trace_scope scope("VXLX_client_manager::set_user_token_properties");
    // The token reads these through the request: a length needs its bytes.
    if ((key_length != 0 && credential_key == nullptr) ||
        (blob_length != 0 && credential_blob == nullptr))
        VXLX_throw(ERROR_INVALID_PARAMETER);
    VXLX_datastore store(host_);
    VXLX_datastore_user user(store);
    VXLX_token_properties_request request{};
    WipeOnExit wipe_request(&request, sizeof request);
    preset(&request.done);
    request.user = interface_of(user);
    request.values = values;
    request.mask = mask;
    request.unused_20 = value_20;
    request.unused_24 = value_24;
    request.credential_key = credential_key;
    request.credential_key_length = key_length;
    request.credential_blob = credential_blob;
    request.credential_blob_length = blob_length;
    // Without a record only its length field speaks, and it says 0.
    if (record != nullptr) std::memcpy(request.auth_data, record, sizeof request.auth_data);
    send_token_control(user_id, store, user, VXTOK_CTL_SET_PROPERTIES, &request, sizeof request,
                       &request.done, nullptr);
}
