// The control classes over their controls' messages.

#include "mfc/controls.h"

#include <utility>

namespace {

// Turns typed member calls into the messages of the standard and common controls and casts each
// answer back to the type the caller expects. Apart from CImageList, the classes keep no copy of a
// control's state here: a call is a synchronous SendMessage to the object's own window, so the
// object has to be bound to a window first. Signed indices go through w(), which widens by sign so
// that -1 stays all ones in 64 bits. CImageList instead owns a handle and works through the
// ImageList functions.
WPARAM w(int value) { return static_cast<WPARAM>(static_cast<INT_PTR>(value)); }
// The control uses the address while the message runs, so the pointed-to object has to live until
// SendMessage returns. Constness is lost here, and the message decides whether the memory is
// written.
LPARAM l(const void* pointer) { return reinterpret_cast<LPARAM>(pointer); }
// Keeps the low 32 bits, so a negative answer such as LB_ERR (-1) is still negative for the
// caller.
int as_int(LRESULT result) { return static_cast<int>(result); }

// An item's text of a list box or combo box: its length first, then the text.
int item_text(const CWnd& control, UINT length_message, UINT text_message, int index,
              std::u16string& text) {
    // Cleared before the first message, so a failed lookup leaves an empty string and not the
    // caller's earlier text.
    text.clear();
    const int length = as_int(control.SendMessage(length_message, w(index)));
    // LB_ERR and CB_ERR are both -1, so one test serves list boxes and combo boxes, and the caller
    // gets the error unchanged.
    if (length < 0) return length;
    // The text messages write a terminating null as well: "beta" answers 4, gets a buffer of 5
    // units and is trimmed back to 4 afterwards.
    text.resize(static_cast<std::size_t>(length) + 1);
    control.SendMessage(text_message, w(index), l(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return length;
}

}  // namespace

// Each class is recorded with its base for run-time type tests. CImageList hangs from CObject and
// not CWnd because an image list is no window.
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CListBox, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)
IMPLEMENT_DYNAMIC(CImageList, CObject)
IMPLEMENT_DYNAMIC(CListCtrl, CWnd)
IMPLEMENT_DYNAMIC(CProgressCtrl, CWnd)
IMPLEMENT_DYNAMIC(CSpinButtonCtrl, CWnd)
IMPLEMENT_DYNAMIC(CTabCtrl, CWnd)

// ---- CEdit ------------------------------------------------------------------

void CEdit::SetSel(int start, int end, BOOL no_scroll) {
    // The range 0 to -1 selects the whole text. EM_SETSEL does not bring the caret into view, so
    // the scroll is a second message that callers can suppress.
    SendMessage(EM_SETSEL, w(start), end);
    if (!no_scroll) SendMessage(EM_SCROLLCARET);
}

// Receives the positions through two DWORDs, so they are not limited to 16 bits as in the packed
// overload below.
void CEdit::GetSel(int& start, int& end) const {
    DWORD first = 0, last = 0;
    SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&first), l(&last));
    start = static_cast<int>(first);
    end = static_cast<int>(last);
}

// Packs the start into the low word and the end into the high word: a selection from 2 to 5 gives
// 0x00050002. Use the other overload for texts longer than 65535 characters.
DWORD CEdit::GetSel() const { return static_cast<DWORD>(SendMessage(EM_GETSEL)); }
// With an empty selection this inserts at the caret, since there is nothing to replace.
void CEdit::ReplaceSel(LPCWSTR text, BOOL can_undo) { SendMessage(EM_REPLACESEL, can_undo, l(text)); }
void CEdit::LimitText(int max) { SendMessage(EM_LIMITTEXT, w(max)); }
UINT CEdit::GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT)); }
BOOL CEdit::SetReadOnly(BOOL read_only) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, read_only)); }
BOOL CEdit::GetModify() const { return static_cast<BOOL>(SendMessage(EM_GETMODIFY)); }
void CEdit::SetModify(BOOL modified) { SendMessage(EM_SETMODIFY, modified); }
// A zero character turns masking off and shows the text again.
void CEdit::SetPasswordChar(WCHAR character) { SendMessage(EM_SETPASSWORDCHAR, character); }
void CEdit::Clear() { SendMessage(WM_CLEAR); }
void CEdit::Copy() { SendMessage(WM_COPY); }
void CEdit::Cut() { SendMessage(WM_CUT); }
void CEdit::Paste() { SendMessage(WM_PASTE); }

// ---- CButton and CStatic ----------------------------------------------------

