#pragma once
// The value types of the message binding that the generated classes hold and
// whose readers and writers are ours: wide text (UTF-16), Base64 bytes, and
// the enumerations with their values. Included by the generated code.

#include <string>

struct soap;

// Wide text of the messages: sidType, hexValue, domainValue and xsd:string.
using vx_wide_string = std::u16string;

// xsd:base64Binary. `__ptr` points into the binder's context when the bytes
// were read; a writer's caller points it at its own bytes. A null `__ptr` or a
// size of 0 writes an empty element; a negative size fails the write.
struct vx_base64_bytes {
    unsigned char* __ptr = nullptr;
    int __size = 0;
};

// Enumerations. A member holds the value of its text, or any other number a
// document carried (a number is read as it stands, and written back as one).
enum : int { statusValue_Enabled = 0, statusValue_Disabled = 1 };
enum : int { statusValueToSet_Enable = 0, statusValueToSet_Disable = 1 };
enum : int {
    tollmereNameValue_Unprotected = 0,
    tollmereNameValue_LiveQuestions = 1,
    tollmereNameValue_Passphrase = 2,
};
enum : int { domainType_PreBoot = 0, domainType_RunTime = 1 };
enum : int {
    activationStateValue_Activated = 0,
    activationStateValue_Deactivated = 1,
    activationStateValue_ActivationInProgress = 2,
    activationStateValue_DeactivationInProgress = 3,
};
enum : int {
    activationStateCommand_AddUser = 0,
    activationStateCommand_RemoveUser = 1,
    activationStateCommand_EditUser = 2,
    activationStateCommand_Activate = 3,
    activationStateCommand_Deactivate = 4,
};
enum : int { multiFactorRuleValue_OR = 0, multiFactorRuleValue_AND = 1 };
enum : int {
    tokenNameValue_Password = 0,
    tokenNameValue_SmartCard = 1,
    tokenNameValue_Fingerprint = 2,
    tokenNameValue_Tollmere = 3,
};
enum : int {
    tokenNameValueToSet_Password = 0,
    tokenNameValueToSet_SmartCard = 1,
    tokenNameValueToSet_Fingerprint = 2,
    tokenNameValueToSet_Tollmere = 3,
};
enum : int { versionType_1_0 = 0, versionType_1_5 = 1, versionType_2_0 = 2 };
enum : int {
    tokenAuthStatusValue_Passed = 0,
    tokenAuthStatusValue_Failed = 1,
    tokenAuthStatusValue_NotVerified = 2,
};
// fingersMask: the texts "0" to "9" stand for the values 0 to 9.
enum : int { supportedValue_Supported = 0, supportedValue_NotSupported = 1 };
