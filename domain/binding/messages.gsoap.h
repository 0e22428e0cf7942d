// The suite's nine XML messages and every type below them, as input for the
// gSOAP code generator (soapcpp2), which the build runs to make the classes
// and their readers and writers. Naming: "_" in a name stands for "-" in the
// XML name and "_USCORE" for "_", so class DA_USCOREActivateDomain_SystemPolicy
// is XML type "DA_ActivateDomain-SystemPolicy". Members are in schema order;
// a pointer member is an optional element (or one held by pointer), a vector
// a repeated element. Not a C++ header: never include it.

#include <vector>
#include "vxlx/binding_types.h"

// Describes the messages as trees of small classes, one per XML type, which end in text, Base64,
// byte and enumeration members. Classes are declared from the leaves up, because a class must be
// known before another holds it by value or in a vector. Types of the same shape are repeated for
// each message, so a change to one message leaves the others alone; UserType is the notable shared
// one. Input messages carry commands to set something, while output messages carry the resulting
// states.
template <class T> class std::vector;

// Types whose readers and writers are ours (binding_*.cpp), not generated.
extern class vx_wide_string;
// Holds decoded bytes, not Base64 characters. The reading tests expect it to tell an element with
// empty content from a self-closing one.
extern class vx_base64_bytes;
// This and the next three names are one C++ type and differ as XML types. The compiler will not
// notice a SID assigned to a domain name.
extern typedef vx_wide_string xsd__string;
extern typedef vx_wide_string sidType;
// The name does not bring a check for hexadecimal digits: the reading tests store both "0409" and
// a text with markup in a member of this type.
extern typedef vx_wide_string hexValue;
extern typedef vx_wide_string domainValue;
extern typedef vx_base64_bytes xsd__base64Binary;
// Limits Version to 0 to 255. The reading tests expect 256 and -1 to be refused.
extern typedef unsigned char xsd__unsignedByte;

// Enumerations: 32-bit values, texts and constants in vxlx/binding_types.h.
extern typedef int statusValue;
// Has the texts "Enable" and "Disable", where statusValue has "Enabled" and "Disabled". Both are
// int in C++, so swapping them in a class compiles but changes which documents are accepted.
extern typedef int statusValueToSet;
extern typedef int tollmereNameValue;
extern typedef int domainType;
extern typedef int activationStateValue;
// Used for what an input asks to be done, such as Deactivate or RemoveUser. The state reported by
// an output is activationStateValue, a separate set of values.
extern typedef int activationStateCommand;
extern typedef int multiFactorRuleValue;
extern typedef int tokenNameValue;
// Separate from tokenNameValue as an XML type, though the reading tests compare members of both
// types with the same tokenNameValue constants.
extern typedef int tokenNameValueToSet;
extern typedef int versionType;
extern typedef int tokenAuthStatusValue;
extern typedef int fingersMask;
extern typedef int supportedValue;

// ---- Shared types -----------------------------------------------------------

class UserType
{ public:
    sidType SID;
    // Null and empty are different here: a null pointer means that the element was absent, while a
    // pointer to an empty string stands for an element without text. SID has no such distinction,
    // being held by value.
    xsd__string* Name;
    xsd__string* NTDomain;
    xsd__string* FullName;
};

class SimpleDomainPolicySingleDomain_Domain
{ public:
    domainValue Name;
};

// Holds exactly one domain, by value. QS_GetAuthStatusOutput uses it through a pointer, so the
// whole section can be missing there.
class SimpleDomainPolicySingleDomain
{ public:
    SimpleDomainPolicySingleDomain_Domain Domain;
};

// ---- DA_ActivateDomain ------------------------------------------------------

class DA_USCOREActivateDomain_SystemPolicy_OneStepLogonPolicy_Status
{ public:
    statusValueToSet Command;
};

// In the input messages the setting lies two levels down, as Status and then Command. The output
// messages hold the value directly in Status.
class DA_USCOREActivateDomain_SystemPolicy_OneStepLogonPolicy
{ public:
    DA_USCOREActivateDomain_SystemPolicy_OneStepLogonPolicy_Status Status;
};

class DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_Status
{ public:
    statusValueToSet Command;
};

// Same shape as the Status classes around it, but a class of its own, because the class name
// determines the XML type name.
class DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_USBRequired_Status
{ public:
    statusValueToSet Command;
};

class DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_USBRequired
{ public:
    DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_USBRequired_Status Status;
};

class DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_SARMOverride_Status
{ public:
    statusValueToSet Command;
};

class DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_SARMOverride
{ public:
    DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_SARMOverride_Status Status;
};

class DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_Types_Type_Status
{ public:
    statusValueToSet Command;
};

class DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_Types_Type
{ public:
    tollmereNameValue Name;
    // Held by value, so a Type that gives just a Name still has a Command, with the default value.
    DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_Types_Type_Status Status;
};

class DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_Types
{ public:
    std::vector<DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_Types_Type> Type;
};

// With its four members held by value, a self-closing TollmerePolicy still yields a complete
// object: the command is Enable and the list of types is empty.
class DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy
{ public:
    DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_Status Status;
    DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_USBRequired USBRequired;
    DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_SARMOverride SARMOverride;
    DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy_Types Types;
};

class DA_USCOREActivateDomain_SystemPolicy_DomainPolicy_Domain_ActivationState
{ public:
    activationStateCommand Command;
};

// Name and the requested action belong together here. The action sits one level down in
// ActivationState, unlike the output classes, where ActivationState is itself the value.
class DA_USCOREActivateDomain_SystemPolicy_DomainPolicy_Domain
{ public:
    domainValue Name;
    DA_USCOREActivateDomain_SystemPolicy_DomainPolicy_Domain_ActivationState ActivationState;
};

// A single domain by value, not a list as in DA_SetUserInput, so code written for one message does
// not fit the other.
class DA_USCOREActivateDomain_SystemPolicy_DomainPolicy
{ public:
    DA_USCOREActivateDomain_SystemPolicy_DomainPolicy_Domain Domain;
};

class DA_USCOREActivateDomain_SystemPolicy_UserPolicy_User_Tokens_Token
{ public:
    tokenNameValue Name;
    // The state texts "Enabled" and "Disabled" apply to tokens even in an input message; the
    // "Enable" command is refused here.
    statusValue Status;
    xsd__base64Binary* SymmetricKey;
    xsd__base64Binary* Payload;
    xsd__base64Binary* PublicKey;
    hexValue* KeyboardLayout;
    // This message and TCM_SetUserInput have this member. The Token of DA_SetUserInput does not,
    // and the reader skips the element there.
    xsd__base64Binary* TollmereData;
};

class DA_USCOREActivateDomain_SystemPolicy_UserPolicy_User_Tokens
{ public:
    std::vector<DA_USCOREActivateDomain_SystemPolicy_UserPolicy_User_Tokens_Token> Token;
};

class DA_USCOREActivateDomain_SystemPolicy_UserPolicy_User
{ public:
    UserType* UserID;
    // By value, so an absent rule cannot be told from one given with the default. DA_SetUserInput
    // and TCM_SetUserInput use a pointer where that matters.
    multiFactorRuleValue MultiFactorRule;
    DA_USCOREActivateDomain_SystemPolicy_UserPolicy_User_Tokens Tokens;
};

class DA_USCOREActivateDomain_SystemPolicy_UserPolicy
{ public:
    std::vector<DA_USCOREActivateDomain_SystemPolicy_UserPolicy_User> User;
};

// The three pointer members are null when their element is absent, so callers must test them
// before use. DomainPolicy is by value and exists in every message object.
class DA_USCOREActivateDomain_SystemPolicy
{ public:
    DA_USCOREActivateDomain_SystemPolicy_OneStepLogonPolicy* OneStepLogonPolicy;
    DA_USCOREActivateDomain_SystemPolicy_TollmerePolicy* TollmerePolicy;
    DA_USCOREActivateDomain_SystemPolicy_DomainPolicy DomainPolicy;
    DA_USCOREActivateDomain_SystemPolicy_UserPolicy* UserPolicy;
};