int CButton::GetCheck() const { return as_int(SendMessage(BM_GETCHECK)); }
void CButton::SetCheck(int check) { SendMessage(BM_SETCHECK, w(check)); }
UINT CButton::GetButtonStyle() const {
    // The low 16 bits of a window style belong to the control class (the BS_ values), the high
    // ones to the WS_ styles, which the mask removes.
    return static_cast<UINT>(GetWindowLongPtrW(m_hWnd, GWL_STYLE)) & 0xFFFF;
}
void CButton::SetButtonStyle(UINT style, BOOL redraw) { SendMessage(BM_SETSTYLE, style, redraw); }

HBITMAP CStatic::SetBitmap(HBITMAP bitmap) {
    // The image kind in wparam and the cast of the result have to agree. The answer is the bitmap
    // shown before; nothing is deleted here, so both handles remain the caller's concern.
    return reinterpret_cast<HBITMAP>(SendMessage(STM_SETIMAGE, IMAGE_BITMAP, l(bitmap)));
}
HBITMAP CStatic::GetBitmap() const {
    return reinterpret_cast<HBITMAP>(SendMessage(STM_GETIMAGE, IMAGE_BITMAP));
}
HICON CStatic::SetIcon(HICON icon) {
    return reinterpret_cast<HICON>(SendMessage(STM_SETIMAGE, IMAGE_ICON, l(icon)));
}
HICON CStatic::GetIcon() const { return reinterpret_cast<HICON>(SendMessage(STM_GETIMAGE, IMAGE_ICON)); }
HENHMETAFILE CStatic::SetEnhMetaFile(HENHMETAFILE metafile) {
    return reinterpret_cast<HENHMETAFILE>(SendMessage(STM_SETIMAGE, IMAGE_ENHMETAFILE, l(metafile)));
}
HENHMETAFILE CStatic::GetEnhMetaFile() const {
    return reinterpret_cast<HENHMETAFILE>(SendMessage(STM_GETIMAGE, IMAGE_ENHMETAFILE));
}

// ---- CListBox and CComboBox -------------------------------------------------

int CListBox::AddString(LPCWSTR text) { return as_int(SendMessage(LB_ADDSTRING, 0, l(text))); }
int CListBox::InsertString(int index, LPCWSTR text) {
    // An index of -1 appends. Unlike AddString, this message ignores a sort style, so mixing the
    // two can leave a sorted list out of order.
    return as_int(SendMessage(LB_INSERTSTRING, w(index), l(text)));
}
// The answer is the number of items left, not the deleted index; later items move down by one, so
// a loop that deletes should run from the end.
int CListBox::DeleteString(UINT index) { return as_int(SendMessage(LB_DELETESTRING, index)); }
void CListBox::ResetContent() { SendMessage(LB_RESETCONTENT); }
int CListBox::GetCount() const { return as_int(SendMessage(LB_GETCOUNT)); }
int CListBox::GetCurSel() const { return as_int(SendMessage(LB_GETCURSEL)); }
// An index of -1 clears the selection, and the control then answers LB_ERR although nothing
// failed.
int CListBox::SetCurSel(int index) { return as_int(SendMessage(LB_SETCURSEL, w(index))); }
int CListBox::GetText(int index, std::u16string& text) const {
    return item_text(*this, LB_GETTEXTLEN, LB_GETTEXT, index, text);
}
int CListBox::GetTextLen(int index) const { return as_int(SendMessage(LB_GETTEXTLEN, w(index))); }
DWORD_PTR CListBox::GetItemData(int index) const {
    // A failed read answers LB_ERR, which cannot be told from an item whose data is all ones.
    return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, w(index)));
}
int CListBox::SetItemData(int index, DWORD_PTR data) {
    return as_int(SendMessage(LB_SETITEMDATA, w(index), static_cast<LPARAM>(data)));
}
int CListBox::FindString(int after, LPCWSTR text) const {
    // Matches a prefix without regard to case, starting behind the given item and wrapping round
    // to it; -1 searches from the top.
    return as_int(SendMessage(LB_FINDSTRING, w(after), l(text)));
}
int CListBox::FindStringExact(int after, LPCWSTR text) const {
    return as_int(SendMessage(LB_FINDSTRINGEXACT, w(after), l(text)));
}

