// The About page: texts, fonts, layout, and the state read again when a
// conversion ends.

#include "about_page.h"

#include <algorithm>
#include <limits>
#include <initializer_list>

#include "console_dialog.h"
#include "console_strings.h"
#include "crypt_status_monitor.h"
#include "file_version.h"
#include "mfc/data_exchange.h"
#include "mfc/module_state.h"
#include "ob_rendering.h"
#include "page_fonts.h"
#include "ui/controls.h"
#include "ui/notify.h"
#include "ui/property_sheets.h"
#include "util/trace_scope.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/format.h"

namespace {

constexpr UINT IDS_VERSION = 4064;
constexpr UINT IDM_ABOUT_PICTURE = 5008;
constexpr WCHAR help_topic[] = u"IDD_TAB1";
// Leaves out the terminator; the buffer and the size given to get_machine_id are one larger, 65.
constexpr DWORD machine_id_chars = 64;
constexpr LONG column_gap = 8;

// A light font of the host's text face at `points`.
void make_light_font(CFont& font, const std::u16string& face, DWORD points) {
    LOGFONTW description{};
    VXLX_set_font_face_and_size(description, face, points);
    description.lfWeight = FW_LIGHT;
    description.lfCharSet = DEFAULT_CHARSET;
    description.lfClipPrecision = CLIP_STROKE_PRECIS;
    description.lfQuality = PROOF_QUALITY;
    // The font object must be empty before it takes a new handle. Deleting first also lets
    // make_light_font run again on the same font without leaking the old one.
    font.DeleteObject();
    font.CreateFontIndirect(&description);
}

RECT screen_rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

}  // namespace

CVxLxKrdTab1::CVxLxKrdTab1(const VXLX_page_context& context)
    : VXLX_status_page(VXLX_PAGE_ABOUT, context, help_topic) {}

CVxLxKrdTab1::~CVxLxKrdTab1() = default;

// The three texts live in members, so a change to one shows on the page only after
// UpdateData(FALSE) has run this exchange.
void CVxLxKrdTab1::DoDataExchange(CDataExchange* exchange) {
    VXLX_console_page::DoDataExchange(exchange);
    DDX_Text(exchange, VXLX_IDC_STATUS_TEXT, status_);
    DDX_Text(exchange, VXLX_IDC_VERSION_TEXT, version_);
    DDX_Text(exchange, VXLX_IDC_MACHINE_ID_TEXT, machine_id_);
}

BOOL CVxLxKrdTab1::OnInitDialog() {
    VXLX_trace_scope scope("CVxLxKrdTab1::OnInitDialog");
    VXLX_console_page::OnInitDialog();
    // Set before the page follows the status, because on_status_message compares each message with
    // it.
    last_letter_ = VXLX_NO_CONVERSION;
    refresh();
    follow_crypt_status();
    make_background_brush();
    // The version and the picture are the plug-in's own, never a language
    // file's.
    const HINSTANCE own = AfxGetInstanceHandle();
    version_ = win32::format_wide(VXLX_console_string(IDS_VERSION).c_str(),
                                  get_file_version_string(own).c_str());
    // The control is handed the handle while metafile_ keeps it, so the member has to last as long
    // as the picture is shown.
    if (metafile_.load(own, IDM_ABOUT_PICTURE))
        SendDlgItemMessageW(m_hWnd, VXLX_IDC_METAFILE_PICTURE, STM_SETIMAGE, IMAGE_ENHMETAFILE,
                            reinterpret_cast<LPARAM>(metafile_.get()));
    make_fonts();
    VXLX_lay_out_about_page(m_hWnd);
    // refresh() ran its own exchange before version_ was filled, so the version needs this second
    // one to appear.
    UpdateData(FALSE);
    return TRUE;
}

void CVxLxKrdTab1::make_fonts() {
    const VXLX_ob_rendering rendering = VXLX_current_rendering();
    // The heading is at least twice the size of the body: with a body of 9 points, a header size
    // of 14 gives 18, and one of 24 stays 24.
    make_light_font(heading_font_, rendering.text_font,
                    std::max(rendering.header_font_size, 2 * rendering.text_font_size));
    make_light_font(body_font_, rendering.text_font, rendering.text_font_size);
    // WM_SETFONT does not copy the font, so both font members must outlive their use by the
    // controls.
    SendDlgItemMessageW(m_hWnd, VXLX_IDC_ABOUT_TITLE, WM_SETFONT,
                        reinterpret_cast<WPARAM>(static_cast<HFONT>(heading_font_)), TRUE);
    for (UINT id : {VXLX_IDC_ABOUT_PARAGRAPH_2, VXLX_IDC_ABOUT_PARAGRAPH_1, VXLX_IDC_STATUS_LABEL,
                    VXLX_IDC_MACHINE_ID_LABEL, VXLX_IDC_VERSION_TEXT, VXLX_IDC_MACHINE_ID_TEXT,
                    VXLX_IDC_STATUS_TEXT, VXLX_IDC_VERSION_LABEL})
        SendDlgItemMessageW(m_hWnd, static_cast<int>(id), WM_SETFONT,
                            reinterpret_cast<WPARAM>(static_cast<HFONT>(body_font_)), TRUE);
}

