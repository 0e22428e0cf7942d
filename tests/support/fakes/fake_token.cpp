// A fake token module of the multi-factor type: enrolment stores a small
// record in the user's token data, and the client manager's control codes
// 1001 to 1007 read and change it there. Errors go into the answer records,
// never out of control. The module throws no VXLX_error of its own (that
// would tie it to the library's code); it only passes on what the user object
// throws.

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "fake_exports.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/token.h"
#include "vxlx/token_user.h"

// Another type for tests that need a second kind of token; its data is kept
// under that type too.
#ifndef VXFAKE_TOKEN_TYPE
#define VXFAKE_TOKEN_TYPE VXTOK_TYPE_MULTI_FACTOR
#endif

#ifndef VXFAKE_TOKEN_LIST_NAME
#define VXFAKE_TOKEN_LIST_NAME u"Fake multi-factor token"
#endif

namespace {

constexpr DWORD E_TOKEN_DATA_BAD = 0xE0010004;   // user never enrolled, or data damaged
constexpr DWORD E_KEY_TOO_LONG = 0xE0100001;

// A refusal of the fake's own, turned into an answer's status.
struct Refusal {
    // Thrown only within steps that answer() runs, which catches it. The code must not be 0, since
    // finish() would take that for success.
    DWORD code;
};

// Shared by every token of the module and read on each get_capabilities call, so a change also
// reaches tokens that already exist.
std::atomic<DWORD> capabilities{VXFAKE_DEFAULT_CAPABILITIES};
std::atomic<DWORD> live_tokens{0};

// Scripted answers by control code (1001 to 1007); status for VXFAKE_ANSWER_FAIL.
constexpr DWORD first_code = VXTOK_CTL_GET_AUTH_DATA;
// 1007 - 1001 + 1 = 7 codes; code - first_code is the index into both arrays.
constexpr DWORD code_count = VXTOK_CTL_RELEASE_DATA - first_code + 1;
std::atomic<DWORD> scripted_answer[code_count]{};
std::atomic<DWORD> scripted_status[code_count]{};

// One user's state as it lies in the token data.
struct UserState {
    // The magic is filled in from the start, so a default UserState can be saved as a fresh
    // enrolment.
    VXFAKE_token_data header{{'V', 'X', 'F', 'K'}, 0, 0, 0, 0};
    std::vector<BYTE> payload;
};

UserState load_state(VXTOK_user& user) {
    // A null buffer only asks for the size; the second call below must answer the same size, or
    // the data is refused.
    const DWORD size = user.get_token_data(VXFAKE_TOKEN_TYPE, nullptr, 0);
    std::vector<BYTE> bytes(size);
    // Data shorter than the 20-byte header is refused without a second read, which also keeps the
    // subtraction below from wrapping.
    if (size < sizeof(VXFAKE_token_data) ||
        user.get_token_data(VXFAKE_TOKEN_TYPE, bytes.data(), size) != size) {
        throw Refusal{E_TOKEN_DATA_BAD};
    }
    UserState state;
    std::memcpy(&state.header, bytes.data(), sizeof state.header);
    // The header must account for each byte: 25 stored bytes need a payload_length of 5.
    if (std::memcmp(state.header.magic, "VXFK", 4) != 0 ||
        state.header.payload_length != size - sizeof state.header) {
        throw Refusal{E_TOKEN_DATA_BAD};
    }
    state.payload.assign(bytes.begin() + sizeof state.header, bytes.end());
    return state;
}

void save_state(VXTOK_user& user, UserState& state) {
    // The length is derived here on each save, so callers change the payload without touching the
    // header. A 3-byte payload writes 23 bytes.
    state.header.payload_length = DWORD(state.payload.size());
    std::vector<BYTE> bytes(sizeof state.header + state.payload.size());
    std::memcpy(bytes.data(), &state.header, sizeof state.header);
    std::copy(state.payload.begin(), state.payload.end(), bytes.begin() + sizeof state.header);
    user.set_token_data(VXFAKE_TOKEN_TYPE, bytes.data(), DWORD(bytes.size()), 1);
}

// Runs one code's steps and turns what they threw into the answer's status.
template <class Steps>
DWORD answer(Steps&& steps) {
    // Gives 0 when the steps ran through, otherwise the code of what they threw.
    try {
        steps();
        return 0;
    } catch (const Refusal& refusal) {
        return refusal.code;
    } catch (const VXLX_error& error) {
        return error.code();
    } catch (const std::bad_alloc&) {
        return VXLX_ERROR_OUT_OF_MEMORY;
    }
}

// A record of the wrong size is answered 0xE0010000 where its first eight
// bytes can take the answer, and left alone otherwise.
INT refuse(void* record, DWORD size) {
    // Eight bytes are the two DWORDs for done and status; a smaller record has no room for them.
    if (record != nullptr && size >= 8) {
        auto* words = static_cast<DWORD*>(record);
        words[0] = 1;
        words[1] = VXTOK_E_BAD_REQUEST;
    }
    return 0;
}

// done is set for failures too, meaning the request was answered; status and the returned 0 tell
// that it failed. The steps run while the arguments are evaluated, so they finish before done is
// written.
INT finish(DWORD& done, DWORD& status, DWORD result) {
    done = 1;
    status = result;
    return result == 0 ? 1 : 0;
}

INT get_auth_data(VXTOK_user* user, void* out, DWORD* out_size) {
    // Only the output record is checked here. A missing user is found inside the steps, once there
    // is a valid record to carry the status.
    if (out == nullptr || out_size == nullptr || *out_size != sizeof(VXTOK_auth_data_answer)) {
        return refuse(out, out_size ? *out_size : 0);
    }
    auto& record = *static_cast<VXTOK_auth_data_answer*>(out);
    // Cleared first, so a refused request returns none of the caller's old bytes.
    std::memset(&record, 0, sizeof record);
    return finish(record.done, record.status, answer([&] {
        if (user == nullptr || user->get_key_record() == nullptr) {
            throw Refusal{VXTOK_E_BAD_REQUEST};
        }
        record.record_size = 186;
        record.record_kind = 16;
        record.user_id = user->get_id();
        std::memcpy(record.auth_data, user->get_key_record()->get_record(),
                    sizeof record.auth_data);
    }));
}

INT get_state(VXTOK_user* user, void* out, DWORD* out_size) {
    if (user == nullptr || out == nullptr || out_size == nullptr ||
        *out_size != sizeof(VXTOK_state_answer)) {
        return refuse(out, out_size ? *out_size : 0);
    }
    auto& record = *static_cast<VXTOK_state_answer*>(out);
    // The record is not cleared as a whole: if load_state refuses, properties keeps the value the
    // caller left in it.
    record.done = 0;
    return finish(record.done, record.status,
                  answer([&] { record.properties = load_state(*user).header.properties; }));
}

void apply_properties(VXTOK_properties_request& request, UserState& state) {
    // VXTOK_PROP_SET_KEY is taken out of the mask, so it never changes the stored properties.
    const DWORD mask = request.mask & ~VXTOK_PROP_SET_KEY;
    // The payload follows the credential bit only when the mask names it. Bit clear drops the
    // payload, bit set with a blob replaces it, and bit set without a blob keeps the old one.
    if ((mask & VXTOK_PROP_CREDENTIAL_HELD) != 0) {
        if ((request.values & VXTOK_PROP_CREDENTIAL_HELD) == 0) {
            state.payload.clear();
        } else if (request.credential_blob_length != 0 && request.credential_blob != nullptr) {
            state.payload.assign(request.credential_blob,
                                 request.credential_blob + request.credential_blob_length);
        }
    }
    // Bits outside the mask keep their value. Stored 0101, mask 0011 and values 0010 give 0100 |
    // 0010 = 0110.
    state.header.properties = (state.header.properties & ~mask) | (request.values & mask);
}

INT set_properties(void* in, DWORD in_size) {
    if (in == nullptr || in_size != sizeof(VXTOK_properties_request)) {
        return refuse(in, in_size);
    }
    // One record carries both the request and its answer, and the user comes from its field, not
    // from the `in` pointer itself.
    auto& request = *static_cast<VXTOK_properties_request*>(in);
    return finish(request.done, request.status, answer([&] {
        VXTOK_user* user = request.user;
        if (user == nullptr || user->get_key_record() == nullptr) {
            throw Refusal{VXTOK_E_BAD_REQUEST};
        }
        // Loaded before anything is changed, so a user who never enrolled is refused with the key
        // record untouched. The length check below also comes before the first change.
        UserState state = load_state(*user);
        if (request.credential_key_length > VXLX_auth_data::capacity) {
            throw Refusal{E_KEY_TOO_LONG};
        }
        VXLX_auth_record record;
        std::memcpy(&record, request.auth_data, sizeof record);
        user->get_key_record()->set_data(record.data, record.length);
        apply_properties(request, state);
        save_state(*user, state);
    }));
}

INT get_info(void* in, DWORD in_size) {
    if (in == nullptr || in_size != sizeof(VXTOK_info_record)) {
        return refuse(in, in_size);
    }
    auto& record = *static_cast<VXTOK_info_record*>(in);
    return finish(record.done, record.status, answer([&] {
        if (record.user == nullptr) {
            throw Refusal{VXTOK_E_BAD_REQUEST};
        }
        // If this refuses, neither counter in the record has been written.
        const UserState state = load_state(*record.user);
        record.factors_tried = state.header.factors_tried;
        record.factors_passed = state.header.factors_passed;
    }));
}

INT payload_control(DWORD code, VXTOK_user* user, void* out, DWORD* out_size) {
    if (user == nullptr || out == nullptr || out_size == nullptr ||
        *out_size != sizeof(VXTOK_data_record)) {
        return refuse(out, out_size ? *out_size : 0);
    }
    auto& record = *static_cast<VXTOK_data_record*>(out);
    // For VXTOK_CTL_GET_DATA the record brings the caller's size and buffer, so clearing it would
    // lose them. The other two codes only write to it.
    if (code != VXTOK_CTL_GET_DATA) {
        std::memset(&record, 0, sizeof record);
    }
    const DWORD status = answer([&] {
        UserState state = load_state(*user);
        if (code == VXTOK_CTL_GET_DATA_SIZE) {
            record.size = DWORD(state.payload.size());
        } else if (code == VXTOK_CTL_GET_DATA) {
            // The size must equal the stored payload exactly, as VXTOK_CTL_GET_DATA_SIZE reports
            // it: 5 bytes need 5, not 8. A null buffer is accepted only for an empty payload.
            if (record.size != state.payload.size() ||
                (record.buffer == nullptr && !state.payload.empty())) {
                throw Refusal{VXTOK_E_BAD_REQUEST};
            }
            std::copy(state.payload.begin(), state.payload.end(), record.buffer);
        } else {
            // Release empties the payload in the user's token data, not just in this copy; the
            // properties stay as they were.
            state.payload.clear();
            save_state(*user, state);
        }
    });
    *out_size = sizeof record;
    return finish(record.done, record.status, status);
}

// The record that carries done and status for a code, if the caller gave one.
DWORD* answer_words(DWORD code, void* in, void* out) {
    // These two codes answer in the input record, the others in the output record. Either may be
    // null, which the caller has to check.
    const bool in_record = code == VXTOK_CTL_SET_PROPERTIES || code == VXTOK_CTL_GET_INFO;
    return static_cast<DWORD*>(in_record ? in : out);
}

// Runs `work` as the script for `code` says.
template <class Work>
INT scripted(DWORD code, void* in, void* out, DWORD* out_size, Work&& work) {
    // Codes outside 1001 to 1007 have no script entry and go straight to the work.
    if (code < first_code || code - first_code >= code_count) return work();
    const DWORD how = scripted_answer[code - first_code];
    DWORD* words = answer_words(code, in, out);
    // The work is not run, so the user's data stays as it was. The record's size is not checked
    // here, so a non-null record must have room for two DWORDs.
    if (how == VXFAKE_ANSWER_FAIL) {
        if (words != nullptr) {
            words[0] = 1;
            words[1] = scripted_status[code - first_code];
        }
        return 0;
    }
    const INT result = work();
    // The return value stays that of the work, so a success still returns 1 and only the record
    // shows that done is missing.
    if (how == VXFAKE_ANSWER_NO_DONE && words != nullptr) words[0] = 0;
    // Added after the work, which compares the length with the record's size and would refuse a
    // grown one. A length of 24 comes back as 28.
    if (how == VXFAKE_ANSWER_GROW_LENGTH && out_size != nullptr) *out_size += 4;
    return result;
}

class FakeToken final : public VXTOK_token {
public:
    // Counted here and in the destructor, so VXFAKE_live_tokens shows tokens that were made but
    // not deleted.
    explicit FakeToken(VXTOK_host* host) : host_(host) { ++live_tokens; }
    ~FakeToken() { --live_tokens; }