// Under CBS_SORT the answer is the place the text was sorted to, so use it, and not the former
// count, to address the new item.
int CComboBox::AddString(LPCWSTR text) { return as_int(SendMessage(CB_ADDSTRING, 0, l(text))); }
int CComboBox::InsertString(int index, LPCWSTR text) {
    return as_int(SendMessage(CB_INSERTSTRING, w(index), l(text)));
}
int CComboBox::DeleteString(UINT index) { return as_int(SendMessage(CB_DELETESTRING, index)); }
void CComboBox::ResetContent() { SendMessage(CB_RESETCONTENT); }
int CComboBox::GetCount() const { return as_int(SendMessage(CB_GETCOUNT)); }
int CComboBox::GetCurSel() const { return as_int(SendMessage(CB_GETCURSEL)); }
int CComboBox::SetCurSel(int index) { return as_int(SendMessage(CB_SETCURSEL, w(index))); }
int CComboBox::GetLBText(int index, std::u16string& text) const {
    return item_text(*this, CB_GETLBTEXTLEN, CB_GETLBTEXT, index, text);
}
int CComboBox::GetLBTextLen(int index) const { return as_int(SendMessage(CB_GETLBTEXTLEN, w(index))); }
int CComboBox::FindString(int after, LPCWSTR text) const {
    return as_int(SendMessage(CB_FINDSTRING, w(after), l(text)));
}
int CComboBox::FindStringExact(int after, LPCWSTR text) const {
    return as_int(SendMessage(CB_FINDSTRINGEXACT, w(after), l(text)));
}
int CComboBox::SelectString(int after, LPCWSTR text) {
    // Searches like FindString but also selects the hit; without a match the selection stays as it
    // was.
    return as_int(SendMessage(CB_SELECTSTRING, w(after), l(text)));
}
DWORD_PTR CComboBox::GetItemData(int index) const {
    return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, w(index)));
}
int CComboBox::SetItemData(int index, DWORD_PTR data) {
    return as_int(SendMessage(CB_SETITEMDATA, w(index), static_cast<LPARAM>(data)));
}
BOOL CComboBox::LimitText(int max) { return static_cast<BOOL>(SendMessage(CB_LIMITTEXT, w(max))); }
DWORD CComboBox::GetEditSel() const { return static_cast<DWORD>(SendMessage(CB_GETEDITSEL)); }
BOOL CComboBox::SetEditSel(int start, int end) {
    // Both positions travel in one LPARAM, start in the low word. An end of -1 becomes 0xFFFF, so
    // (0, -1) sends 0xFFFF0000, which selects the whole text.
    return static_cast<BOOL>(SendMessage(CB_SETEDITSEL, 0,
                                         MAKELPARAM(static_cast<WORD>(start), static_cast<WORD>(end))));
}
void CComboBox::GetDroppedControlRect(RECT* rect) const {
    // The rectangle is in screen coordinates and has to be converted before it is used inside the
    // parent.
    SendMessage(CB_GETDROPPEDCONTROLRECT, 0, l(rect));
}
void CComboBox::ShowDropDown(BOOL show) { SendMessage(CB_SHOWDROPDOWN, show); }
BOOL CComboBox::GetDroppedState() const { return static_cast<BOOL>(SendMessage(CB_GETDROPPEDSTATE)); }

// ---- CImageList -------------------------------------------------------------

CImageList::~CImageList() { DeleteImageList(); }

BOOL CImageList::Create(int cx, int cy, UINT flags, int initial, int grow) {
    // Refuses while a list is held, because overwriting the handle would leak it; call
    // DeleteImageList or Detach first.
    if (m_hImageList) return FALSE;
    m_hImageList = ImageList_Create(cx, cy, flags, initial, grow);
    return m_hImageList ? TRUE : FALSE;
}

BOOL CImageList::Attach(HIMAGELIST list) {
    if (m_hImageList || !list) return FALSE;
    // From here on the object owns the list, and its destructor destroys it unless Detach takes it
    // back.
    m_hImageList = list;
    return TRUE;
}

// Hands ownership to the caller and leaves the object empty, so the destructor finds nothing to
// destroy.
HIMAGELIST CImageList::Detach() { return std::exchange(m_hImageList, nullptr); }

BOOL CImageList::DeleteImageList() {
    if (!m_hImageList) return FALSE;
    // The member is emptied before the destroy call, so even a failed destroy is not repeated by
    // the destructor.
    return ImageList_Destroy(std::exchange(m_hImageList, nullptr));
}

