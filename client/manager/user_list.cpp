// The user list: a chain of owned entries, newest first. Freed one entry at
// a time so a long list never recurses through its destructors.

#include "vxlx/user_list.h"

#include <new>

#include "util/trace_scope.h"
#include "vxlx/error.h"

namespace {

// Keeps users in a singly linked chain in which the list owns the first entry and each entry owns
// the next. New entries go in at the head, and lookups walk from there, so the newest match wins.
// Callers get plain pointers into the chain, which are good only until the list is freed, assigned
// to or destroyed. A null text is stored as absent, and the getters hand it out as an empty
// string.
std::optional<std::u16string> copy_of(const WCHAR* text) {
    return text ? std::optional<std::u16string>(text) : std::nullopt;
}

}  // namespace

// Null means the entry was added without a SID that passed the check. Otherwise the pointer
// belongs to the entry and must not be freed.
PSID VXLX_user_entry::get_entry_sid() const noexcept {
    return sid_.empty() ? nullptr : const_cast<BYTE*>(sid_.data());
}

const WCHAR* VXLX_user_entry::get_entry_logon_name() const noexcept {
    return logon_name_ ? logon_name_->c_str() : u"";
}

const WCHAR* VXLX_user_entry::get_entry_domain() const noexcept {
    return domain_ ? domain_->c_str() : u"";
}

VXLX_user_list::~VXLX_user_list() { free_user_list(); }

VXLX_user_list& VXLX_user_list::operator=(VXLX_user_list&& other) noexcept {
    // Without this check a self-move would free the very entries it is meant to keep.
    if (this != &other) {
        free_user_list();
        first_ = std::move(other.first_);
    }
    return *this;
}

void VXLX_user_list::add_user_entry(DWORD user_id, const WCHAR* logon_name, const void* sid,
                                    std::size_t sid_length, const WCHAR* domain, DWORD token_type) {
    VXLX_trace_scope scope("VXLX_user_list::add_user_entry");
    try {
        std::unique_ptr<VXLX_user_entry> entry(new VXLX_user_entry);
        entry->user_id_ = user_id;
        entry->token_type_ = token_type;
        entry->logon_name_ = copy_of(logon_name);
        entry->domain_ = copy_of(domain);
        // A SID that does not match its length is dropped without an error; the entry is still
        // added, and find_user_by_sid will pass it over.
        if (VXLX_sid::is_valid_sid(sid, sid_length)) {
            const auto* bytes = static_cast<const BYTE*>(sid);
            entry->sid_.assign(bytes, bytes + sid_length);
        }
        // Linked only once complete: an allocation that fails earlier leaves the chain as it was.
        entry->next_ = std::move(first_);
        first_ = std::move(entry);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
}

// Null asks for the first entry, so a walk starts with null and ends when null comes back.
VXLX_user_entry* VXLX_user_list::next_user_entry(const VXLX_user_entry* entry) const noexcept {
    return entry ? entry->next_.get() : first_.get();
}

VXLX_user_entry* VXLX_user_list::find_user_by_id(DWORD user_id) const noexcept {
    for (VXLX_user_entry* e = first_.get(); e; e = e->next_.get())
        if (e->user_id_ == user_id) return e;
    return nullptr;
}

VXLX_user_entry* VXLX_user_list::find_user_by_sid(const VXLX_sid& sid) const {
    // Fetched before the walk, so an empty holder throws even when the list is empty.
    const PSID wanted = sid.get_sid();
    for (VXLX_user_entry* e = first_.get(); e; e = e->next_.get())
        if (!e->sid_.empty() && EqualSid(e->sid_.data(), wanted)) return e;
    return nullptr;
}

DWORD VXLX_user_list::count_user_entries() const noexcept {
    DWORD count = 0;
    for (const VXLX_user_entry* e = first_.get(); e; e = e->next_.get()) ++count;
    return count;
}

void VXLX_user_list::free_user_list() noexcept {
    while (first_) first_ = std::move(first_->next_);
}