    DWORD get_version() override { return 0x04000E00; }
    DWORD get_type() override { return VXFAKE_TOKEN_TYPE; }
    DWORD get_capabilities() override { return capabilities; }
    const WCHAR* get_prompt_name() override { return u""; }
    const WCHAR* get_list_name() override { return VXFAKE_TOKEN_LIST_NAME; }
    void* get_icon(void*) override { return nullptr; }
    INT get_max_password_length() override { return -1; }
    DWORD get_password_history_size() override { return 10; }
    DWORD get_limits() override { return 0x00FF0000; }
    const WCHAR* get_default_password() override { return u"80619"; }
    INT find_token(DWORD) override { return 1; }
    INT get_availability() override { return 1; }

    // Failures of the user object pass to the caller.
    void enrol(VXTOK_user* user, const WCHAR*, DWORD) override {
        // Enrolling again overwrites earlier data with a bare 20-byte header, which drops the
        // payload and properties. Until this has run or data was stored another way, load_state
        // refuses the user.
        if (user != nullptr) {
            UserState fresh;
            save_state(*user, fresh);
        }
    }

    void reserved_slot_13(DWORD) override {}
    // No logon callback: nobody logs on through the fake.
    DWORD logon(VXTOK_user*, DWORD) override { return 0; }
    void logon_with_password(VXTOK_user*, DWORD, const WCHAR*, const WCHAR*, DWORD,
                             DWORD*) override {}
    void reinitialise(VXTOK_user*, VXLX_auth_data*, const WCHAR*, DWORD) override {}
    void reserved_slot_17(DWORD, DWORD, DWORD) override {}
    DWORD get_event_mask() override { return 0; }
    void set_event_sink(DWORD, VXLX_event_sink*) override {}