int CImageList::GetImageCount() const { return ImageList_GetImageCount(m_hImageList); }
int CImageList::Add(CBitmap* image, CBitmap* mask) {
    // A missing bitmap is passed as a null handle, which for the mask means that the images have
    // none. The answer is the index of the first image added, or -1.
    return ImageList_Add(m_hImageList, image ? static_cast<HBITMAP>(*image) : nullptr,
                         mask ? static_cast<HBITMAP>(*mask) : nullptr);
}
// The list takes a copy of the picture, so the caller still owns the icon.
int CImageList::Add(HICON icon) { return ImageList_AddIcon(m_hImageList, icon); }
int CImageList::Replace(int index, HICON icon) { return ImageList_ReplaceIcon(m_hImageList, index, icon); }

// ---- CListCtrl --------------------------------------------------------------

int CListCtrl::InsertColumn(int column, LPCWSTR heading, int format, int width, int sub_item) {
    LVCOLUMNW info{};
    info.mask = LVCF_TEXT | LVCF_FMT;
    // The structure also serves reading, hence its non-const pointer; inserting does not write
    // through it.
    info.pszText = const_cast<LPWSTR>(heading);
    info.fmt = format;
    // -1 stands for "not given". Leaving the mask bit off lets the control use its own default,
    // where a set bit would make it take -1 as the width.
    if (width != -1) {
        info.mask |= LVCF_WIDTH;
        info.cx = width;
    }
    if (sub_item != -1) {
        info.mask |= LVCF_SUBITEM;
        info.iSubItem = sub_item;
    }
    return as_int(SendMessage(LVM_INSERTCOLUMNW, w(column), l(&info)));
}

BOOL CListCtrl::DeleteColumn(int column) { return static_cast<BOOL>(SendMessage(LVM_DELETECOLUMN, w(column))); }
BOOL CListCtrl::SetColumnWidth(int column, int width) {
    // The width is widened by sign, so the negative LVSCW_ autosize values arrive intact.
    return static_cast<BOOL>(SendMessage(LVM_SETCOLUMNWIDTH, w(column), width));
}
int CListCtrl::GetColumnWidth(int column) const { return as_int(SendMessage(LVM_GETCOLUMNWIDTH, w(column))); }
int CListCtrl::InsertItem(const LVITEMW* item) { return as_int(SendMessage(LVM_INSERTITEMW, 0, l(item))); }

int CListCtrl::InsertItem(int index, LPCWSTR text) {
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = const_cast<LPWSTR>(text);
    // The answer is the place the item really got, which in a sorted list can differ from the
    // index asked for.
    return InsertItem(&item);
}

int CListCtrl::InsertItem(int index, LPCWSTR text, int image) {
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = index;
    item.pszText = const_cast<LPWSTR>(text);
    item.iImage = image;
    return InsertItem(&item);
}

BOOL CListCtrl::SetItem(const LVITEMW* item) { return static_cast<BOOL>(SendMessage(LVM_SETITEMW, 0, l(item))); }
BOOL CListCtrl::GetItem(LVITEMW* item) const { return static_cast<BOOL>(SendMessage(LVM_GETITEMW, 0, l(item))); }

BOOL CListCtrl::SetItemText(int index, int sub_item, LPCWSTR text) {
    LVITEMW item{};
    item.iSubItem = sub_item;
    item.pszText = const_cast<LPWSTR>(text);
    // This message takes the row from wparam and needs no mask, so iItem stays unset. Sub-item 0
    // is the item's own label.
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTW, w(index), l(&item)));
}

std::u16string CListCtrl::GetItemText(int index, int sub_item) const {
    // The control answers the characters it copied: grow until one is left over.
    for (std::size_t size = 64;; size *= 2) {
        std::u16string text(size, u'\0');
        LVITEMW item{};
        item.iSubItem = sub_item;
        item.pszText = text.data();
        item.cchTextMax = static_cast<int>(size);
        const auto copied = static_cast<std::size_t>(SendMessage(LVM_GETITEMTEXTW, w(index), l(&item)));
        // A full buffer may mean a cut text, so one unit beyond the null must be unused. With 64
        // units, 62 characters are accepted; 63 could be a cut and bring a second round with 128.
        // A row that does not exist copies 0 characters and gives an empty string.
        if (copied + 1 < size) {
            text.resize(copied);
            return text;
        }
    }
}

BOOL CListCtrl::SetItemData(int index, DWORD_PTR data) {
    LVITEMW item{};
    // The mask names only the data, so the item's text, image and state stay untouched.
    item.mask = LVIF_PARAM;
    item.iItem = index;
    item.lParam = static_cast<LPARAM>(data);
    return SetItem(&item);
}

