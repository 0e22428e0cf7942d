// Graphics owners: WM_CTLCOLOR* answered by the map's brush, fonts on
// windows, and owners that delete what they hold.

#include <gtest/gtest.h>

#include "mfc/gdi.h"

namespace {

// Exercises the graphics wrappers on real windows. Painted answers OnCtlColor with its own brush
// for static controls and records what it was handed, so the first test can send the messages by
// hand and compare. The second takes a font through creation, a window and back, then probes the
// raw handles once their owners are gone.
class Painted : public CWnd {
public:
    CBrush brush{RGB(1, 2, 3)};
    HDC seen_dc = nullptr;
    HWND seen_control = nullptr;

protected:
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type) {
        seen_dc = dc->m_hDC;
        seen_control = control ? control->m_hWnd : nullptr;
        // Passing other types on lets the test see both an answer from the map and the fallback.
        if (type != CTLCOLOR_STATIC) return CWnd::OnCtlColor(dc, control, type);
        dc->SetBkMode(TRANSPARENT);
        return brush;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Painted, CWnd)
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

TEST(Graphics, CtlColorMessagesGetTheMapsBrush) {
    Painted window;
    ASSERT_TRUE(window.SubclassWindow(CreateWindowExW(0, u"Static", u"w", WS_POPUP, 0, 0, 50, 50,
                                                      nullptr, nullptr, nullptr, nullptr)));
    const HWND label = CreateWindowExW(0, u"Static", u"label", WS_CHILD, 0, 0, 20, 10, window,
                                       nullptr, nullptr, nullptr);
    const HDC dc = GetDC(label);
    // Sends what a control would send its parent: the device context in wparam and the control's
    // window in lparam.
    const auto send = [&](UINT message) {
        return window.SendMessage(message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(label));
    };
    EXPECT_EQ(send(WM_CTLCOLORSTATIC), reinterpret_cast<LRESULT>(static_cast<HBRUSH>(window.brush)));
    EXPECT_EQ(window.seen_dc, dc);
    EXPECT_EQ(window.seen_control, label);
    // SetBkMode returns the previous mode, which shows that the handler changed this very device
    // context.
    EXPECT_EQ(SetBkMode(dc, OPAQUE), TRANSPARENT);
    EXPECT_EQ(send(WM_CTLCOLOREDIT), 0);  // the window's own procedure answers
    ReleaseDC(label, dc);
    window.DestroyWindow();
}

TEST(Graphics, FontsRoundTripThroughWindowsAndOwnersDeleteWhatTheyHold) {
    // Declared outside the block so that both handles can be probed after the CFont destructors
    // have run.
    HFONT kept = nullptr, deleted = nullptr;
    {
        CFont font, detached;
        ASSERT_TRUE(font.CreateFont(-13, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0,
                                    FIXED_PITCH, u"Courier New"));
        LOGFONTW read{};
        ASSERT_EQ(font.GetLogFont(&read), static_cast<int>(sizeof read));
        EXPECT_EQ(read.lfHeight, -13);
        EXPECT_EQ(read.lfWeight, FW_BOLD);
        EXPECT_EQ(std::u16string(read.lfFaceName), u"Courier New");

        CWnd window;
        ASSERT_TRUE(window.Attach(CreateWindowExW(0, u"Static", u"w", WS_POPUP, 0, 0, 50, 50,
                                                  nullptr, nullptr, nullptr, nullptr)));
        window.SetFont(&font);
        ASSERT_NE(window.GetFont(), nullptr);
        // Handles are compared because GetFont returns a temporary object, not the address of
        // font.
        EXPECT_EQ(window.GetFont()->m_hObject, font.m_hObject);
        // Detach leaves the CWnd without a handle before the window is destroyed.
        DestroyWindow(window.Detach());

        ASSERT_TRUE(detached.CreateFontIndirect(&read));
        EXPECT_FALSE(detached.Attach(font.m_hObject));  // holds one already
        kept = static_cast<HFONT>(detached.Detach());
        deleted = font;
    }
    // With no buffer GetObjectW returns the size needed, or 0 for a dead handle.
    EXPECT_EQ(GetObjectW(deleted, 0, nullptr), 0);
    EXPECT_NE(GetObjectW(kept, 0, nullptr), 0);
    // Detach left this font without an owner, so the test has to delete it.
    EXPECT_TRUE(DeleteObject(kept));
}

}  // namespace
