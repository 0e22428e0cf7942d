#pragma once
// The TPM policy file LxPolicy\TpmPolicy.xml: one ActivationState element,
// "Enabled" or "Disabled", that tells the pre-boot environment whether TPM
// protection is switched on. The installation folder keeps the copy every
// process of the system reads; the VXFS volume keeps the pre-boot side's copy.

#include <string>

#include "win32/types.h"

inline constexpr char16_t VXLX_TPM_POLICY_FOLDER[] = u"LxPolicy";
inline constexpr char16_t VXLX_TPM_POLICY_FILE[] = u"TpmPolicy.xml";

// `base`\LxPolicy\TpmPolicy.xml.
std::u16string tpm_policy_path(const WCHAR* base);

// True only when `base`\LxPolicy\TpmPolicy.xml loads and the text of its
// TpmPolicy/ActivationState is "Enabled" in any letter case. A missing,
// unreadable or malformed file, or one without that element, gives false.
bool read_tpm_policy_file(const WCHAR* base);

// Creates `base`\LxPolicy (an existing folder is fine) and writes
// TpmPolicy.xml there, replacing any file. A folder or file that cannot be
// made or written throws its Win32 error code.
void write_tpm_policy_file(const WCHAR* base, bool enabled);