DWORD_PTR CListCtrl::GetItemData(int index) const {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    // Zero means either that the item could not be read or that zero was stored.
    return GetItem(&item) ? static_cast<DWORD_PTR>(item.lParam) : 0;
}

BOOL CListCtrl::SetItemState(int index, UINT state, UINT mask) {
    LVITEMW item{};
    item.state = state;
    // Bits outside the mask keep their value in the control. An index of -1 applies the change to
    // all items.
    item.stateMask = mask;
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, w(index), l(&item)));
}

UINT CListCtrl::GetItemState(int index, UINT mask) const {
    return static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, w(index), mask));
}

BOOL CListCtrl::SetCheck(int index, BOOL check) {
    // The check box is a state image, numbered from 1, whose number sits in bits 12 to 15: clear
    // is image 1 (0x1000) and checked is image 2 (0x2000). The mask keeps selection and focus as
    // they are.
    return SetItemState(index, INDEXTOSTATEIMAGEMASK(check ? 2 : 1), LVIS_STATEIMAGEMASK);
}

BOOL CListCtrl::GetCheck(int index) const {
    // Undoes the shift made in SetCheck: 0x2000 >> 12 is 2. An item without a state image gives 0
    // and counts as unchecked.
    return (GetItemState(index, LVIS_STATEIMAGEMASK) >> 12) == 2 ? TRUE : FALSE;
}

int CListCtrl::GetNextItem(int start, int flags) const {
    // The start item itself is left out, so a loop begins with -1, passes each answer back in and
    // ends when it gets -1.
    return as_int(SendMessage(LVM_GETNEXTITEM, w(start), flags));
}
int CListCtrl::GetItemCount() const { return as_int(SendMessage(LVM_GETITEMCOUNT)); }
UINT CListCtrl::GetSelectedCount() const { return static_cast<UINT>(SendMessage(LVM_GETSELECTEDCOUNT)); }
BOOL CListCtrl::DeleteItem(int index) { return static_cast<BOOL>(SendMessage(LVM_DELETEITEM, w(index))); }
BOOL CListCtrl::DeleteAllItems() { return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS)); }
BOOL CListCtrl::EnsureVisible(int index, BOOL partial_ok) {
    return static_cast<BOOL>(SendMessage(LVM_ENSUREVISIBLE, w(index), partial_ok));
}
DWORD CListCtrl::SetExtendedStyle(DWORD styles) {
    // The zero in wparam means no mask: the given styles replace the whole set. To add one,
    // combine it with GetExtendedStyle first. The answer is the previous set.
    return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, styles));
}
DWORD CListCtrl::GetExtendedStyle() const {
    return static_cast<DWORD>(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE));
}
HIMAGELIST CListCtrl::SetImageList(CImageList* list, int type) {
    // A null list removes the images of that type from the control; the answer is the handle that
    // was set before.
    return reinterpret_cast<HIMAGELIST>(
        SendMessage(LVM_SETIMAGELIST, w(type), l(list ? list->GetSafeHandle() : nullptr)));
}
HIMAGELIST CListCtrl::GetImageList(int type) const {
    return reinterpret_cast<HIMAGELIST>(SendMessage(LVM_GETIMAGELIST, w(type)));
}

// ---- CProgressCtrl, CSpinButtonCtrl, CTabCtrl ---------------------------------

void CProgressCtrl::SetRange(short low, short high) {
    // Both limits are cut to 16 bits, the low one in the low word; use SetRange32 for a limit
    // above 32767.
    SendMessage(PBM_SETRANGE, 0, MAKELPARAM(static_cast<WORD>(low), static_cast<WORD>(high)));
}
void CProgressCtrl::SetRange32(int low, int high) { SendMessage(PBM_SETRANGE32, w(low), high); }
void CProgressCtrl::GetRange(int& low, int& high) const {
    PBRANGE range{};
    // TRUE only selects which limit the message returns, and that answer is ignored: both limits
    // come through the structure.
    SendMessage(PBM_GETRANGE, TRUE, l(&range));
    low = range.iLow;
    high = range.iHigh;
}
// Answers the position held before, not the new one. A value outside the range is pulled to the
// nearest limit, so read GetPos to learn what was set.
int CProgressCtrl::SetPos(int position) { return as_int(SendMessage(PBM_SETPOS, w(position))); }
int CProgressCtrl::GetPos() const { return as_int(SendMessage(PBM_GETPOS)); }
int CProgressCtrl::OffsetPos(int delta) { return as_int(SendMessage(PBM_DELTAPOS, w(delta))); }
int CProgressCtrl::SetStep(int step) { return as_int(SendMessage(PBM_SETSTEP, w(step))); }
int CProgressCtrl::StepIt() { return as_int(SendMessage(PBM_STEPIT)); }

