// The Safe Mode lock-out: its settings from the service key, the message
// value's conversion to boot-display text, and the screen that stops a Safe
// Mode boot at the first disk start.

#include "safe_mode.h"

#include <cstddef>

#include "utils.h"
#include "vaultrix.h"
#include "win32/registry.h"

vxdrv_safe_mode_settings vxdrv_safe_mode;

namespace {

constexpr char default_message[] =
    "*** Access to Safe Mode has been disabled ***\n\n"
    "Please contact your administrator if you require further assistance.\n"
    "Alternatively you can restart your computer and boot Windows normally.\n";
static_assert(sizeof default_message - 1 == 187);

constexpr ULONG default_background = 1;
constexpr ULONG default_text_color = 15;
constexpr ULONG value_header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

void set_defaults() {
    auto& s = vxdrv_safe_mode;
    RtlZeroMemory(&s, sizeof s);
    RtlCopyMemory(s.message, default_message, sizeof default_message);
    s.background_color = default_background;
    s.text_color = default_text_color;
}

bool handover_block_present() {
    for (UCHAR byte : vxdrv_globals.handover_block)
        if (byte) return true;
    return false;
}

// A missing value, or one of another type, leaves `value` as it was.
void read_dword(HANDLE key, PCWSTR name, ULONG* value) {
    if (key) vxdrv_reg_read_dword(key, name, value);
}

// UTF-16 text to single bytes, up to the first NUL, at most 1023 of them.
void take_text(const UCHAR* data, ULONG bytes) {
    UCHAR* out = vxdrv_safe_mode.message;
    ULONG length = 0;
    for (ULONG at = 0; at + 1 < bytes && length < VXDRV_SAFE_MODE_MESSAGE_SIZE - 1; at += 2) {
        const ULONG ch = data[at] | ULONG(data[at + 1]) << 8;
        if (ch == 0) break;
        out[length++] = ch <= 0xFF ? static_cast<UCHAR>(ch) : '?';
    }
    out[length] = 0;
}

// Line breaks are written as "||" in the value; a third bar stays a bar.
void split_lines() {
    UCHAR* text = vxdrv_safe_mode.message;
    for (ULONG at = 0; text[at] && text[at + 1]; ++at) {
        if (text[at] != '|' || text[at + 1] != '|') continue;
        text[at] = '\r';
        text[++at] = '\n';
    }
}

}  // namespace

void vxdrv_read_safe_mode_message(HANDLE service_key, PCWSTR value_name) {
    if (!service_key) return;
    auto* info =
        static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(vxdrv_alloc(VXDRV_SAFE_MODE_QUERY_SIZE));
    if (!info) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value_name);
    ULONG needed = 0;
    const NTSTATUS status = ZwQueryValueKey(service_key, &name, KeyValuePartialInformation, info,
                                            VXDRV_SAFE_MODE_QUERY_SIZE, &needed);
    if (status == STATUS_SUCCESS && info->Type == REG_SZ &&
        info->DataLength <= VXDRV_SAFE_MODE_QUERY_SIZE - value_header) {
        take_text(info->Data, info->DataLength);
        split_lines();
    }
    vxdrv_free(info);
}

void vxdrv_read_safe_mode_settings(HANDLE service_key) {
    set_defaults();
    auto& s = vxdrv_safe_mode;
    read_dword(service_key, u"PreventSafeMode", &s.prevent);
    vxdrv_read_safe_mode_message(service_key, u"PreventSafeModeMsg");
    read_dword(service_key, u"PreventSafeModeBkCol", &s.background_color);
    read_dword(service_key, u"PreventSafeModeFgCol", &s.text_color);
    s.handover_present = handover_block_present() ? 1 : 0;
}

void vxdrv_safe_mode_lockout() {
    auto& s = vxdrv_safe_mode;
    if (!s.prevent || !s.handover_present || !InitSafeBootMode || *InitSafeBootMode == 0) return;

    InbvEnableBootDriver(TRUE);
    InbvAcquireDisplayOwnership();
    InbvResetDisplay();
    InbvEnableDisplayString(TRUE);
    InbvSolidColorFill(0, 0, 639, 479, s.background_color);
    InbvSetTextColor(s.text_color);
    InbvDisplayString(s.message);

    // The start that brought us here is never completed, so the boot ends here.
    LARGE_INTEGER interval;
    interval.QuadPart = -100 * 10000LL;  // 100 ms
    for (;;) KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