    INT control(DWORD code, void* in, DWORD in_size, void* out, DWORD* out_size) override {
        // The work is passed as a lambda so that a scripted failure can skip it.
        return scripted(code, in, out, out_size,
                        [&] { return dispatch(code, in, in_size, out, out_size); });
    }

private:
    INT dispatch(DWORD code, void* in, DWORD in_size, void* out, DWORD* out_size) {
        // For the two codes that take a request record, `in` is not a user; their cases pass `in`
        // on and leave this pointer unused.
        auto* user = static_cast<VXTOK_user*>(in);
        switch (code) {
        case VXTOK_CTL_GET_AUTH_DATA: return get_auth_data(user, out, out_size);
        case VXTOK_CTL_GET_STATE: return get_state(user, out, out_size);
        case VXTOK_CTL_SET_PROPERTIES: return set_properties(in, in_size);
        case VXTOK_CTL_GET_INFO: return get_info(in, in_size);
        case VXTOK_CTL_GET_DATA_SIZE:
        case VXTOK_CTL_GET_DATA:
        case VXTOK_CTL_RELEASE_DATA: return payload_control(code, user, out, out_size);
        // An unknown code returns 0 and writes no answer.
        default: return 0;
        }
    }

    [[maybe_unused]] VXTOK_host* host_;
};

}  // namespace

extern "C" {

VXTOK_token* VXTOK_new(VXTOK_host* host) { return new (std::nothrow) FakeToken(host); }

// Deleting as FakeToken runs the destructor that lowers live_tokens, so only tokens from VXTOK_new
// may be passed.
void VXTOK_delete(VXTOK_token* token) { delete static_cast<FakeToken*>(token); }

void VXFAKE_set_capabilities(DWORD bits) { capabilities = bits; }

DWORD VXFAKE_live_tokens() { return live_tokens; }

void VXFAKE_script_control(DWORD code, DWORD answer, DWORD status) {
    // A code outside 1001 to 1007 is ignored, as it would index past the arrays.
    if (code < first_code || code - first_code >= code_count) return;
    // The status is stored before the answer, so a control call on another thread that sees this
    // VXFAKE_ANSWER_FAIL also finds its status. The script stays in force until it is replaced.
    scripted_status[code - first_code] = status;
    scripted_answer[code - first_code] = answer;
}

}  // extern "C"
