#pragma once
// Run-time classes: the record every dynamic class keeps (name, size, base,
// factory), the macros that declare and define it, and CObject, the root
// that answers IsKindOf along the chain of bases. The records are constant
// data, so they are ready before any constructor of the module runs.

#include "win32/types.h"

class CObject;

struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    CObject* (*m_pfnCreateObject)();  // null: not creatable (DECLARE_DYNAMIC)
    const CRuntimeClass* m_pBaseClass;  // null for CObject

    // A new object of the class (the caller owns it), or null when the class
    // was declared without DECLARE_DYNCREATE.
    CObject* CreateObject() const;
    // The class itself or one of its bases.
    BOOL IsDerivedFrom(const CRuntimeClass* base_class) const;
};

class CObject {
public:
    static const CRuntimeClass classCObject;

    virtual ~CObject() = default;
    virtual CRuntimeClass* GetRuntimeClass() const;
    // Null: FALSE.
    BOOL IsKindOf(const CRuntimeClass* run_time_class) const;

protected:
    CObject() = default;
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;
};

#define RUNTIME_CLASS(class_name) \
    (const_cast<CRuntimeClass*>(&class_name::class##class_name))

#define DECLARE_DYNAMIC(class_name)                        \
public:                                                    \
    static const CRuntimeClass class##class_name;          \
    CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name) \
    DECLARE_DYNAMIC(class_name)       \
    static CObject* CreateObject();

#define VX_MFC_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, factory)               \
    const CRuntimeClass class_name::class##class_name = {                               \
        #class_name, static_cast<int>(sizeof(class_name)), factory,                     \
        &base_class_name::class##base_class_name};                                       \
    CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }

#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
    VX_MFC_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, nullptr)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)                     \
    CObject* class_name::CreateObject() { return new class_name; }          \
    VX_MFC_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, &class_name::CreateObject)
