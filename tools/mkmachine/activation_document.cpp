// Building the demo's activation document.

#include "activation_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/key_container.h"
#include "machine/machine.h"
#include "mkmachine.h"
#include "vxlx/alg.h"
#include "vxlx/auth_data.h"
#include "vxlx/base64.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"
#include "win32/text.h"

namespace mkmachine {
namespace {

// The same 32 bytes end up twice in the document, sealed in the payload and as the SymmetricKey
// element, so both places take their length from here.
constexpr std::size_t user_key_size = 32;
constexpr std::size_t salt_size = 16;

using Secure16 = std::basic_string<char16_t, std::char_traits<char16_t>, vxlx::CleansingAllocator<char16_t>>;
using Secure8 = std::basic_string<char, std::char_traits<char>, vxlx::CleansingAllocator<char>>;

// Low byte first, and bits above the 16th are dropped: 32 becomes 20 00. The value must fit in 16
// bits, as both callers' values do.
void put_u16(vxlx::SecureBytes& out, std::size_t value) {
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
}

// Low byte first again, in four bytes: the salt's length 16 becomes 10 00 00 00.
void put_u32(vxlx::SecureBytes& out, std::size_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// Works byte by byte, so UTF-8 sequences pass through unchanged: "R&D <x>" becomes "R&amp;D
// &lt;x&gt;". Give it raw text once; a second pass would escape the ampersands of the first.
std::string xml_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// "S-1-" and then numbers separated by dashes.
bool is_sid(const std::string& sid) {
    // The length test refuses the bare prefix "S-1-", the last one a dash at the end. With both
    // out of the way the loop needs to look only for doubled dashes and for characters that are
    // not digits.
    if (sid.rfind("S-1-", 0) != 0 || sid.size() == 4 || sid.back() == '-') return false;
    for (std::size_t i = 4; i < sid.size(); ++i) {
        // The look back at i - 1 is in range because i starts at 4; there it sees the prefix's own
        // dash, so "S-1--5" is refused while "S-1-5-18" passes.
        if (sid[i] == '-' ? sid[i - 1] == '-' : !std::isdigit(static_cast<unsigned char>(sid[i]))) return false;
    }
    return true;
}

// Base64 text is plain ASCII, so narrowing each UTF-16 unit to one char loses nothing.
Secure8 base64(const std::uint8_t* bytes, std::size_t count) {
    const std::u16string wide = Base64::encode_base_64(bytes, count);
    Secure8 text(wide.begin(), wide.end());
    return text;
}

// The protected container: 2 bytes not read, the salt, then the payload
// (version 1, one key entry of the user key) encrypted under the key the
// host derives from the password and the salt.
vxlx::SecureBytes sealed_container(VXLX_environment& env, const Secure16& password, const std::uint8_t* user_key) {
    // Eight bytes of header and then the key, 40 bytes in all: 01 00, 01 00, 01 00, 20 00 and the
    // 32 key bytes.
    vxlx::SecureBytes payload{1, 0};
    put_u16(payload, 1);
    payload.push_back(1);
    payload.push_back(0);
    put_u16(payload, user_key_size);
    payload.insert(payload.end(), user_key, user_key + user_key_size);

    std::uint8_t salt[salt_size];
    // A new salt for each container. The same 16 bytes go into the derivation and, in the clear,
    // into the blob: without them the key could not be derived again from the password.
    if (!fill_random(salt, sizeof salt)) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    VXLX_auth_data key;
    env.derive_key(password.c_str(), salt, DWORD(sizeof salt), VXLX_KEY_CONTAINER_ITERATIONS, &key);
    // Encrypts in place: from here on `payload` holds ciphertext, which is why the blob is put
    // together only afterwards.
    env.crypt_with_default_algorithm(VXALG_MODE_ENCRYPT, 0, &key, payload.data(), DWORD(payload.size()));

    // Two bytes, salt length, salt, payload length, payload. With a payload still 40 bytes long
    // that is 2 + 4 + 16 + 4 + 40 = 66 bytes. The lengths let a reader find the payload without
    // knowing the salt's size.
    vxlx::SecureBytes blob{0, 0};
    put_u32(blob, sizeof salt);
    blob.insert(blob.end(), salt, salt + sizeof salt);
    put_u32(blob, payload.size());
    blob.insert(blob.end(), payload.begin(), payload.end());
    return blob;
}

// True only when the whole text was written and the file closed without an error; otherwise
// `error` holds a line that names the path.
bool write_new_file(const std::filesystem::path& path, const Secure8& text, std::string& error) {
    // O_EXCL makes an existing name an error, a symbolic link included, so an earlier document is
    // not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open is cut down by the umask; fchmod sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    // write may take fewer bytes than offered, so each round goes on from `done`. A result of zero
    // or less ends the loop as a failure.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += std::size_t(n);
    }
    // close stands on the left so that it runs even after a failed write, and its own result
    // counts, since some file systems report a write error only then.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        // Reached only when the open above made the file, so the unlink below takes away a
        // half-written document and not one that was there before.
        error = path.string() + ": cannot write";
        ::unlink(path.c_str());
    }
    return ok;
}

}  // namespace

