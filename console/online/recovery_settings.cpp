// The request worker's settings from the registry, each checked on its own
// so that one bad value costs only that value.

#include "online/recovery_settings.h"

#include "manager/client_manager.h"
#include "registry_values.h"

VXLX_recovery_settings VXLX_read_recovery_settings() {
    VXLX_recovery_settings settings;
    const VXLX_machine_key key(VXLX_PRODUCT_KEY);
    if (!key.get()) return settings;
    if (auto server = VXLX_registry_text(key.get(), u"RecoveryXmlServer", settings.max_text))
        settings.server = std::move(*server);
    if (auto path = VXLX_registry_text(key.get(), u"RecoveryXmlUrl", settings.max_text))
        settings.path = std::move(*path);
    if (auto tls = VXLX_registry_dword(key.get(), u"SSLEnabled")) settings.tls = *tls != 0;
    return settings;
}
