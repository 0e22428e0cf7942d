#pragma once
// The host framework's contract with authentication-domain plug-ins: the
// four host interfaces a domain object answers, their command numbers, and
// the interop constants of the domain service program (its classes'
// CLSIDs, its interfaces' IIDs and its AppID) that in-process plug-ins,
// proxies and hosts share. Declared here once; nothing else declares them.

#include "com/unknown.h"
#include "com/variant.h"

// The commands of Get and Set; the value is the position. A 32-bit value on
// the wire and in calls, so any number a caller sends is one the object can
// look at (and refuse).
enum enGWANCommand : int {
    eDPM_GET_ALL_POLICIES = 0,
    eDPM_GET_CAPABILITIES = 1,
    eDPM_SET_ALL_POLCIES = 2,
    eDA_GET_ALL_INFO = 3,
    eDA_ACTIVATE_DOMAIN = 4,
    eDA_SET_USER = 5,
    eTCM_SET_USER_TOKEN_CREDENTIALS = 6,
    eGET_AUTH_BOOT_STATUS = 7,
};

// Messages travel as XML text in VT_BSTR VARIANTs. A handler failure is
// S_OK with a host result code in *plResult and a text in *pbstrError; on
// success neither is written. The by-value VARIANTs stay the caller's;
// what the method writes to the out parameters becomes the caller's.

// {9B77595B-5D93-46CA-BEA9-28E777792AAB}
inline constexpr IID IID_IGWDomainActivator{0x9B77595B, 0x5D93, 0x46CA, {0xBE, 0xA9, 0x28, 0xE7, 0x77, 0x79, 0x2A, 0xAB}};
// {7A17E821-D8E4-480C-9A8C-1C42E39B4EBC}
inline constexpr IID IID_IGWDomainPolicyManager{0x7A17E821, 0xD8E4, 0x480C, {0x9A, 0x8C, 0x1C, 0x42, 0xE3, 0x9B, 0x4E, 0xBC}};
// {43AFA054-B731-4687-B917-DAB1EA75E820}
inline constexpr IID IID_IGWTokenConfigManager{0x43AFA054, 0xB731, 0x4687, {0xB9, 0x17, 0xDA, 0xB1, 0xEA, 0x75, 0xE8, 0x20}};
// {50536832-3BD7-42AD-A6B6-0CDAF3DA8189}
inline constexpr IID IID_IGWAuthentication{0x50536832, 0x3BD7, 0x42AD, {0xA6, 0xB6, 0x0C, 0xDA, 0xF3, 0xDA, 0x81, 0x89}};

// The table the activator, policy manager and token configuration manager
// share after IUnknown's: Get, then Set. Each of the three stays a type of
// its own, answered under its own IID.
class IGWDomainCommands : public IUnknown {
public:
    // The sixth argument is the activator's varInputEx; the others reserve it.
    virtual HRESULT Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* pvarOutput,
                        LONG* plResult, BSTR* pbstrError, VARIANT varInputEx,
                        VARIANT* pvarReserved) = 0;
    virtual HRESULT Set(enGWANCommand eCommand, VARIANT varInput, VARIANT* pvarOutput,
                        LONG* plResult, BSTR* pbstrError, VARIANT varReserved,
                        VARIANT* pvarReserved) = 0;
};

class IGWDomainActivator : public IGWDomainCommands {};
class IGWDomainPolicyManager : public IGWDomainCommands {};
class IGWTokenConfigManager : public IGWDomainCommands {};

class IGWAuthentication : public IUnknown {
public:
    virtual HRESULT Get(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result,
                        BSTR* error) = 0;
};

// The domain service program's classes, reached out of process.
// {F4D2D432-6A48-462F-BFAA-06BDD6CC1762}
inline constexpr CLSID CLSID_IVxLxActivator32{0xF4D2D432, 0x6A48, 0x462F, {0xBF, 0xAA, 0x06, 0xBD, 0xD6, 0xCC, 0x17, 0x62}};
// {2DF98A3A-D965-49AF-A8AD-674686247CF5}
inline constexpr CLSID CLSID_IVxLxAuthentication32{0x2DF98A3A, 0xD965, 0x49AF, {0xA8, 0xAD, 0x67, 0x46, 0x86, 0x24, 0x7C, 0xF5}};
// {25747AEC-B150-428B-B592-09496E6CA0E6}
inline constexpr CLSID CLSID_IVxLxPolicyManager32{0x25747AEC, 0xB150, 0x428B, {0xB5, 0x92, 0x09, 0x49, 0x6E, 0x6C, 0xA0, 0xE6}};
// {E286812E-1E74-4B7A-9E00-81C6AA5049E8}
inline constexpr CLSID CLSID_IVxLxTokenConfigManager32{0xE286812E, 0x1E74, 0x4B7A, {0x9E, 0x00, 0x81, 0xC6, 0xAA, 0x50, 0x49, 0xE8}};

// The service program's interfaces: the host interfaces' shapes under IIDs
// of their own, so the program's classes implement these types and answer
// QueryInterface for these IIDs.
using IIVxLxActivator32 = IGWDomainActivator;
using IIVxLxAuthentication32 = IGWAuthentication;
using IIVxLxPolicyManager32 = IGWDomainPolicyManager;
using IIVxLxTokenConfigManager32 = IGWTokenConfigManager;
// {9F8372BA-F363-4431-B0D4-5B847792FECA}
inline constexpr IID IID_IIVxLxActivator32{0x9F8372BA, 0xF363, 0x4431, {0xB0, 0xD4, 0x5B, 0x84, 0x77, 0x92, 0xFE, 0xCA}};
// {F339911A-EAA1-49AE-82B5-2CFD3F852B9E}
inline constexpr IID IID_IIVxLxAuthentication32{0xF339911A, 0xEAA1, 0x49AE, {0x82, 0xB5, 0x2C, 0xFD, 0x3F, 0x85, 0x2B, 0x9E}};
// {39B7B09E-3268-4610-9B3F-9EA52453DAEA}
inline constexpr IID IID_IIVxLxPolicyManager32{0x39B7B09E, 0x3268, 0x4610, {0x9B, 0x3F, 0x9E, 0xA5, 0x24, 0x53, 0xDA, 0xEA}};
// {98416D9B-DA4D-4A33-9B6E-E8C60B732344}
inline constexpr IID IID_IIVxLxTokenConfigManager32{0x98416D9B, 0xDA4D, 0x4A33, {0x9B, 0x6E, 0xE8, 0xC6, 0x0B, 0x73, 0x23, 0x44}};

// The service program's AppID, under which its classes are local servers.
// {F107B96E-D0F8-4237-B926-CC379634AB60}
inline constexpr GUID APPID_VxLxAuthenticatorService{0xF107B96E, 0xD0F8, 0x4237, {0xB9, 0x26, 0xCC, 0x37, 0x96, 0x34, 0xAB, 0x60}};

namespace host {

// Where the host framework finds domain plug-ins (HKLM): one subkey per
// class, named by its braced CLSID, whose default value is the module path.
inline constexpr char16_t authentication_domains_key[] =
    u"Software\\Orbisent\\OBGW\\Plugins\\System\\AuthenticationDomains\\KRD";
// The product's entry among the suite's dependencies (value ProductCaption).
inline constexpr char16_t dependency_key[] = u"Software\\Orbisent\\Dependency\\Quorvane KRD";

}  // namespace host
