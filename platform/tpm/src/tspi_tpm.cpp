// The port on libtspi: one TSP context per port, talking to tcsd on the
// local machine (TSS_TCSD_PORT picks its port). The storage root key is
// loaded by its UUID from the system store: an unloaded key named only by
// its flags cannot be a parent under this stack.

#include <signal.h>
#include <tss/tspi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "port_internal.h"

namespace tpm {
namespace {

constexpr TSS_FLAG bind_key_flags = 0x351;  // 2048 bits, bind, authorisation, not migratable
constexpr UINT32 owner_property = TSS_TPMCAP_PROP_OWNER;

// libtspi writes to tcsd's socket without guarding against a peer that has
// gone: SIGPIPE would end the host process. Held around every call into the
// stack: SIGPIPE is blocked for the thread, a pipe signal the call raised is
// taken off the thread's queue, and the mask is put back. The call itself
// then fails with the stack's communication error.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~PipeSignalGuard() {
        if (!was_pending_) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
};

// The objects one operation creates, closed when it ends; the storage root
// key and the user's key handles live in the same context.
class ObjectScope {
public:
    explicit ObjectScope(TSS_HCONTEXT context) : context_(context) {}
    ~ObjectScope() {
        for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) Tspi_Context_CloseObject(context_, *it);
    }
    ObjectScope(const ObjectScope&) = delete;
    ObjectScope& operator=(const ObjectScope&) = delete;

    TSS_HOBJECT keep(TSS_HOBJECT object) {
        objects_.push_back(object);
        return object;
    }

private:
    TSS_HCONTEXT context_;
    std::vector<TSS_HOBJECT> objects_;
};

// A usage policy holding a plain secret; the secret is flushed from the
// stack and our copy wiped however the operation ends.
class SecretPolicy {
public:
    SecretPolicy() = default;
    ~SecretPolicy() {
        if (policy_) Tspi_Policy_FlushSecret(policy_);
        detail::wipe(copy_.data(), copy_.size(), WipedKind::usage_secret);
    }
    SecretPolicy(const SecretPolicy&) = delete;
    SecretPolicy& operator=(const SecretPolicy&) = delete;

    // Puts `secret` in `policy`, which this object flushes when it goes.
    TSS_RESULT set(TSS_HPOLICY policy, std::span<const std::uint8_t> secret) {
        policy_ = policy;
        // The stack takes a non-const buffer; an empty secret still needs a
        // valid pointer and reaches the stack with length 0.
        copy_.assign(secret.begin(), secret.end());
        copy_.reserve(1);
        return Tspi_Policy_SetSecret(policy_, TSS_SECRET_MODE_PLAIN, static_cast<UINT32>(copy_.size()),
                                     copy_.data());
    }

private:
    TSS_HPOLICY policy_ = 0;
    std::vector<BYTE> copy_;
};

class TspiTpm final : public tpm12_port {
public:
    TspiTpm() {
        if (Tspi_Context_Create(&context_) != TSS_SUCCESS) context_ = 0;
    }

    ~TspiTpm() override {
        if (!context_) return;
        const PipeSignalGuard guard;
        Tspi_Context_FreeMemory(context_, nullptr);
        Tspi_Context_Close(context_);
    }

    TpmResult connect() override {
        const PipeSignalGuard guard;
        if (!context_) return tss_internal_error;
        if (connected_) return 0;
        if (const TSS_RESULT r = Tspi_Context_Connect(context_, nullptr)) return port_result(r);
        if (const TSS_RESULT r = Tspi_Context_GetTpmObject(context_, &tpm_)) return port_result(r);
        connected_ = true;
        return 0;
    }

    TpmResult version(std::uint8_t& major, std::uint8_t& minor) override {
        const PipeSignalGuard guard;
        if (!connected_) return tss_no_connection;
        UINT32 length = 0;
        BYTE* data = nullptr;
        if (const TSS_RESULT r = Tspi_TPM_GetCapability(tpm_, TSS_TPMCAP_VERSION, 0, nullptr, &length, &data))
            return port_result(r);
        const TpmResult result = length >= 2 ? 0 : tss_internal_error;
        if (length >= 2) {
            major = data[0];
            minor = data[1];
        }
        free_stack_memory(data, length);
        return result;
    }

