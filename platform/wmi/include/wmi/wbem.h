#pragma once
// The WMI client interfaces the system calls, with the names, GUIDs and
// codes of the platform: the locator that connects to a namespace, the
// namespace's services, class objects and result enumerators. Only the
// methods the system uses are declared; objects live in the process.

#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"

using CIMTYPE = LONG;
inline constexpr CIMTYPE CIM_SINT32 = 3;
inline constexpr CIMTYPE CIM_STRING = 8;
inline constexpr CIMTYPE CIM_BOOLEAN = 11;
inline constexpr CIMTYPE CIM_UINT32 = 19;

inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_INFINITE = -1;

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_E_FAILED = hresult_of(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = hresult_of(0x80041002);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = hresult_of(0x80041003);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = hresult_of(0x80041005);
inline constexpr HRESULT WBEM_E_OUT_OF_MEMORY = hresult_of(0x80041006);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = hresult_of(0x80041008);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = hresult_of(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = hresult_of(0x80041010);
inline constexpr HRESULT WBEM_E_TRANSPORT_FAILURE = hresult_of(0x80041015);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = hresult_of(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = hresult_of(0x80041018);
inline constexpr HRESULT WBEM_E_PROVIDER_NOT_CAPABLE = hresult_of(0x80041024);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = hresult_of(0x8004102E);
inline constexpr HRESULT WBEM_E_INVALID_METHOD_PARAMETERS = hresult_of(0x8004102F);
inline constexpr HRESULT WBEM_E_SHUTTING_DOWN = hresult_of(0x80041033);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = hresult_of(0x8004103A);
inline constexpr HRESULT WBEM_E_METHOD_NOT_IMPLEMENTED = hresult_of(0x80041055);
inline constexpr HRESULT WBEM_E_METHOD_DISABLED = hresult_of(0x80041056);

// {dc12a687-737f-11cf-884d-00aa004b2e24}
inline constexpr IID IID_IWbemLocator{0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
// {9556dc99-828c-11cf-a37e-00aa003240c7}
inline constexpr IID IID_IWbemServices{0x9556dc99, 0x828c, 0x11cf, {0xa3, 0x7e, 0x00, 0xaa, 0x00, 0x32, 0x40, 0xc7}};
// {dc12a681-737f-11cf-884d-00aa004b2e24}
inline constexpr IID IID_IWbemClassObject{0xdc12a681, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
// {027947e1-d731-11ce-a357-000000000001}
inline constexpr IID IID_IEnumWbemClassObject{0x027947e1, 0xd731, 0x11ce, {0xa3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// {4590f811-1d3a-11d0-891f-00aa004b2e24}. Defined beside the locator's
// registration, so a program that names it gets the class registered.
extern const CLSID CLSID_WbemLocator;

// Call contexts and asynchronous call results are not modelled: callers pass
// null for both.
class IWbemContext;
class IWbemCallResult;

class IWbemClassObject : public IUnknown {
public:
    // A copy of the property's value into `value` (cleared by the caller),
    // its CIM type into `type` when given, 0 into `flavor` when given.
    // WBEM_E_NOT_FOUND for a property the object lacks.
    virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
    // The input and output signatures of a method of the class (either out
    // pointer may be null). WBEM_E_NOT_FOUND for a method the class lacks.
    virtual HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in_signature,
                              IWbemClassObject** out_signature) = 0;
};

class IEnumWbemClassObject : public IUnknown {
public:
    // Up to `count` next objects into `objects`, their number into
    // `returned`: WBEM_S_NO_ERROR when all `count` came, WBEM_S_FALSE when
    // fewer (none at the end).
    virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};

class IWbemServices : public IUnknown {
public:
    // The class or instance at `path`.
    virtual HRESULT GetObject(const BSTR path, LONG flags, IWbemContext* context,
                              IWbemClassObject** object, IWbemCallResult** call_result) = 0;
    // An enumerator over the query's result ("WQL" only).
    virtual HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags,
                              IWbemContext* context, IEnumWbemClassObject** result) = 0;
    // Runs `method` on the object at `path`; its output parameters into `out`.
    virtual HRESULT ExecMethod(const BSTR path, const BSTR method, LONG flags,
                               IWbemContext* context, IWbemClassObject* in,
                               IWbemClassObject** out, IWbemCallResult** call_result) = 0;
};

class IWbemLocator : public IUnknown {
public:
    // The services of the namespace `resource` ("\\.\root\...", "root\...";
    // either slash). WBEM_E_INVALID_NAMESPACE when no provider serves it.
    // User, password, locale and authority are accepted and not checked.
    virtual HRESULT ConnectServer(const BSTR resource, const BSTR user, const BSTR password,
                                  const BSTR locale, LONG security_flags, const BSTR authority,
                                  IWbemContext* context, IWbemServices** services) = 0;
};
