#pragma once
// Message maps: a class lists which messages, commands and notifications its
// members handle; a lookup walks the class's map, then its base's, and so on
// up to CCmdTarget's (empty). Each entry holds a small typed thunk the macro
// instantiates for the member, so a handler's signature is checked when the
// map is compiled. Maps are constant data, ready before any constructor runs.
//
//   BEGIN_MESSAGE_MAP(CMyDialog, CDialog)
//       ON_BN_CLICKED(1001, &CMyDialog::OnBrowse)
//       ON_WM_TIMER()
//   END_MESSAGE_MAP()

#include "mfc/object.h"
#include "ui/messages.h"

class CCmdTarget;

namespace mfc::detail {

// The message a thunk hands to its member.
struct Call {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};
using Thunk = LRESULT (*)(CCmdTarget& target, const Call& call);

// Reflected messages carry this offset (ON_CONTROL_REFLECT, ON_NOTIFY_REFLECT).
inline constexpr UINT reflect_base = 0xBC00;
// ON_WM_CTLCOLOR's entry stands for every WM_CTLCOLOR* message.
inline constexpr UINT ctl_color_entry = 0x0019;

}  // namespace mfc::detail

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;  // the window message (WM_COMMAND, WM_NOTIFY, reflect_base + either)
    UINT nCode;     // the notification code of WM_COMMAND / WM_NOTIFY entries
    UINT nID;       // the control id range of WM_COMMAND / WM_NOTIFY entries
    UINT nLastID;
    const UINT* pnRegistered;  // ON_REGISTERED_MESSAGE: the variable with the number
    mfc::detail::Thunk pfn;    // null ends the list
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();  // null for the root
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// The root of everything that has a message map.
class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    // The first entry of this object's maps (the class's, then its bases')
    // for `message` (and, for commands and notifications, `code` and `id`).
    const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT message, UINT code, UINT id) const;

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

#define DECLARE_MESSAGE_MAP()                       \
protected:                                          \
    static const AFX_MSGMAP* GetThisMessageMap();   \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                          \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }  \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                   \
        using ThisClass [[maybe_unused]] = theClass;                                    \
        using TheBaseClass = baseClass;                                                 \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                                \
        {0, 0, 0, 0, nullptr, nullptr}};                                                 \
        static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, &entries[0]};  \
        return &map;                                                                     \
    }

namespace mfc::detail {

template <class T>
T& target_as(CCmdTarget& target) {
    return static_cast<T&>(target);
}

template <class T, auto member>
LRESULT call_void(CCmdTarget& target, const Call&) {
    (target_as<T>(target).*member)();
    return 0;
}

template <class T, auto member>
LRESULT call_wparam_lparam(CCmdTarget& target, const Call& call) {
    return (target_as<T>(target).*member)(call.wparam, call.lparam);
}

}  // namespace mfc::detail

// WM_COMMAND from a menu, an accelerator or a button (code 0).
#define ON_COMMAND(id, memberFxn) \
    {WM_COMMAND, 0, static_cast<UINT>(id), static_cast<UINT>(id), nullptr, \
     &mfc::detail::call_void<ThisClass, memberFxn>},

// WM_COMMAND notifications of one control.
#define ON_CONTROL(wNotifyCode, id, memberFxn) \
    {WM_COMMAND, static_cast<UINT>(wNotifyCode), static_cast<UINT>(id), static_cast<UINT>(id), \
     nullptr, &mfc::detail::call_void<ThisClass, memberFxn>},

#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(0, id, memberFxn)          // BN_CLICKED
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(0x0300, id, memberFxn)      // EN_CHANGE
#define ON_EN_UPDATE(id, memberFxn) ON_CONTROL(0x0400, id, memberFxn)      // EN_UPDATE
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(1, id, memberFxn)       // CBN_SELCHANGE
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(1, id, memberFxn)       // LBN_SELCHANGE

// LRESULT OnMessage(WPARAM, LPARAM).
#define ON_MESSAGE(message, memberFxn) \
    {static_cast<UINT>(message), 0, 0, 0, nullptr, \
     &mfc::detail::call_wparam_lparam<ThisClass, memberFxn>},

// The number RegisterWindowMessageW gave, read from `nMessageVariable`
// (a static UINT) when a message arrives.
#define ON_REGISTERED_MESSAGE(nMessageVariable, memberFxn) \
    {0xC000, 0, 0, 0, &nMessageVariable, &mfc::detail::call_wparam_lparam<ThisClass, memberFxn>},

// A control's own WM_COMMAND notification, reflected to the control's object
// by its parent before the parent's map sees it.
#define ON_CONTROL_REFLECT(wNotifyCode, memberFxn) \
    {mfc::detail::reflect_base + WM_COMMAND, static_cast<UINT>(wNotifyCode), 0, 0, nullptr, \
     &mfc::detail::call_void<ThisClass, memberFxn>},
