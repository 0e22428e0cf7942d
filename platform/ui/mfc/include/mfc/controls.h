#pragma once
// The control classes: one CWnd per built-in control, its messages as
// methods. An object is bound to its control by SubclassDlgItem or
// DDX_Control, after which the control's own notifications reach it first
// (ON_CONTROL_REFLECT, ON_NOTIFY_REFLECT). Indexes out of range answer what
// the control answers (LB_ERR, CB_ERR, -1, FALSE). Objects are used on the
// thread of their window.

#include <string>

#include "mfc/gdi.h"
#include "mfc/wnd.h"
#include "ui/common_controls.h"
#include "ui/controls.h"

class CEdit : public CWnd {
    DECLARE_DYNAMIC(CEdit)
public:
    // Start -1 drops the selection; an end of -1 is the text's end.
    void SetSel(int start, int end, BOOL no_scroll = FALSE);
    void GetSel(int& start, int& end) const;
    DWORD GetSel() const;  // MAKELONG(start, end)
    void ReplaceSel(LPCWSTR text, BOOL can_undo = FALSE);
    // 0: the largest limit.
    void LimitText(int max = 0);
    void SetLimitText(UINT max) { LimitText(static_cast<int>(max)); }
    UINT GetLimitText() const;
    BOOL SetReadOnly(BOOL read_only = TRUE);
    BOOL GetModify() const;
    void SetModify(BOOL modified = TRUE);
    void SetPasswordChar(WCHAR character);
    void Clear();
    void Copy();
    void Cut();
    void Paste();
};

class CButton : public CWnd {
    DECLARE_DYNAMIC(CButton)
public:
    int GetCheck() const;
    void SetCheck(int check);
    UINT GetButtonStyle() const;
    void SetButtonStyle(UINT style, BOOL redraw = TRUE);
};

// The image handles are the caller's; each setter answers the previous one.
class CStatic : public CWnd {
    DECLARE_DYNAMIC(CStatic)
public:
    HBITMAP SetBitmap(HBITMAP bitmap);
    HBITMAP GetBitmap() const;
    HICON SetIcon(HICON icon);
    HICON GetIcon() const;
    HENHMETAFILE SetEnhMetaFile(HENHMETAFILE metafile);
    HENHMETAFILE GetEnhMetaFile() const;
};

class CListBox : public CWnd {
    DECLARE_DYNAMIC(CListBox)
public:
    int AddString(LPCWSTR text);
    int InsertString(int index, LPCWSTR text);
    int DeleteString(UINT index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    // The item's text; LB_ERR (and an empty text) for a bad index.
    int GetText(int index, std::u16string& text) const;
    int GetTextLen(int index) const;
    DWORD_PTR GetItemData(int index) const;
    int SetItemData(int index, DWORD_PTR data);
    int FindString(int after, LPCWSTR text) const;
    int FindStringExact(int after, LPCWSTR text) const;
};

class CComboBox : public CWnd {
    DECLARE_DYNAMIC(CComboBox)
public:
    int AddString(LPCWSTR text);
    int InsertString(int index, LPCWSTR text);
    int DeleteString(UINT index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    // The item's text; CB_ERR (and an empty text) for a bad index.
    int GetLBText(int index, std::u16string& text) const;
    int GetLBTextLen(int index) const;
    int FindString(int after, LPCWSTR text) const;
    int FindStringExact(int after, LPCWSTR text) const;
    int SelectString(int after, LPCWSTR text);
    DWORD_PTR GetItemData(int index) const;
    int SetItemData(int index, DWORD_PTR data);
    BOOL LimitText(int max);
    DWORD GetEditSel() const;
    BOOL SetEditSel(int start, int end);
    void GetDroppedControlRect(RECT* rect) const;
    void ShowDropDown(BOOL show = TRUE);
    BOOL GetDroppedState() const;
};

// An image list it owns (destroyed with it unless detached).
class CImageList : public CObject {
    DECLARE_DYNAMIC(CImageList)
public:
    HIMAGELIST m_hImageList = nullptr;

