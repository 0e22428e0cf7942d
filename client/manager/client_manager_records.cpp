// The default records: a new user's token configuration and key information,
// and the machine record an activation starts from.

#include "manager/client_manager.h"

#include "util/date_time.h"
#include "util/store_text.h"
#include "vxlx/client_manager_records.h"
#include "vxlx/host.h"

namespace {

// store_text reaches the host's text services through this.
class HostTextCodec : public VXLX_text_codec {
public:
    // Keeps a reference, so the host must outlive the codec; init_machine_record uses one as a
    // local for the length of its call.
    explicit HostTextCodec(VXLX_host& host) : host_(host) {}
    bool is_narrow_text(const WCHAR* text) override { return host_.is_narrow_text(text) != 0; }
    void to_narrow(const WCHAR* text, char* out, std::uint32_t out_size) override {
        host_.to_narrow(text, out, out_size);
    }

private:
    VXLX_host& host_;
};

}  // namespace

// The empty braces zero whatever is not set below, so a field added to the record starts at zero
// here. Lengths run from 1 to 255.
VXLX_token_config_record VXLX_default_token_config() noexcept {
    VXLX_token_config_record config{};
    config.magic = VXLX_RECORD_MAGIC;
    config.field_12 = 1;
    config.min_length = 1;
    config.max_length = 0xFF;
    config.flags = VXUSER_POLICY_NO_CHANGE;
    return config;
}

VXLX_user_key_info VXLX_default_user_key_info(DWORD key_length) noexcept {
    VXLX_user_key_info info{};
    info.key_length = key_length;
    return info;
}

// Overwrites both records whole, so nothing the caller had put in them survives. The key length is
// that of the host's default algorithm, not of one the caller chooses.
void VXLX_client_manager::init_user_records(VXLX_token_config_record& config,
                                            VXLX_user_key_info& key_info) {
    config = VXLX_default_token_config();
    key_info = VXLX_default_user_key_info(
        host_.get_algorithm_key_size(host_.get_default_algorithm()));
}

// Fills a local record and assigns it last, so if a host call or text conversion throws, the
// caller's record is unchanged.
void VXLX_client_manager::init_machine_record(DWORD algorithm_id, const WCHAR* first_text,
                                              const WCHAR* second_text,
                                              VXLX_machine_record& record) {
    VXLX_machine_record made{};
    made.magic = VXLX_RECORD_MAGIC;
    made.value_20 = 0x00040401;
    made.value_36 = 2;
    // Stored in bits, unlike key_length in the user key information, which takes the host's size
    // as it is: a size of 32 gives 256 here and 32 there.
    made.key_bits = 8 * host_.get_algorithm_key_size(algorithm_id);
    made.value_44 = 1;
    HostTextCodec codec(host_);
    store_text(codec, first_text, made.first_text, sizeof made.first_text);
    store_text(codec, second_text, made.second_text, sizeof made.second_text);
    // Taken from local time, not UTC, so it must not be compared directly with UTC seconds.
    made.creation_time = VXLX_date_time::from_local_time().to_seconds();
    made.value_1564 = 2;
    made.activated = 1;
    made.version = VXLX_MACHINE_RECORD_VERSION;
    record = made;
}
