#pragma once
// The Win32_Tpm WMI class over the TPM 1.2 port. vx_tpm registers its
// namespace provider while the library is in the process (from a static
// object, removed again when the library goes). The class has the methods
// IsEnabled (neither disabled nor deactivated) and IsOwned, run on the
// instance "Win32_Tpm=@", each with an output parameter of the same name
// (VT_BOOL) and ReturnValue (the port's result). When no stack answers,
// the instance is absent: ExecMethod gives WBEM_E_NOT_FOUND.

namespace tpm {

inline constexpr char16_t tpm_namespace[] = u"root\\cimv2\\security\\MicrosoftTpm";

}  // namespace tpm
