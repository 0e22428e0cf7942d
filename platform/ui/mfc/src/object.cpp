// Run-time classes and the message-map lookup of CCmdTarget.

#include "mfc/cmd_target.h"

// Answers run-time class questions and finds message handlers, both by walking linked static
// records from the most derived class to the root. IsKindOf starts at the virtual GetRuntimeClass,
// FindMessageEntry at the virtual GetMessageMap, so a derived class's entry is found before its
// base's.
const CRuntimeClass CObject::classCObject = {"CObject", static_cast<int>(sizeof(CObject)), nullptr,
                                             nullptr};

CRuntimeClass* CObject::GetRuntimeClass() const { return RUNTIME_CLASS(CObject); }

BOOL CObject::IsKindOf(const CRuntimeClass* run_time_class) const {
    return GetRuntimeClass()->IsDerivedFrom(run_time_class);
}

CObject* CRuntimeClass::CreateObject() const {
    return m_pfnCreateObject ? m_pfnCreateObject() : nullptr;
}

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base_class) const {
    if (!base_class) return FALSE;
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
        if (c == base_class) return TRUE;
    return FALSE;
}

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // A null pfn ends a table. This one holds nothing else, and its null base getter ends the
    // chain.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT message, UINT code, UINT id) const {
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfn; ++entry) {
            if (entry->pnRegistered) {
                // The entry points to a variable holding a number given at run time. Zero there
                // means not registered and must not match message 0. Code and id are not compared.
                if (*entry->pnRegistered != 0 && *entry->pnRegistered == message) return entry;
                continue;
            }
            if (entry->nMessage == message && entry->nCode == code && entry->nID <= id &&
                id <= entry->nLastID)
                return entry;
        }
    }
    return nullptr;
}
