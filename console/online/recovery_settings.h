#pragma once
// Where the request worker sends the online recovery service's documents:
// the values RecoveryXmlServer, RecoveryXmlUrl and SSLEnabled under
// HKLM\<VXLX_PRODUCT_KEY>, read afresh for every request. A missing key or
// value, or one of the wrong type, empty, too long or without its
// terminator, gives the default.

#include <string>

struct VXLX_recovery_settings {
    // Never resolves: an installation without the setting reaches no one.
    static constexpr char16_t default_server[] = u"recovery-service.invalid";
    static constexpr char16_t default_path[] = u"/server/XMLServer.php";
    // Longest host name or path taken, terminator excluded.
    static constexpr std::size_t max_text = 259;

    std::u16string server = default_server;
    std::u16string path = default_path;
    bool tls = true;
};

VXLX_recovery_settings VXLX_read_recovery_settings();