    // The flags are owner-readable only under this stack, so they are read
    // from how the TPM answers a command it refuses while disabled or
    // deactivated: TPM_DISABLED (7) or TPM_DEACTIVATED (6).
    TpmResult status(std::uint32_t flag, bool& set) override {
        const PipeSignalGuard guard;
        if (!connected_) return tss_no_connection;
        if (flag != status_disabled && flag != status_deactivated) return tss_bad_parameter;
        BYTE* random = nullptr;
        const TSS_RESULT r = Tspi_TPM_GetRandom(tpm_, 1, &random);
        free_stack_memory(random, random ? 1 : 0);
        const TSS_RESULT refused = flag == status_disabled ? TPM_E_DISABLED : TPM_E_DEACTIVATED;
        if (r != TSS_SUCCESS && r != TPM_E_DISABLED && r != TPM_E_DEACTIVATED) return port_result(r);
        set = r == refused;
        return 0;
    }

    TpmResult is_owned(bool& owned) override {
        const PipeSignalGuard guard;
        if (!connected_) return tss_no_connection;
        UINT32 sub = owner_property, length = 0;
        BYTE* data = nullptr;
        if (const TSS_RESULT r = Tspi_TPM_GetCapability(tpm_, TSS_TPMCAP_PROPERTY, sizeof sub,
                                                        reinterpret_cast<BYTE*>(&sub), &length, &data))
            return port_result(r);
        const TpmResult result = length >= 1 ? 0 : tss_internal_error;
        if (length >= 1) owned = data[0] != 0;
        free_stack_memory(data, length);
        return result;
    }

    TpmResult create_bind_key(std::span<const std::uint8_t> usage_secret,
                              std::vector<std::uint8_t>& key_blob) override {
        const PipeSignalGuard guard;
        if (!connected_) return tss_no_connection;
        ObjectScope scope(context_);
        TSS_HKEY srk = 0, key = 0;
        if (const TSS_RESULT r = load_srk(scope, srk)) return port_result(r);
        if (const TSS_RESULT r = Tspi_Context_CreateObject(context_, TSS_OBJECT_TYPE_RSAKEY, bind_key_flags, &key))
            return port_result(r);
        scope.keep(key);
        SecretPolicy secret;
        if (const TSS_RESULT r = assign_usage_secret(scope, key, usage_secret, secret))
            return port_result(r);
        if (const TSS_RESULT r = Tspi_Key_CreateKey(key, srk, 0)) return port_result(r);
        return read_blob(key, TSS_TSPATTRIB_KEY_BLOB, TSS_TSPATTRIB_KEYBLOB_BLOB, key_blob);
    }

    TpmResult bind(std::span<const std::uint8_t> key_blob, std::span<const std::uint8_t> data,
                   std::vector<std::uint8_t>& bound) override {
        const PipeSignalGuard guard;
        if (!connected_) return tss_no_connection;
        ObjectScope scope(context_);
        TSS_HKEY key = 0;
        TSS_HENCDATA encdata = 0;
        if (const TSS_RESULT r = load_user_key(scope, key_blob, key)) return port_result(r);
        if (const TSS_RESULT r = Tspi_Context_CreateObject(context_, TSS_OBJECT_TYPE_ENCDATA, TSS_ENCDATA_BIND, &encdata))
            return port_result(r);
        scope.keep(encdata);
        // The stack takes a non-const buffer for the data: a wiped copy.
        SecretBytes copy(data);
        std::uint8_t none = 0;
        if (const TSS_RESULT r = Tspi_Data_Bind(encdata, key, static_cast<UINT32>(copy.size()),
                                                copy.empty() ? &none : copy.data()))
            return port_result(r);
        return read_blob(encdata, TSS_TSPATTRIB_ENCDATA_BLOB, TSS_TSPATTRIB_ENCDATABLOB_BLOB, bound);
    }

