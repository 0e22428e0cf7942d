// vxui's stand-in recovery host. See stand_in_recovery.h.

#include "stand_in_recovery.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/machine_guid.h"
#include "win32/errors.h"
#include "win32/format.h"
#include "win32/module.h"
#include "win32/security.h"
#include "win32/text.h"
#include "windows_form.h"

namespace vxui_tool {

namespace {

// Wiped whatever way the scope is left.
template <std::size_t N>
struct WipedBytes {
    unsigned char bytes[N] = {};
    ~WipedBytes() { OPENSSL_cleanse(bytes, N); }
};

// Callers compare OpenSSL results with 1 before passing them in, since some of these calls report
// failure as a negative number, which would convert to true.
void require(bool done) {
    if (!done) VXLX_throw(ERROR_GEN_FAILURE);
}

// An empty result means the name could not be read; 257 is the longest user name, 256 characters,
// plus its terminator.
std::u16string process_user() {
    WCHAR name[257] = {};
    DWORD size = 257;
    if (!GetUserNameW(name, &size)) return {};
    // The length is measured from the text because the size GetUserNameW returns counts the
    // terminator too.
    return {name, win32::text_length(name, 257)};
}

}  // namespace

StandInRecoveryCipher::StandInRecoveryCipher() {
    require(RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) == 1);
}

StandInRecoveryCipher::~StandInRecoveryCipher() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

// The AES key is derived anew on each call from the run's secret and the key record, so equal
// records give equal keys within one run and no derived key outlives the call. Any mode but 1
// decrypts.
void StandInRecoveryCipher::crypt(std::uint32_t mode, std::uint32_t, VXLX_auth_data& key,
                                  std::uint8_t* data, std::uint32_t length) {
    WipedBytes<32> aes_key;
    unsigned int made = 0;
    // An HMAC-SHA-256 digest is 32 bytes, exactly an AES-256 key, so it serves uncut.
    require(HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), key.get_data(),
                 key.get_length(), aes_key.bytes, &made) != nullptr &&
            made == sizeof aes_key.bytes);
    const unsigned char iv[16] = {};
    // Owned by a smart pointer so that a throw from a later check still frees the context and the
    // key schedule in it.
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    require(context != nullptr);
    int out = 0;
    require(EVP_CipherInit_ex(context.get(), EVP_aes_256_cfb128(), nullptr, aes_key.bytes, iv,
                              mode == 1 ? 1 : 0) == 1);
    // CFB works in place and gives every byte at once.
    for (std::uint32_t done = 0; done < length;) {
        // OpenSSL takes the length as an int, which a 32-bit unsigned length can exceed. A length
        // of 3,000,000,000 goes as two pieces of 1,073,741,824 and one of 852,516,352; the context
        // carries the CFB state from piece to piece, so the result equals that of a single call.
        const int piece = static_cast<int>(std::min<std::uint32_t>(length - done, 1u << 30));
        require(EVP_CipherUpdate(context.get(), data + done, &out, data + done, piece) == 1 &&
                out == piece);
        done += static_cast<std::uint32_t>(piece);
    }
}

void StandInRecoveryCipher::random(std::uint32_t length, std::uint8_t* buffer) {
    for (std::uint32_t done = 0; done < length;) {
        const int piece = static_cast<int>(std::min<std::uint32_t>(length - done, 1u << 30));
        require(RAND_bytes(buffer + done, piece) == 1);
        done += static_cast<std::uint32_t>(piece);
    }
}

StandInRecoveryClient::StandInRecoveryClient(std::u16string user) : user_(std::move(user)) {
    // Noted before the fallback fills user_, because the information text tells a given name from
    // a looked-up one.
    const bool named = !user_.empty();
    if (!named) user_ = process_user();
    WCHAR guid[64] = {};
    machine_id_ = VXLX_stored_machine_id(guid, 64);
    information_ = u"vxui's stand-in recovery host: no recovery can complete.\r\n";
    information_ += machine_id_
                        ? win32::format_wide(u"Machine ID 0x%08X: from the machine's MachineGuid %s.",
                                             *machine_id_, static_cast<const WCHAR*>(guid))
                        : std::u16string(u"Machine ID 0: the machine holds no MachineGuid.");
    information_ += u"\r\nDatabase ID 0: a local activation stores none.\r\n";
    information_ += win32::format_wide(u"User %s (%s): user ID %u.", user_.c_str(),
                                       named ? u"given" : u"the process's user on the machine",
                                       user_id_given);
}

void StandInRecoveryClient::information_text(WCHAR* buffer, DWORD size) {
    win32::copy_text(buffer, size, information_);
}

// The empty check keeps an unknown user from matching an empty name and getting ID 1.
std::uint32_t StandInRecoveryClient::user_id(const WCHAR* user_name) {
    return user_name && !user_.empty() && win32::equals_ignore_case(user_name, user_)
               ? user_id_given
               : 0;
}

int run_recovery(const std::filesystem::path& library, const std::u16string& user) {
    using Wizard = INT (*)(VXUI_recovery_client*, DWORD*, DWORD*, VXLX_auth_data*, DWORD*);
    const HMODULE module = LoadLibraryW(windows_form(library).c_str());
    const auto wizard = module ? reinterpret_cast<Wizard>(
                                     GetProcAddress(module, "VXUI_client_recovery_wizard"))
                               : nullptr;
    // Covers both failures, as a library that did not load leaves the pointer null too.
    if (!wizard) {
        std::cerr << "vxui: no recovery wizard in " << library.string() << " (--library names one)\n";
        return 1;
    }
    // Optional, so that construction can throw inside the try while the client lives on for the
    // wizard call.
    std::optional<StandInRecoveryClient> client;
    try {
        client.emplace(user);
    } catch (const VXLX_error& error) {
        std::cerr << "vxui: no recovery client (" << error.what() << ")\n";
        return 1;
    }
    VXLX_auth_data receiver;
    DWORD id = 0, type = 0, extra = 0;
    const INT result = wizard(&*client, &id, &type, &receiver, &extra);
    if (result != 0) {
        // A nonzero result means key material may be in the receiver, so it is cleared before
        // anything is reported; the exit status stays 0, as after a cancel.
        receiver.clear_record();
        std::cerr << "vxui: the wizard took a response of type " << result
                  << "; the stand-in host recovers nothing with it and wiped its key\n";
    }
    return 0;
}

}  // namespace vxui_tool
