#pragma once
// The caller's handle on one token type: it makes the type's token object
// through the token manager on first use, forwards the token interface to
// it, and keeps copies of the token's names (replaced by the localised
// Token_%08x.xml where one exists) and of its default password.
//
// One proxy serves one thread and takes no lock of its own. Failures are
// thrown as 32-bit codes (VXLX_error); the module's errors pass through.

#include "vxlx/token.h"
#include "win32/types.h"

class VXLX_token_manager;
class VXTOK_user;
class VXLX_auth_data;
class VXLX_event_sink;

inline constexpr std::size_t VXLX_TOKEN_NAME_CHARS = 128;
inline constexpr std::size_t VXLX_TOKEN_PASSWORD_CHARS = 256;
// The buffers narrow passwords widen into: 257 wide characters.
inline constexpr DWORD VXLX_TOKEN_WIDE_PASSWORD_BYTES = 514;

class VXLX_token_proxy {
public:
    // Nothing is loaded yet. `manager` is borrowed and must outlive the proxy.
    VXLX_token_proxy(VXLX_token_manager& manager, DWORD token_type);
    // Releases the token and wipes the kept password.
    virtual ~VXLX_token_proxy();
    VXLX_token_proxy(const VXLX_token_proxy&) = delete;
    VXLX_token_proxy& operator=(const VXLX_token_proxy&) = delete;

    // The virtual operations keep the proxy's slot order (0 to 28). The
    // forwarding ones load the token first (load_token_information).
    virtual DWORD get_type();                                               // 0
    // Another type releases the token and, when not 0, loads the new one.
    virtual void set_token_type(DWORD token_type);                          // 1
    virtual VXLX_token_manager* get_manager();                              // 2
    virtual DWORD get_capabilities();                                       // 3
    virtual DWORD get_version();                                            // 4
    // The kept texts stay valid until the token is released. The plain
    // forms load the token first; the const forms answer what is kept.
    virtual const WCHAR* get_prompt_name();                                 // 5
    virtual const WCHAR* get_prompt_name() const;                           // 6
    virtual const WCHAR* get_list_name();                                   // 7
    virtual const WCHAR* get_list_name() const;                             // 8
    virtual void* get_icon(void* reserved);                                 // 9
    virtual INT get_max_password_length();                                  // 10
    virtual DWORD get_password_history_size();                              // 11
    virtual DWORD get_limits();                                             // 12
    virtual const WCHAR* get_default_password();                            // 13
    virtual const WCHAR* get_default_password() const;                      // 14
    virtual INT find_token(DWORD flags);                                    // 15
    virtual INT get_availability();                                         // 16
    virtual void enrol(VXTOK_user* user, const WCHAR* password, DWORD flags);  // 17
    virtual void reserved_slot_13(DWORD value);                             // 18
    virtual DWORD logon(VXTOK_user* user, DWORD flags);                     // 19
    // Widens both passwords with the host's to_wide and calls slot 21; the
    // widened copies are wiped on every path.
    virtual void logon_with_password_a(VXTOK_user* user, DWORD user_id, const char* password,
                                       const char* new_password, DWORD flags,
                                       DWORD* delay);                       // 20
    // 0xE0010003 when the token lacks capability bit 0x80.
    virtual void logon_with_password(VXTOK_user* user, DWORD user_id, const WCHAR* password,
                                     const WCHAR* new_password, DWORD flags,
                                     DWORD* delay);                         // 21
    virtual void reinitialise(VXTOK_user* user, VXLX_auth_data* key, const WCHAR* password,
                              DWORD flags);                                 // 22
    virtual void reserved_slot_17(DWORD a, DWORD b, DWORD c);               // 23
    virtual DWORD get_event_mask();                                         // 24
    virtual void set_event_sink(DWORD mask, VXLX_event_sink* sink);         // 25
    virtual INT control(DWORD code, void* in, DWORD in_size, void* out,
                        DWORD* out_size);                                   // 26
    // Makes the token through the manager on first use (its errors pass
    // on), keeps its texts and applies Token_%08x.xml of the token language
    // folder; a missing or unusable file keeps the module's texts.
    virtual void load_token_information();                                  // 27
    // Deletes the token through the manager and clears the kept texts.
    virtual void release_token();                                           // 28

private:
    VXTOK_token& token();
    void apply_token_information_file();
    void clear_texts() noexcept;

    VXLX_token_manager& manager_;
    VXTOK_token* token_ = nullptr;
    DWORD type_;
    WCHAR prompt_name_[VXLX_TOKEN_NAME_CHARS] = {};
    WCHAR list_name_[VXLX_TOKEN_NAME_CHARS] = {};
    WCHAR default_password_[VXLX_TOKEN_PASSWORD_CHARS] = {};
};