    TpmResult unbind(std::span<const std::uint8_t> usage_secret, std::span<const std::uint8_t> key_blob,
                     std::span<const std::uint8_t> bound, SecretBytes& data) override {
        const PipeSignalGuard guard;
        if (!connected_) return tss_no_connection;
        ObjectScope scope(context_);
        TSS_HKEY key = 0;
        if (const TSS_RESULT r = load_user_key(scope, key_blob, key)) return port_result(r);
        SecretPolicy secret;
        if (const TSS_RESULT r = assign_usage_secret(scope, key, usage_secret, secret))
            return port_result(r);
        TSS_HENCDATA encdata = 0;
        if (const TSS_RESULT r = Tspi_Context_CreateObject(context_, TSS_OBJECT_TYPE_ENCDATA, TSS_ENCDATA_BIND, &encdata))
            return port_result(r);
        scope.keep(encdata);
        std::vector<BYTE> bound_copy(bound.begin(), bound.end());
        bound_copy.reserve(1);
        if (const TSS_RESULT r = Tspi_SetAttribData(encdata, TSS_TSPATTRIB_ENCDATA_BLOB, TSS_TSPATTRIB_ENCDATABLOB_BLOB,
                                                    static_cast<UINT32>(bound_copy.size()), bound_copy.data()))
            return port_result(r);
        UINT32 length = 0;
        BYTE* plain = nullptr;
        if (const TSS_RESULT r = Tspi_Data_Unbind(encdata, key, &length, &plain)) return port_result(r);
        data = SecretBytes({plain, length});
        free_stack_memory(plain, length);
        return 0;
    }

private:
    // Stack memory may hold secrets: wiped before the stack takes it back.
    void free_stack_memory(BYTE* memory, UINT32 length) {
        if (!memory) return;
        detail::wipe(memory, length, WipedKind::secret_data);
        Tspi_Context_FreeMemory(context_, memory);
    }

    TSS_RESULT load_srk(ObjectScope& scope, TSS_HKEY& srk) {
        TSS_HPOLICY policy = 0;
        const TSS_UUID srk_uuid = TSS_UUID_SRK;
        if (const TSS_RESULT r = Tspi_Context_LoadKeyByUUID(context_, TSS_PS_TYPE_SYSTEM, srk_uuid, &srk)) return r;
        scope.keep(srk);
        if (const TSS_RESULT r = Tspi_GetPolicyObject(srk, TSS_POLICY_USAGE, &policy)) return r;
        BYTE well_known[20] = {};
        return Tspi_Policy_SetSecret(policy, TSS_SECRET_MODE_SHA1, sizeof well_known, well_known);
    }

    TSS_RESULT load_user_key(ObjectScope& scope, std::span<const std::uint8_t> key_blob, TSS_HKEY& key) {
        if (!is_key_structure(key_blob)) return TSS_E_BAD_PARAMETER;
        TSS_HKEY srk = 0;
        if (const TSS_RESULT r = load_srk(scope, srk)) return r;
        std::vector<BYTE> copy(key_blob.begin(), key_blob.end());
        if (const TSS_RESULT r = Tspi_Context_LoadKeyByBlob(context_, srk, static_cast<UINT32>(copy.size()),
                                                            copy.data(), &key))
            return r;
        scope.keep(key);
        return TSS_SUCCESS;
    }

    // Gives `key` a usage policy of its own holding `usage_secret`; `secret`
    // keeps it, and flushes it when it goes, while the caller uses the key.
    TSS_RESULT assign_usage_secret(ObjectScope& scope, TSS_HKEY key,
                                   std::span<const std::uint8_t> usage_secret, SecretPolicy& secret) {
        TSS_HPOLICY policy = 0;
        if (const TSS_RESULT r = Tspi_Context_CreateObject(context_, TSS_OBJECT_TYPE_POLICY, TSS_POLICY_USAGE, &policy))
            return r;
        scope.keep(policy);
        if (const TSS_RESULT r = secret.set(policy, usage_secret)) return r;
        return Tspi_Policy_AssignToObject(policy, key);
    }

    TpmResult read_blob(TSS_HOBJECT object, TSS_FLAG attribute, TSS_FLAG sub, std::vector<std::uint8_t>& blob) {
        UINT32 length = 0;
        BYTE* data = nullptr;
        if (const TSS_RESULT r = Tspi_GetAttribData(object, attribute, sub, &length, &data)) return port_result(r);
        blob.assign(data, data + length);
        free_stack_memory(data, length);
        return 0;
    }

    TSS_HCONTEXT context_ = 0;
    TSS_HTPM tpm_ = 0;
    bool connected_ = false;
};

}  // namespace

std::unique_ptr<tpm12_port> detail::make_tspi_port() { return std::make_unique<TspiTpm>(); }

}  // namespace tpm