class DA_USCOREActivateDomain
{ public:
    xsd__unsignedByte Version;
    DA_USCOREActivateDomain_SystemPolicy SystemPolicy;
};

// ---- DA_ActivateDomainOutput and DA_GetAllInfoOutput (same shape) ------------

class DA_USCOREActivateDomainOutput_SystemPolicy_DomainPolicy_Domain
{ public:
    domainValue Name;
    activationStateValue ActivationState;
};

class DA_USCOREActivateDomainOutput_SystemPolicy_DomainPolicy
{ public:
    DA_USCOREActivateDomainOutput_SystemPolicy_DomainPolicy_Domain Domain;
};

// Carries identity alone: the activation outputs list who is enrolled, without rules or tokens.
class DA_USCOREActivateDomainOutput_SystemPolicy_UserPolicy_User
{ public:
    UserType* UserID;
};

class DA_USCOREActivateDomainOutput_SystemPolicy_UserPolicy
{ public:
    std::vector<DA_USCOREActivateDomainOutput_SystemPolicy_UserPolicy_User> User;
};

class DA_USCOREActivateDomainOutput_SystemPolicy
{ public:
    DA_USCOREActivateDomainOutput_SystemPolicy_DomainPolicy DomainPolicy;
    // Null leaves the section out, and a pointer to an empty list still writes it. The writing
    // tests set it for the Activated state and expect different documents for the two cases.
    DA_USCOREActivateDomainOutput_SystemPolicy_UserPolicy* UserPolicy;
};

class DA_USCOREActivateDomainOutput
{ public:
    xsd__unsignedByte Version;
    DA_USCOREActivateDomainOutput_SystemPolicy SystemPolicy;
};

// Must keep the member names of its DA_ActivateDomainOutput counterpart, because one template in
// the writing tests fills both messages.
class DA_USCOREGetAllInfoOutput_SystemPolicy_DomainPolicy_Domain
{ public:
    domainValue Name;
    activationStateValue ActivationState;
};

class DA_USCOREGetAllInfoOutput_SystemPolicy_DomainPolicy
{ public:
    DA_USCOREGetAllInfoOutput_SystemPolicy_DomainPolicy_Domain Domain;
};

class DA_USCOREGetAllInfoOutput_SystemPolicy_UserPolicy_User
{ public:
    UserType* UserID;
};

class DA_USCOREGetAllInfoOutput_SystemPolicy_UserPolicy
{ public:
    std::vector<DA_USCOREGetAllInfoOutput_SystemPolicy_UserPolicy_User> User;
};

class DA_USCOREGetAllInfoOutput_SystemPolicy
{ public:
    DA_USCOREGetAllInfoOutput_SystemPolicy_DomainPolicy DomainPolicy;
    DA_USCOREGetAllInfoOutput_SystemPolicy_UserPolicy* UserPolicy;
};

class DA_USCOREGetAllInfoOutput
{ public:
    xsd__unsignedByte Version;
    DA_USCOREGetAllInfoOutput_SystemPolicy SystemPolicy;
};

// ---- DA_SetUserInput --------------------------------------------------------

class DA_USCORESetUserInput_SystemPolicy_DomainPolicy_Domain_ActivationState
{ public:
    activationStateCommand Command;
};

class DA_USCORESetUserInput_SystemPolicy_DomainPolicy_Domain
{ public:
    domainValue Name;
    // When the element is missing the command is AddUser, so a domain given by name alone already
    // asks for something.
    DA_USCORESetUserInput_SystemPolicy_DomainPolicy_Domain_ActivationState ActivationState;
};