    CImageList() = default;
    ~CImageList() override;
    operator HIMAGELIST() const { return m_hImageList; }
    HIMAGELIST GetSafeHandle() const { return m_hImageList; }

    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    BOOL Attach(HIMAGELIST list);
    HIMAGELIST Detach();
    BOOL DeleteImageList();
    int GetImageCount() const;
    int Add(CBitmap* image, CBitmap* mask);
    int Add(HICON icon);
    int Replace(int index, HICON icon);
};

class CListCtrl : public CWnd {
    DECLARE_DYNAMIC(CListCtrl)
public:
    int InsertColumn(int column, LPCWSTR heading, int format = LVCFMT_LEFT, int width = -1,
                     int sub_item = -1);
    BOOL DeleteColumn(int column);
    BOOL SetColumnWidth(int column, int width);
    int GetColumnWidth(int column) const;
    int InsertItem(const LVITEMW* item);
    int InsertItem(int index, LPCWSTR text);
    int InsertItem(int index, LPCWSTR text, int image);
    BOOL SetItem(const LVITEMW* item);
    BOOL GetItem(LVITEMW* item) const;
    BOOL SetItemText(int index, int sub_item, LPCWSTR text);
    std::u16string GetItemText(int index, int sub_item) const;
    BOOL SetItemData(int index, DWORD_PTR data);
    DWORD_PTR GetItemData(int index) const;
    BOOL SetItemState(int index, UINT state, UINT mask);
    UINT GetItemState(int index, UINT mask) const;
    // The check box (state image 2 checked, 1 not).
    BOOL SetCheck(int index, BOOL check = TRUE);
    BOOL GetCheck(int index) const;
    int GetNextItem(int start, int flags) const;
    int GetItemCount() const;
    UINT GetSelectedCount() const;
    BOOL DeleteItem(int index);
    BOOL DeleteAllItems();
    BOOL EnsureVisible(int index, BOOL partial_ok);
    DWORD SetExtendedStyle(DWORD styles);
    DWORD GetExtendedStyle() const;
    // The list keeps the handle (the object keeps owning it); answers the
    // previous list's handle.
    HIMAGELIST SetImageList(CImageList* list, int type);
    HIMAGELIST GetImageList(int type) const;
};

class CProgressCtrl : public CWnd {
    DECLARE_DYNAMIC(CProgressCtrl)
public:
    void SetRange(short low, short high);
    void SetRange32(int low, int high);
    void GetRange(int& low, int& high) const;
    int SetPos(int position);
    int GetPos() const;
    int OffsetPos(int delta);
    int SetStep(int step);
    int StepIt();
};

class CSpinButtonCtrl : public CWnd {
    DECLARE_DYNAMIC(CSpinButtonCtrl)
public:
    void SetRange(short lower, short upper);
    void SetRange32(int lower, int upper);
    void GetRange32(int& lower, int& upper) const;
    int SetPos(int position);  // 16-bit
    int GetPos() const;        // MAKELONG(position, nonzero when the buddy's text is no number)
    int SetPos32(int position);
    int GetPos32(BOOL* error = nullptr) const;
    CWnd* SetBuddy(CWnd* buddy);
    CWnd* GetBuddy() const;
};

class CTabCtrl : public CWnd {
    DECLARE_DYNAMIC(CTabCtrl)
public:
    LONG InsertItem(int index, LPCWSTR text);
    LONG InsertItem(int index, TCITEMW* item);
    BOOL GetItem(int index, TCITEMW* item) const;
    BOOL SetItem(int index, TCITEMW* item);
    BOOL DeleteItem(int index);
    BOOL DeleteAllItems();
    int GetItemCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    // FALSE: the window's rectangle to the display area; TRUE: back.
    void AdjustRect(BOOL larger, RECT* rect);
};

// No template uses a rich edit: succeeds and registers nothing.
BOOL AfxInitRichEdit2();
