/*
 * Finds out whether the machine has a usable TPM, and makes a wrapped key and binds and unbinds
 * data with it, turning stack results into the token's own codes. Each key operation opens its own
 * port, connects before its one key call, and copies the result out once it is known to fit.
 * Failed results there pass through check into map_tpm_error and end as exceptions, while the
 * presence test turns most of them into false. The tracer is the only state kept between calls, so
 * callers must hand in the key blob, and for unbinding the usage secret, every time.
 */
#include "core/token_tpm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "com/activation.h"
#include "com/bstr.h"
#include "com/com_ptr.h"
#include "com/hresult.h"
#include "com/variant.h"
#include "core/token_tracer.h"
#include "tpm/tpm12_port.h"
#include "vxlx/error.h"
#include "vxlx/secure.h"
#include "win32/system.h"
#include "wmi/wbem.h"

namespace {

constexpr DWORD error_unexpected = 0xE0010000;
// Besides a buffer that is too small, this code also refuses an empty usage secret and an empty
// blob from the stack.
constexpr DWORD error_no_room = 0xE0010003;

constexpr DWORD first_wmi_version = 6;

// The usage secret as the key's policy takes it: UTF-16LE, no terminator.
vxlx::SecureBytes usage_secret_bytes(const WCHAR* text) {
    // Null and empty text both give no bytes, which create_wrap_key and decrypt refuse. Otherwise
    // each unit goes in low byte first whatever the machine's byte order: u"A" becomes 41 00.
    vxlx::SecureBytes bytes;
    if (text == nullptr) return bytes;
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    bytes.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes.push_back(std::uint8_t(text[i] & 0xFF));
        bytes.push_back(std::uint8_t(text[i] >> 8));
    }
    return bytes;
}

std::span<const std::uint8_t> input(const BYTE* bytes, DWORD length) {
    // Null with length 0 is a valid empty input; null with a length would make the stack read from
    // nowhere.
    if (bytes == nullptr && length != 0) VXLX_throw(error_unexpected);
    return {bytes, length};
}

// Blobs the stack hands back are wiped whatever happens to them.
struct WipedVector {
    std::vector<std::uint8_t> bytes;
    ~WipedVector() { vxlx::secure_zero(bytes.data(), bytes.size()); }
};

DWORD copy_out(std::span<const std::uint8_t> blob, BYTE* out, DWORD room) {
    // Size is judged before the pointer, and nothing is written unless the whole blob fits: 256
    // bytes into a room of 255 throws. An empty blob counts as a failure even though the stack
    // reported success.
    if (blob.empty() || blob.size() > room) VXLX_throw(error_no_room);
    if (out == nullptr) VXLX_throw(error_unexpected);
    std::memcpy(out, blob.data(), blob.size());
    return DWORD(blob.size());
}

// The TSS layer results the token tells apart (all carry 0xE028xxxx).
struct TssMapping {
    // Both ends are inclusive, so a single result is written as a range with equal ends.
    std::uint32_t first, last;
    DWORD code;
};
constexpr TssMapping tss_mappings[] = {
    {0xE0283005, 0xE0283005, 0xE0000001}, {0xE0283111, 0xE0283112, 0xE0010001},
    {0xE0283113, 0xE0283114, 0xE0010002}, {0xE0283124, 0xE0283124, 0xE0010002},
    {0xE0283006, 0xE0283006, 0xE0010003}, {0xE0283014, 0xE0283014, 0xE0010003},
    {0xE0283110, 0xE0283110, 0xE0010004}, {0xE0283010, 0xE0283010, 0xE0070005},
    {0xE0283003, 0xE0283003, 0xE0070007}, {0xE0283008, 0xE0283008, 0xE0070007},
    {0xE0283105, 0xE0283107, 0xE0070007}, {0xE0283109, 0xE028310C, 0xE0070007},
    {0xE028310E, 0xE028310F, 0xE0070007}, {0xE0283117, 0xE0283118, 0xE0070007},
    {0xE0283120, 0xE0283123, 0xE0070007}, {0xE0283126, 0xE0283126, 0xE0070007},
    {0xE0283012, 0xE0283012, 0xE0070009}, {0xE0283102, 0xE0283104, 0xE007000B},
    {0xE0283011, 0xE0283011, 0xE007000D},
};