// A list in document order. Domains with equal names are kept as separate entries, so a caller
// that looks one up by name has to choose among them.
class DA_USCORESetUserInput_SystemPolicy_DomainPolicy
{ public:
    std::vector<DA_USCORESetUserInput_SystemPolicy_DomainPolicy_Domain> Domain;
};

// The pointer members are the optional data of a token. A TollmereData element is not part of this
// type and is skipped as unknown.
class DA_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens_Token
{ public:
    tokenNameValueToSet Name;
    statusValue Status;
    xsd__base64Binary* SymmetricKey;
    xsd__base64Binary* Payload;
    xsd__base64Binary* PublicKey;
    hexValue* KeyboardLayout;
};

class DA_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens
{ public:
    std::vector<DA_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens_Token> Token;
};

class DA_USCORESetUserInput_SystemPolicy_UserPolicy_User
{ public:
    UserType* UserID;
    // Three outcomes are possible: null when the element is absent, the default OR when it is
    // empty, and otherwise the given value.
    multiFactorRuleValue* MultiFactorRule;
    DA_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens* Tokens;
};

class DA_USCORESetUserInput_SystemPolicy_UserPolicy
{ public:
    std::vector<DA_USCORESetUserInput_SystemPolicy_UserPolicy_User> User;
};

// Both sections are by value, so a document without them reads as two empty lists instead of null
// pointers.
class DA_USCORESetUserInput_SystemPolicy
{ public:
    DA_USCORESetUserInput_SystemPolicy_DomainPolicy DomainPolicy;
    DA_USCORESetUserInput_SystemPolicy_UserPolicy UserPolicy;
};

class DA_USCORESetUserInput
{ public:
    xsd__unsignedByte Version;
    DA_USCORESetUserInput_SystemPolicy SystemPolicy;
};

// ---- DPM_SetAllPoliciesInput ------------------------------------------------

class DPM_USCORESetAllPoliciesInput_SystemPolicy_OneStepLogonPolicy_Status
{ public:
    statusValueToSet Command;
};

