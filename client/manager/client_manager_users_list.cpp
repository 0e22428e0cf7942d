// Listing, renaming and removing enrolled users. The list is read from the
// users' unencrypted identity attributes, so no user needs to be unlocked;
// every text read back is terminated within its buffer whatever was stored.

#include "manager/client_manager.h"
#include "manager/client_manager_user_text.h"

#include <string>

#include "util/trace_scope.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/datastore_object.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "vxlx/user_list.h"
#include "win32/text.h"

namespace {

constexpr DWORD kNameTooLong = VXDS_E_NAME_WRITE;
constexpr DWORD kUserNotFound = 0xE0800009;
// How much of the stored domain a rename reads back, and what the list reads.
constexpr DWORD kRenameDomainBytes = 256;
constexpr DWORD kListDomainBytes = 512;
constexpr DWORD kListSidBytes = 1024;

using vxlx::user_text::is_empty;
using vxlx::user_text::write_text_attribute;

// A text attribute read into at most `bytes` bytes, terminated whether or not
// the stored bytes carry their NUL; empty when absent.
std::u16string read_text_attribute(VXLX_datastore_object& object, DWORD id, DWORD bytes) {
    std::u16string text(bytes / sizeof(WCHAR) + 1, u'\0');
    if (object.has_attribute(id)) object.read_attribute(id, text.data(), bytes, false);
    text.resize(win32::text_length(text.data(), text.size() - 1));
    return text;
}

// "domain\name", refused rather than cut when NAME.DAT cannot hold it.
std::u16string qualified_name(const std::u16string& domain, const WCHAR* name) {
    std::u16string full = domain;
    full += u'\\';
    full += name;
    if (full.size() > VXDS_NAME_CHARS) VXLX_throw(kNameTooLong);
    return full;
}

// One user's entry, read with encryption off: the identity attributes are
// stored plain and the list needs no user's key.
void add_entry(VXLX_user_list& list, VXLX_datastore& store, DWORD id) {
    VXLX_user_datastore_object object(store);
    object.open(id, false);
    object.set_encryption(false);
    WCHAR name[VXDS_NAME_CHARS + 1] = {};
    object.get_name(name);
    name[VXDS_NAME_CHARS] = 0;
    const bool has_domain = object.has_attribute(VXDS_ATTR_USER_DOMAIN);
    const std::u16string domain =
        read_text_attribute(object, VXDS_ATTR_USER_DOMAIN, kListDomainBytes);
    std::basic_string<BYTE> sid(kListSidBytes, 0);
    DWORD sid_length = 0;
    if (object.has_attribute(VXDS_ATTR_USER_SID)) {
        sid_length = object.read_attribute(VXDS_ATTR_USER_SID, sid.data(), kListSidBytes, false);
    }
    const DWORD token_type = object.get_attribute_u32(VXDS_ATTR_TOKEN_TYPE);
    object.close();
    list.add_user_entry(id, name, sid_length != 0 ? sid.data() : nullptr, sid_length,
                        has_domain ? domain.c_str() : nullptr, token_type);
}

}  // namespace

void VXLX_client_manager::get_user_list(VXLX_user_list& list) {
    VXLX_trace_scope scope("VXLX_client_manager::get_user_list");
    if (!local_access_) {
        seams_.make_pipe_client()->get_user_list(list);
        return;
    }
    VXLX_datastore store(host_);
    open_datastore(store);
    VXLX_user_datastore_object folder(store);
    for (DWORD id = folder.next_object(true, nullptr); id != 0;
         id = folder.next_object(false, nullptr)) {
        add_entry(list, store, id);
    }
}

void VXLX_client_manager::remove_user(DWORD user_id, DWORD allow_remote) {
    VXLX_trace_scope scope("VXLX_client_manager::remove_user");
    if (!local_access_) {
        if (allow_remote == 0) VXLX_throw(VXLX_ERROR_NO_LOCAL_ACCESS);
        seams_.make_pipe_client()->remove_user(user_id);
        return;
    }
    // The machine's user list keeps its entry: the pre-boot side reads it.
    VXLX_datastore store(host_);
    open_datastore(store);
    VXLX_user_datastore_object object(store);
    object.open(user_id, true);
    object.delete_object();
}

void VXLX_client_manager::edit_user(const VXLX_sid& sid, const WCHAR* new_name,
                                    const WCHAR* display_name, const WCHAR* domain) {
    VXLX_trace_scope scope("VXLX_client_manager::edit_user");
    if (!local_access_) {
        seams_.make_pipe_client()->edit_user(sid, new_name, display_name, domain);
        return;
    }
    VXLX_user_list users;
    get_user_list(users);
    const VXLX_user_entry* entry = users.find_user_by_sid(sid);
    if (entry == nullptr) VXLX_throw(kUserNotFound);

    VXLX_datastore store(host_);
    open_datastore(store);
    VXLX_user_datastore_object object(store);
    object.open(entry->get_entry_user_id(), true);
    if (!is_empty(new_name)) {
        const std::u16string stored_domain =
            is_empty(domain) ? read_text_attribute(object, VXDS_ATTR_USER_DOMAIN,
                                                   kRenameDomainBytes)
                             : std::u16string(domain);
        object.set_name(qualified_name(stored_domain, new_name).c_str());
    }
    object.set_encryption(false);
    if (!is_empty(domain)) write_text_attribute(object, VXDS_ATTR_USER_DOMAIN, domain);
    if (!is_empty(display_name)) {
        write_text_attribute(object, VXDS_ATTR_USER_DISPLAY_NAME, display_name);
    }
    object.set_encryption(true);
    object.close();
}