// TPM 1.2 results by their low 16 bits.
struct TpmMapping {
    std::uint16_t result;
    DWORD code;
};
constexpr TpmMapping tpm_mappings[] = {
    {0x01, 0xE0010002}, {0x03, 0xE0070007}, {0x06, 0xE0010006}, {0x07, 0xE0010045},
    {0x08, 0xE0010003}, {0x0A, 0xE0010003}, {0x2E, 0xE0010003}, {0x0C, 0xE0010044},
    {0x0D, 0xE0010044}, {0x12, 0xE0010044}, {0x1F, 0xE007000D}, {0x803, 0xE0010017},
};
// In the tables above these come from TPM results 0x06 and 0x803. Because map_tpm_error throws
// them itself, they also get past the presence check, which otherwise reads a failure as absent.
constexpr DWORD thrown_at_once[] = {0xE0010006, 0xE0010017};

constexpr std::uint32_t tss_layer_bits = 0x3000;
constexpr std::uint32_t tss_layer_base = 0xE0280000;

}  // namespace

void VXLX_tpm::trace(const char* format, ...) {
    if (tracer_ == nullptr) return;
    char text[VXLX_TPM_TRACE_CHARS + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes as an argument, not as the format, so a percent sign in it is not
    // interpreted a second time.
    tracer_->trace(VXLX_TPM_TRACE_LEVEL, "%s", text);
}

DWORD VXLX_tpm::map_tpm_error(std::uint32_t result) {
    if (result == 0) return 0;
    trace("TPM error %08x\n", result);
    DWORD code = error_unexpected;
    // Either of bits 12 and 13 marks a layer result: 0x3011 becomes 0xE0283011 and maps to
    // 0xE007000D. 0x803 has neither bit and is looked up among the TPM results. A result in
    // neither table keeps error_unexpected.
    if ((result & tss_layer_bits) != 0) {
        // A layer result that reached us bare is read in the stack's own numbering.
        const std::uint32_t whole = tss_layer_base | (result & 0xFFFF);
        for (const TssMapping& m : tss_mappings)
            if (whole >= m.first && whole <= m.last) code = m.code;
    } else {
        for (const TpmMapping& m : tpm_mappings)
            if ((result & 0xFFFF) == m.result) code = m.code;
    }
    for (DWORD thrown : thrown_at_once)
        if (code == thrown) VXLX_throw(code);
    return code;
}

void VXLX_tpm::check(std::uint32_t result) {
    // A nonzero result never returns from here: map_tpm_error either throws by itself or returns
    // the code thrown here.
    if (result != 0) VXLX_throw(map_tpm_error(result));
}

bool VXLX_tpm::is_present() {
    OSVERSIONINFOW version{};
    // GetVersionExW requires the structure's size to be filled in before the call.
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExW(&version)) return false;
    if (version.dwMajorVersion >= first_wmi_version) return present_through_wmi();
    return present_through_stack();
}

bool VXLX_tpm::present_through_wmi() {
    trace("TPM: is_present\n");
    // Only a successful join is balanced by CoUninitialize, and S_FALSE, for a thread already
    // joined, counts as one. If the thread is already in another kind of apartment the call fails,
    // but COM is still usable, so the work goes on without the balancing call.
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    struct Apartment {
        bool joined;
        ~Apartment() {
            if (joined) CoUninitialize();
        }
    } apartment{SUCCEEDED(joined)};

    const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr,
                                                  RPC_C_AUTHN_LEVEL_DEFAULT,
                                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE,
                                                  nullptr);
    // Process-wide security can be set only once; RPC_E_TOO_LATE means that it is already in
    // place, and the existing settings are used.
    if (FAILED(security) && security != RPC_E_TOO_LATE) return false;

    // The COM objects go before the apartment does.
    com::ComPtr<IWbemLocator> locator;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                locator.put_void())))
        return false;
    com::ComPtr<IWbemServices> services;
    com::Bstr space(u"\\\\.\\root\\cimv2\\security\\MicrosoftTpm");
    if (FAILED(locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                      services.put())))
        return false;
    if (FAILED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                 RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                 EOAC_NONE)))
        return false;
    com::ComPtr<IWbemClassObject> tpm_class;
    com::Bstr class_name(u"Win32_Tpm");
    if (FAILED(services->GetObject(class_name.get(), 0, nullptr, tpm_class.put(), nullptr)))
        return false;
    // Runs a method on the single Win32_Tpm instance and reads the output property that bears the
    // method's own name. A failed call, a missing output object or a value that is not a boolean
    // all count as no.
    const auto method_answer = [&](const char16_t* method) {
        com::Bstr path(u"\\\\.\\root\\cimv2\\security\\MicrosoftTpm:Win32_Tpm=@");
        com::Bstr name(method);
        com::ComPtr<IWbemClassObject> out;
        if (FAILED(services->ExecMethod(path.get(), name.get(), 0, nullptr, nullptr, out.put(),
                                        nullptr)) ||
            out.get() == nullptr)
            return false;
        com::Variant value;
        if (FAILED(out->Get(method, 0, value.get(), nullptr, nullptr))) return false;
        return value->vt == VT_BOOL && value->boolVal == VARIANT_TRUE;
    };
    return method_answer(u"IsOwned") && method_answer(u"IsEnabled");
}