// Repeats the class of DA_ActivateDomain for this message, with the same path through Status to
// Command.
class DPM_USCORESetAllPoliciesInput_SystemPolicy_OneStepLogonPolicy
{ public:
    DPM_USCORESetAllPoliciesInput_SystemPolicy_OneStepLogonPolicy_Status Status;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_Status
{ public:
    statusValueToSet Command;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_USBRequired_Status
{ public:
    statusValueToSet Command;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_USBRequired
{ public:
    DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_USBRequired_Status Status;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_SARMOverride_Status
{ public:
    statusValueToSet Command;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_SARMOverride
{ public:
    DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_SARMOverride_Status Status;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_Types_Type_Status
{ public:
    statusValueToSet Command;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_Types_Type
{ public:
    tollmereNameValue Name;
    DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_Types_Type_Status Status;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_Types
{ public:
    std::vector<DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_Types_Type> Type;
};

// Members that are missing from the document keep their own defaults: a Disable in Status does not
// carry over to USBRequired, which stays at Enable.
class DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy
{ public:
    DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_Status Status;
    DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_USBRequired USBRequired;
    DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_SARMOverride SARMOverride;
    DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy_Types Types;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_DomainPolicy_Domain
{ public:
    domainValue Name;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_DomainPolicy
{ public:
    std::vector<DPM_USCORESetAllPoliciesInput_SystemPolicy_DomainPolicy_Domain> Domain;
};

// Not the shared UserType: this message identifies a user by SID alone, and the member that holds
// it is by value.
class DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy_User_UserID
{ public:
    sidType SID;
};

// Name and state without key or payload data. A self-closing Token still adds an entry to the
// list, with default values in both members.
class DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy_User_Tokens_Token
{ public:
    tokenNameValue Name;
    statusValue Status;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy_User_Tokens
{ public:
    std::vector<DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy_User_Tokens_Token> Token;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy_User
{ public:
    DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy_User_UserID UserID;
    multiFactorRuleValue MultiFactorRule;
    DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy_User_Tokens Tokens;
};

class DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy
{ public:
    std::vector<DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy_User> User;
};

// Mixes optional sections, which are null when absent, with a DomainPolicy that is present in the
// object even if the document has none.
class DPM_USCORESetAllPoliciesInput_SystemPolicy
{ public:
    DPM_USCORESetAllPoliciesInput_SystemPolicy_OneStepLogonPolicy* OneStepLogonPolicy;
    DPM_USCORESetAllPoliciesInput_SystemPolicy_TollmerePolicy* TollmerePolicy;
    DPM_USCORESetAllPoliciesInput_SystemPolicy_DomainPolicy DomainPolicy;
    DPM_USCORESetAllPoliciesInput_SystemPolicy_UserPolicy* UserPolicy;
};

class DPM_USCORESetAllPoliciesInput
{ public:
    xsd__unsignedByte Version;
    DPM_USCORESetAllPoliciesInput_SystemPolicy SystemPolicy;
};

// ---- DPM_GetAllPoliciesOutput (written under "DA_GetAllPoliciesOutput") ------

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_OneStepLogonPolicy
{ public:
    statusValue Status;
};

// Reports a state directly in Status, without the Command level that the matching input class has.
class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy_USBRequired
{ public:
    statusValue Status;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy_SARMOverride
{ public:
    statusValue Status;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy_Types_Type
{ public:
    tollmereNameValue Name;
    statusValue Status;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy_Types
{ public:
    std::vector<DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy_Types_Type> Type;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy
{ public:
    statusValue Status;
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy_USBRequired USBRequired;
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy_SARMOverride SARMOverride;
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy_Types Types;
};

// Type is reported here and has no counterpart in the Domain of DPM_SetAllPoliciesInput.
class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_DomainPolicy_Domain
{ public:
    domainValue Name;
    domainType Type;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_DomainPolicy
{ public:
    std::vector<DPM_USCOREGetAllPoliciesOutput_SystemPolicy_DomainPolicy_Domain> Domain;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy_User_UserID
{ public:
    sidType SID;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy_User_Tokens_Token
{ public:
    tokenNameValue Name;
    statusValue Status;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy_User_Tokens
{ public:
    std::vector<DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy_User_Tokens_Token> Token;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy_User
{ public:
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy_User_UserID UserID;
    multiFactorRuleValue MultiFactorRule;
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy_User_Tokens Tokens;
};

class DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy
{ public:
    std::vector<DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy_User> User;
};

// All four sections are by value, unlike in the input message, so a writer cannot leave one out by
// passing a null pointer.
class DPM_USCOREGetAllPoliciesOutput_SystemPolicy
{ public:
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_OneStepLogonPolicy OneStepLogonPolicy;
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_TollmerePolicy TollmerePolicy;
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_DomainPolicy DomainPolicy;
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy_UserPolicy UserPolicy;
};

class DPM_USCOREGetAllPoliciesOutput
{ public:
    xsd__unsignedByte Version;
    DPM_USCOREGetAllPoliciesOutput_SystemPolicy SystemPolicy;
};

// ---- DPM_GetCapabilitiesOutput ----------------------------------------------

class DPM_USCOREGetCapabilitiesOutput_Domains_Domain
{ public:
    domainValue Name;
};

// One domain, directly under the message: this output has no SystemPolicy level.
class DPM_USCOREGetCapabilitiesOutput_Domains
{ public:
    DPM_USCOREGetCapabilitiesOutput_Domains_Domain Domain;
};

class DPM_USCOREGetCapabilitiesOutput_SystemCapabilities_TokenSupport_Tokens_Token
{ public:
    tokenNameValue Name;
    // Optional per token. The fixed capabilities set it for the last of four tokens and leave it
    // alone for the others; the value must outlive the write.
    versionType* Version;
};

class DPM_USCOREGetCapabilitiesOutput_SystemCapabilities_TokenSupport_Tokens
{ public:
    std::vector<DPM_USCOREGetCapabilitiesOutput_SystemCapabilities_TokenSupport_Tokens_Token> Token;
};

class DPM_USCOREGetCapabilitiesOutput_SystemCapabilities_TokenSupport
{ public:
    DPM_USCOREGetCapabilitiesOutput_SystemCapabilities_TokenSupport_Tokens Tokens;
};

class DPM_USCOREGetCapabilitiesOutput_SystemCapabilities
{ public:
    supportedValue OneStepLogonPolicy;
    DPM_USCOREGetCapabilitiesOutput_SystemCapabilities_TokenSupport TokenSupport;
};

class DPM_USCOREGetCapabilitiesOutput
{ public:
    xsd__unsignedByte Version;
    DPM_USCOREGetCapabilitiesOutput_Domains Domains;
    DPM_USCOREGetCapabilitiesOutput_SystemCapabilities SystemCapabilities;
};

// ---- QS_GetAuthStatusOutput -------------------------------------------------

class QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User_Tokens_Token
{ public:
    tokenNameValue Name;
    tokenAuthStatusValue AuthStatus;
    // A pointer, so a token can be reported without it. The writing test fills in the name and the
    // authentication status alone.
    fingersMask* FingerprintIndex;
};

class QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User_Tokens
{ public:
    std::vector<QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User_Tokens_Token> Token;
};

class QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User
{ public:
    UserType* UserID;
    // Held by pointer, as are the other two members, so a status for a user can leave out any of
    // the three.
    QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User_Tokens* Tokens;
    xsd__base64Binary* Payload;
};

class QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy
{ public:
    std::vector<QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User> User;
};

// DomainPolicy points to the shared single-domain type, and both sections can be null.
class QS_USCOREGetAuthStatusOutput_SystemPolicy
{ public:
    SimpleDomainPolicySingleDomain* DomainPolicy;
    QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy* UserPolicy;
};

class QS_USCOREGetAuthStatusOutput
{ public:
    xsd__unsignedByte Version;
    QS_USCOREGetAuthStatusOutput_SystemPolicy SystemPolicy;
};

// ---- TCM_SetUserInput -------------------------------------------------------

class TCM_USCORESetUserInput_SystemPolicy_DomainPolicy_Domain
{ public:
    domainValue Name;
};

class TCM_USCORESetUserInput_SystemPolicy_DomainPolicy
{ public:
    std::vector<TCM_USCORESetUserInput_SystemPolicy_DomainPolicy_Domain> Domain;
};

class TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_UserID
{ public:
    sidType SID;
};

// Has no Status, unlike the tokens of the DA and DPM inputs. A Status element is skipped as
// unknown, whatever its text.
class TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens_Token
{ public:
    tokenNameValueToSet Name;
    xsd__base64Binary* SymmetricKey;
    xsd__base64Binary* Payload;
    xsd__base64Binary* PublicKey;
    hexValue* KeyboardLayout;
    xsd__base64Binary* TollmereData;
};

class TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens
{ public:
    std::vector<TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens_Token> Token;
};

class TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User
{ public:
    TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_UserID UserID;
    // Null when the element is absent, and pointing to the default OR when it is self-closing.
    multiFactorRuleValue* MultiFactorRule;
    TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User_Tokens* Tokens;
};

class TCM_USCORESetUserInput_SystemPolicy_UserPolicy
{ public:
    std::vector<TCM_USCORESetUserInput_SystemPolicy_UserPolicy_User> User;
};

// By value at both levels, so a document with no SystemPolicy reads successfully with empty domain
// and user lists.
class TCM_USCORESetUserInput_SystemPolicy
{ public:
    TCM_USCORESetUserInput_SystemPolicy_DomainPolicy DomainPolicy;
    TCM_USCORESetUserInput_SystemPolicy_UserPolicy UserPolicy;
};

class TCM_USCORESetUserInput
{ public:
    xsd__unsignedByte Version;
    TCM_USCORESetUserInput_SystemPolicy SystemPolicy;
};
