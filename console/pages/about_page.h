#pragma once
// CVxLxKrdTab1 (3201, "About Drive Encryption"): the product texts and
// pictures, the activation state, the plug-in's version and the machine id,
// in the host's fonts and background colour. It follows the crypt status
// monitor and reads the state again when a conversion it saw has ended.
//
// Made by the console's page procedure at WM_INITDIALOG and ended at
// WM_NCDESTROY; listed in the monitor from OnInitDialog to WM_DESTROY. Used
// on the page's user-interface thread. Client manager errors never leave
// the page: the texts fall back to "Unknown" and an empty machine id.

#include <string>

#include "crypt_status_monitor.h"  // VXLX_STATUS_MESSAGE_NAME
#include "metafile.h"
#include "mfc/gdi.h"
#include "page_factory.h"
#include "status_page.h"

inline constexpr UINT VXLX_IDC_LEFT_PICTURE = 7001;
inline constexpr UINT VXLX_IDC_METAFILE_PICTURE = 7006;
inline constexpr UINT VXLX_IDC_ABOUT_TITLE = 7007;
inline constexpr UINT VXLX_IDC_ABOUT_PARAGRAPH_2 = 7008;
inline constexpr UINT VXLX_IDC_ABOUT_PARAGRAPH_1 = 7009;
inline constexpr UINT VXLX_IDC_STATUS_LABEL = 7010;
inline constexpr UINT VXLX_IDC_MACHINE_ID_LABEL = 7011;
inline constexpr UINT VXLX_IDC_VERSION_LABEL = 7012;
inline constexpr UINT VXLX_IDC_BANNER_PICTURE = 7015;
inline constexpr UINT VXLX_IDC_STATUS_TEXT = 3203;
inline constexpr UINT VXLX_IDC_VERSION_TEXT = 3272;
inline constexpr UINT VXLX_IDC_MACHINE_ID_TEXT = 3274;

class CVxLxKrdTab1 : public VXLX_status_page {
public:
    explicit CVxLxKrdTab1(const VXLX_page_context& context);
    ~CVxLxKrdTab1() override;

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnSetActive() override;
    void on_status_message() override;

private:
    // State and machine id afresh; a failing query keeps what was set.
    void refresh();
    void make_fonts();

    std::u16string status_;
    std::u16string version_;
    std::u16string machine_id_;
    CFont heading_font_;
    CFont body_font_;
    VXLX_metafile metafile_;
    std::uint8_t last_letter_ = 0xFF;
};

// The left picture's new size when it reaches `overlap` pixels into the
// bottom block: its height less one and a half times the overlap, its width
// scaled alike; never under one pixel either way. An overlap of 0 or less
// keeps the size.
SIZE VXLX_shrunk_picture(SIZE size, LONG overlap);

// The About page's layout: the left picture shrunk when it reaches into the
// bottom block (the labels 7010-7012 and the picture 7006), then the banner,
// the title and the two paragraphs moved to 8 pixels right of it, each at
// its own height. Controls the window lacks are passed over.
void VXLX_lay_out_about_page(HWND page);
