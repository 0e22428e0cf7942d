#pragma once
// The list of enrolled users that get_user_list fills, locally from the
// datastore or from a pipe reply, and that the domain handlers and the
// service walk. Newest entry first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vxlx/sid.h"

// One user. Owns copies of its SID, logon name and domain.
class VXLX_user_entry {
public:
    DWORD get_entry_user_id() const noexcept { return user_id_; }
    DWORD get_entry_token_type() const noexcept { return token_type_; }
    // The SID copy (borrowed, valid while the entry lives) or null when the
    // entry has none; its length is 0 then.
    PSID get_entry_sid() const noexcept;
    DWORD get_entry_sid_length() const noexcept { return static_cast<DWORD>(sid_.size()); }
    // The text, or an empty text when the entry has none.
    const WCHAR* get_entry_logon_name() const noexcept;
    const WCHAR* get_entry_domain() const noexcept;

private:
    friend class VXLX_user_list;
    VXLX_user_entry() = default;

    std::unique_ptr<VXLX_user_entry> next_;
    DWORD user_id_ = 0;
    DWORD token_type_ = 0;
    std::vector<BYTE> sid_;  // empty: no SID
    std::optional<std::u16string> logon_name_;
    std::optional<std::u16string> domain_;
};

// Not thread-safe. Entries returned are borrowed and live until
// free_user_list or the list's end.
class VXLX_user_list {
public:
    VXLX_user_list() noexcept = default;
    ~VXLX_user_list();
    VXLX_user_list(VXLX_user_list&& other) noexcept = default;
    VXLX_user_list& operator=(VXLX_user_list&& other) noexcept;
    VXLX_user_list(const VXLX_user_list&) = delete;
    VXLX_user_list& operator=(const VXLX_user_list&) = delete;

    // A new entry in front. Null texts stay missing. The SID (`sid_length`
    // bytes at `sid`) is copied only when those bytes are exactly one valid
    // SID; otherwise the entry has none. Out of memory: 0xE0000001, the list
    // unchanged.
    void add_user_entry(DWORD user_id, const WCHAR* logon_name, const void* sid,
                        std::size_t sid_length, const WCHAR* domain, DWORD token_type);
    // Null gives the first entry, an entry the one after it; null at the end.
    VXLX_user_entry* next_user_entry(const VXLX_user_entry* entry) const noexcept;
    VXLX_user_entry* find_user_by_id(DWORD user_id) const noexcept;
    // The first entry with a SID equal to the holder's; entries without a SID
    // are skipped. An empty holder: 0xE0800004.
    VXLX_user_entry* find_user_by_sid(const VXLX_sid& sid) const;
    DWORD count_user_entries() const noexcept;
    void free_user_list() noexcept;

private:
    std::unique_ptr<VXLX_user_entry> first_;
};