bool VXLX_tpm::present_through_stack() {
    const auto port = tpm::open_tpm12_port();
    // A failed call reads as absent; map_tpm_error throws the results that
    // the caller must see.
    const auto failed = [&](std::uint32_t result) {
        // Called for its trace and its throw; the returned code is dropped. A connect result of
        // 0x3011 thus reads as absent, while 0x06 leaves as exception 0xE0010006.
        map_tpm_error(result);
        return result != 0;
    };
    if (failed(port->connect())) return false;
    std::uint8_t major = 0, minor = 0;
    if (failed(port->version(major, minor))) return false;
    trace("TPM: version = %02x.%02x found\n", major, minor);
    bool disabled = false, deactivated = false, owned = false;
    if (failed(port->status(tpm::status_disabled, disabled))) return false;
    trace("TPM: Disabled status = %08x\n", unsigned(disabled));
    if (disabled) return false;
    if (failed(port->status(tpm::status_deactivated, deactivated))) return false;
    trace("TPM: Deactivated status = %08x\n", unsigned(deactivated));
    if (deactivated) return false;
    if (failed(port->is_owned(owned))) return false;
    return owned;
}

DWORD VXLX_tpm::create_wrap_key(const WCHAR* usage_secret, BYTE* out, DWORD room) {
    trace("TPM: create_wrap_key\n");
    const vxlx::SecureBytes secret = usage_secret_bytes(usage_secret);
    // Checked before the port is opened, so no key is made that an empty secret would unlock.
    if (secret.empty()) VXLX_throw(error_no_room);
    const auto port = tpm::open_tpm12_port();
    check(port->connect());
    WipedVector key;
    check(port->create_bind_key(secret, key.bytes));
    return copy_out(key.bytes, out, room);
}

// Takes no usage secret, since binding needs just the public part of the key; the secret is asked
// for when decrypt uses the private part.
DWORD VXLX_tpm::encrypt(const BYTE* key_blob, DWORD key_length, const BYTE* data,
                        DWORD data_length, BYTE* out, DWORD room) {
    trace("TPM: encrypt\n");
    const auto key = input(key_blob, key_length);
    const auto plain = input(data, data_length);
    const auto port = tpm::open_tpm12_port();
    check(port->connect());
    WipedVector bound;
    check(port->bind(key, plain, bound.bytes));
    return copy_out(bound.bytes, out, room);
}

DWORD VXLX_tpm::decrypt(const WCHAR* usage_secret, const BYTE* key_blob, DWORD key_length,
                        const BYTE* bound, DWORD bound_length, BYTE* out, DWORD room) {
    trace("TPM: decrypt\n");
    const auto key = input(key_blob, key_length);
    const auto sealed = input(bound, bound_length);
    const vxlx::SecureBytes secret = usage_secret_bytes(usage_secret);
    // The secret must be the text given to create_wrap_key for this blob; TPM result 0x01, for
    // one, comes out of check as 0xE0010002.
    if (secret.empty()) VXLX_throw(error_no_room);
    const auto port = tpm::open_tpm12_port();
    check(port->connect());
    tpm::SecretBytes data;
    check(port->unbind(secret, key, sealed, data));
    if (data.size() > room) VXLX_throw(error_no_room);
    // Unlike copy_out, an empty result is accepted here: it returns 0 and leaves the buffer
    // untouched, so a null buffer matters only when there are bytes to copy.
    if (!data.empty()) {
        if (out == nullptr) VXLX_throw(error_unexpected);
        std::memcpy(out, data.data(), data.size());
    }
    return DWORD(data.size());
}
