// Reading and writing the TPM policy file. Reading never fails: whatever
// keeps the file from saying "Enabled" means the policy is off.

#include "manager/client_manager_users_tpm_policy.h"

#include <new>

#include "vxlx/error.h"
#include "vxlx/xml_document.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/text.h"

namespace {

// Builds a small XML tree in memory and saves it below a base folder, or loads it and reduces it
// to a bool. Both directions take their location from tpm_policy_path, and this element path must
// match the names that the writer adds.
constexpr char16_t state_path[] = u"TpmPolicy/ActivationState";

std::u16string policy_folder(const WCHAR* base) {
    return std::u16string(base) + u"\\" + VXLX_TPM_POLICY_FOLDER;
}

void make_folder(const std::u16string& folder) {
    // Creates the last level only, so a missing base folder throws.
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) VXLX_throw(error);
    }
}

}  // namespace

std::u16string tpm_policy_path(const WCHAR* base) {
    return policy_folder(base) + u"\\" + VXLX_TPM_POLICY_FILE;
}

bool read_tpm_policy_file(const WCHAR* base) {
    try {
        VXLX_xml_doc document;
        document.load_from_file(tpm_policy_path(base).c_str());
        // The search starts above TpmPolicy, so an ActivationState at the top level is not found.
        VXLX_xml_element* state = document.root()->find_path(state_path);
        return state != nullptr && win32::equals_ignore_case(state->text(), u"Enabled");
    } catch (const VXLX_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void write_tpm_policy_file(const WCHAR* base, bool enabled) {
    VXLX_xml_doc document;
    if (!document.new_document()) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    VXLX_xml_element* policy = document.root()->add_child(u"TpmPolicy");
    VXLX_xml_element* state = policy ? policy->add_child(u"ActivationState") : nullptr;
    // Covers a failure of either add_child call.
    if (state == nullptr) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    state->set_text(enabled ? u"Enabled" : u"Disabled");
    // The tree is complete before the disk is touched, so running out of memory while building it
    // leaves no folder behind.
    make_folder(policy_folder(base));
    document.write_to_file(tpm_policy_path(base).c_str());
}