void CVxLxKrdTab1::refresh() {
    // The fallback values come first and are replaced one by one. If reading the machine ID
    // throws, both stay; if only the activation state throws, the ID already read is still shown
    // beside the unknown state.
    status_ = VXLX_console_string(VXLX_IDS_STATE_UNKNOWN);
    machine_id_.clear();
    try {
        if (!context_.client_manager) VXLX_throw(ERROR_INVALID_FUNCTION);
        WCHAR machine_id[machine_id_chars + 1] = {};
        context_.client_manager->get_machine_id(machine_id, machine_id_chars + 1);
        machine_id_.assign(machine_id, std::char_traits<char16_t>::length(machine_id));
        status_ = VXLX_console_string(
            VXLX_activation_state_text(context_.client_manager->get_activation_state()));
    } catch (...) {
        VXLX_swallow_current();
    }
    UpdateData(FALSE);
}

void CVxLxKrdTab1::on_status_message() {
    VXLX_crypt_status block{};
    if (context_.monitor) context_.monitor->read_crypt_status(block);
    // Acts on the change from a drive letter to none, so a run of messages for one conversion
    // leads to a single refresh at its end. The letter is stored only after the comparison, or the
    // change would never be seen.
    if (last_letter_ != VXLX_NO_CONVERSION && block.progress_letter == VXLX_NO_CONVERSION)
        refresh();
    last_letter_ = block.progress_letter;
}

BOOL CVxLxKrdTab1::OnSetActive() {
    // Reads the state again at each visit, so a change made while another page was active shows
    // up.
    refresh();
    return TRUE;
}

// Takes one and a half times the overlap off the height and scales the width to match. A picture
// of 200 by 300 with an overlap of 40 gets the height 300 - 40 - 20 = 240, the ratio 1.25 and the
// width 160.
SIZE VXLX_shrunk_picture(SIZE size, LONG overlap) {
    if (overlap <= 0 || size.cy <= 0) return size;
    // 64-bit: a picture and overlap near the coordinate limits must not wrap.
    const long long height = static_cast<long long>(size.cy) - overlap - overlap / 2;
    // At least 1, which keeps the division below valid. An overlap of 300 on that same picture
    // would give -150; the result is then 1 by 1.
    const LONG new_height = static_cast<LONG>(std::max<long long>(1, height));
    const double ratio = static_cast<double>(size.cy) / new_height;
    const LONG new_width = static_cast<LONG>(std::max(1.0, size.cx / ratio));
    return {new_width, new_height};
}

void VXLX_lay_out_about_page(HWND page) {
    // Marks that none of the four controls exists, in which case the picture keeps its size.
    constexpr LONG none = std::numeric_limits<LONG>::max();
    LONG block_top = none;
    for (UINT id : {VXLX_IDC_VERSION_LABEL, VXLX_IDC_METAFILE_PICTURE, VXLX_IDC_MACHINE_ID_LABEL,
                    VXLX_IDC_STATUS_LABEL})
        if (HWND control = GetDlgItem(page, static_cast<int>(id)))
            block_top = std::min(block_top, screen_rect(control).top);
    const HWND picture = GetDlgItem(page, VXLX_IDC_LEFT_PICTURE);
    if (!picture) return;
    RECT rect = screen_rect(picture);
    // Both edges are in screen coordinates, so they can be compared directly: a bottom at 500 and
    // a block top at 460 overlap by 40.
    if (block_top != none && rect.bottom > block_top) {
        const SIZE size = VXLX_shrunk_picture({rect.right - rect.left, rect.bottom - rect.top},
                                              rect.bottom - block_top);
        SetWindowPos(picture, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
        // Measured again because the texts are placed by the right edge, which moved in when the
        // picture shrank; its top left corner stayed put.
        rect = screen_rect(picture);
    }
    POINT right_edge{rect.right, rect.top};
    ScreenToClient(page, &right_edge);
    for (UINT id : {VXLX_IDC_BANNER_PICTURE, VXLX_IDC_ABOUT_TITLE, VXLX_IDC_ABOUT_PARAGRAPH_1,
                    VXLX_IDC_ABOUT_PARAGRAPH_2}) {
        const HWND control = GetDlgItem(page, static_cast<int>(id));
        if (!control) continue;
        const RECT own = screen_rect(control);
        POINT top_left{own.left, own.top};
        // SetWindowPos places a child in its parent's client coordinates, so the screen position
        // is converted first. Only x changes: with the picture's right edge at 160, the control
        // starts at 168 and keeps its height on the page.
        ScreenToClient(page, &top_left);
        SetWindowPos(control, nullptr, right_edge.x + column_gap, top_left.y, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER);
    }
}