void CSpinButtonCtrl::SetRange(short lower, short upper) {
    // The upper limit goes in the low word, the reverse of the progress bar's message: 1 to 100 is
    // sent as 0x00010064.
    SendMessage(UDM_SETRANGE, 0, MAKELPARAM(static_cast<WORD>(upper), static_cast<WORD>(lower)));
}
void CSpinButtonCtrl::SetRange32(int lower, int upper) { SendMessage(UDM_SETRANGE32, w(lower), upper); }
void CSpinButtonCtrl::GetRange32(int& lower, int& upper) const {
    SendMessage(UDM_GETRANGE32, reinterpret_cast<WPARAM>(&lower), l(&upper));
}
int CSpinButtonCtrl::SetPos(int position) {
    // Only 16 bits travel, so 70000 would arrive as 4464; SetPos32 carries the full value.
    return as_int(SendMessage(UDM_SETPOS, 0, MAKELPARAM(static_cast<WORD>(position), 0)));
}
// The answer is not split: the position is in the low word, and a nonzero high word reports an
// error.
int CSpinButtonCtrl::GetPos() const { return as_int(SendMessage(UDM_GETPOS)); }
int CSpinButtonCtrl::SetPos32(int position) { return as_int(SendMessage(UDM_SETPOS32, 0, position)); }
int CSpinButtonCtrl::GetPos32(BOOL* error) const { return as_int(SendMessage(UDM_GETPOS32, 0, l(error))); }
CWnd* CSpinButtonCtrl::SetBuddy(CWnd* buddy) {
    // A null buddy is sent as a null handle. The result stands for the previous buddy, not the new
    // one.
    return CWnd::FromHandle(reinterpret_cast<HWND>(
        SendMessage(UDM_SETBUDDY, reinterpret_cast<WPARAM>(buddy ? buddy->GetSafeHwnd() : nullptr))));
}
CWnd* CSpinButtonCtrl::GetBuddy() const {
    return CWnd::FromHandle(reinterpret_cast<HWND>(SendMessage(UDM_GETBUDDY)));
}

LONG CTabCtrl::InsertItem(int index, LPCWSTR text) {
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<LPWSTR>(text);
    return InsertItem(index, &item);
}
LONG CTabCtrl::InsertItem(int index, TCITEMW* item) {
    return static_cast<LONG>(SendMessage(TCM_INSERTITEMW, w(index), l(item)));
}
BOOL CTabCtrl::GetItem(int index, TCITEMW* item) const {
    // The caller sets the mask beforehand to say which fields are wanted, and for text also
    // supplies the buffer and its size.
    return static_cast<BOOL>(SendMessage(TCM_GETITEMW, w(index), l(item)));
}
BOOL CTabCtrl::SetItem(int index, TCITEMW* item) {
    return static_cast<BOOL>(SendMessage(TCM_SETITEMW, w(index), l(item)));
}
BOOL CTabCtrl::DeleteItem(int index) { return static_cast<BOOL>(SendMessage(TCM_DELETEITEM, w(index))); }
BOOL CTabCtrl::DeleteAllItems() { return static_cast<BOOL>(SendMessage(TCM_DELETEALLITEMS)); }
int CTabCtrl::GetItemCount() const { return as_int(SendMessage(TCM_GETITEMCOUNT)); }
int CTabCtrl::GetCurSel() const { return as_int(SendMessage(TCM_GETCURSEL)); }
// Answers the tab selected before. A selection made this way sends no TCN_SELCHANGE, so the caller
// has to switch the visible page itself.
int CTabCtrl::SetCurSel(int index) { return as_int(SendMessage(TCM_SETCURSEL, w(index))); }
// Works in place: TRUE turns a display area into the window rectangle it needs, FALSE turns a
// window rectangle into its display area.
void CTabCtrl::AdjustRect(BOOL larger, RECT* rect) { SendMessage(TCM_ADJUSTRECT, larger, l(rect)); }

// Loads nothing and reports success, so a start-up that stops on FALSE carries on.
BOOL AfxInitRichEdit2() { return TRUE; }