// The inputs are checked before the host is loaded or a key drawn, so a refusal leaves nothing
// behind. The file is written last, once the document is complete in memory.
int make_activate(const ActivateOptions& options, const vxlx::SecureBytes& password, std::ostream& err) {
    const machine::Machine* machine = machine::current_machine();
    if (!machine) {
        err << "vxmkmachine: " << machine::current_machine_error() << "\n";
        return 1;
    }
    if (!is_sid(options.sid)) {
        err << "vxmkmachine: " << options.sid << " is not a SID (S-1-...)\n";
        return 1;
    }
    if (options.user.empty() || password.empty()) {
        err << "vxmkmachine: the user name and the password must not be empty\n";
        return 1;
    }
    const std::string& installation = machine->config().boot.installation;
    if (installation.empty()) {
        err << "vxmkmachine: machine.ini names no installation ([boot] Installation)\n";
        return 1;
    }
    // The conversion returns an ordinary string, so its contents are copied into one with the
    // cleansing allocator and the ordinary one is wiped at once, counted in bytes and not in
    // characters.
    const std::u16string converted =
        win32::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(password.data()), password.size()));
    Secure16 wide(converted.begin(), converted.end());
    vxlx::secure_zero(const_cast<char16_t*>(converted.data()), converted.size() * sizeof(char16_t));
    try {
        VXLX_environment env(std::u16string(installation.begin(), installation.end()), nullptr, nullptr);
        DWORD verify_modules = 1;
        env.control(3, &verify_modules, sizeof verify_modules, nullptr, nullptr);
        std::uint8_t user_key[user_key_size];
        if (!fill_random(user_key, sizeof user_key)) {
            err << "vxmkmachine: the random source failed\n";
            return 1;
        }
        // The raw key must outlive this call: it is sealed here and encoded once more for
        // SymmetricKey below, and the two have to be the same key.
        const vxlx::SecureBytes container = sealed_container(env, wide, user_key);
        const std::string domain = options.domain.empty() ? machine->config().computer_name : options.domain;
        Secure8 document;
        // Room up front spares most documents the reallocations that would copy the key text
        // about; a longer one still grows.
        document.reserve(4096);
        document += "<DA_ActivateDomain><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>KRD</Name>"
                    "<ActivationState><Command>Activate</Command></ActivationState></Domain></DomainPolicy>"
                    "<UserPolicy><User><UserID><SID>";
        // The SID, the user name and the domain come from outside and go through xml_text. The
        // Base64 fields need no escaping, as their alphabet has none of the five characters.
        document += xml_text(options.sid);
        document += "</SID><Name>";
        document += xml_text(options.user);
        document += "</Name><NTDomain>";
        document += xml_text(domain);
        document += "</NTDomain></UserID><MultiFactorRule>OR</MultiFactorRule><Tokens><Token><Name>Password</Name>"
                    "<Status>Enabled</Status><SymmetricKey>";
        document += base64(user_key, sizeof user_key);
        // Both uses of the raw key are done, so it is wiped before the rest of the document is
        // built.
        vxlx::secure_zero(user_key, sizeof user_key);
        document += "</SymmetricKey><Payload>";
        document += base64(container.data(), container.size());
        document += "</Payload></Token></Tokens></User></UserPolicy></SystemPolicy></DA_ActivateDomain>";
        std::string error;
        if (!write_new_file(options.out, document, error)) {
            err << "vxmkmachine: " << error << "\n";
            return 1;
        }
        return 0;
    } catch (const VXLX_error& e) {
        // Errors thrown by the host while it loads, derives or encrypts end here, before a file
        // was made, and fall through to the 1 below.
        err << "vxmkmachine: the installation's host failed: " << e.what() << "\n";
    }
    return 1;
}

}  // namespace mkmachine
