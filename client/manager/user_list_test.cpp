// The user list: order, lookups by id and SID, missing texts and SIDs that
// do not fit their length.

#include "vxlx/user_list.h"

#include <gtest/gtest.h>

#include "vxlx/error.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a list of four entries with differing gaps, then checks the walk order, the lookups and
// what the getters give for absent values. A second test fills a list long enough that freeing it
// by nested destructors would go 200000 calls deep. Two SIDs that differ in a single byte show
// that the lookup compares whole SIDs.
const Bytes administrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
const Bytes users = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};

// Copies into a string so that comparisons are by content and not by pointer.
std::u16string text(const WCHAR* t) { return t; }

TEST(UserList, WalksNewestFirstAndFindsByIdAndSid) {
    VXLX_user_list list;
    EXPECT_EQ(list.next_user_entry(nullptr), nullptr);
    list.add_user_entry(1, u"A", users.data(), users.size(), u"DOM", 0x01000000);
    list.add_user_entry(2, u"B", administrators.data(), administrators.size(), nullptr, 0);
    list.add_user_entry(3, u"C", nullptr, 0, u"DOM", 0);   // no SID, in front of B
    // 15 bytes under a count byte that calls for 16.
    Bytes short_sid = administrators;
    short_sid.pop_back();
    list.add_user_entry(4, nullptr, short_sid.data(), short_sid.size(), nullptr, 0);

    std::vector<std::u16string> names;
    for (auto* e = list.next_user_entry(nullptr); e; e = list.next_user_entry(e))
        names.push_back(text(e->get_entry_logon_name()));
    // Added as 1 to 4 and walked as 4 to 1; the empty name in front is entry 4, whose name was
    // null.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"C", u"B", u"A"}));
    EXPECT_EQ(list.count_user_entries(), 4u);

    // The walk has to get past entries 4 and 3, which hold no SID, before it reaches B.
    const VXLX_user_entry* b = list.find_user_by_sid(VXLX_sid(u"S-1-5-32-544"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->get_entry_user_id(), 2u);
    EXPECT_EQ(text(b->get_entry_domain()), u"");
    EXPECT_EQ(b->get_entry_sid_length(), 16u);
    EXPECT_EQ(list.find_user_by_sid(VXLX_sid(u"S-1-5-32-545"))->get_entry_user_id(), 1u);
    EXPECT_EQ(list.find_user_by_sid(VXLX_sid(u"S-1-5-18")), nullptr);

    const VXLX_user_entry* bad_sid = list.find_user_by_id(4);
    ASSERT_NE(bad_sid, nullptr);
    EXPECT_EQ(bad_sid->get_entry_sid(), nullptr);  // a SID that does not fit its length is dropped
    EXPECT_EQ(bad_sid->get_entry_sid_length(), 0u);
    EXPECT_EQ(list.find_user_by_id(3)->get_entry_sid(), nullptr);
    EXPECT_EQ(text(list.find_user_by_id(1)->get_entry_domain()), u"DOM");
    EXPECT_EQ(list.find_user_by_id(1)->get_entry_token_type(), 0x01000000u);
    EXPECT_EQ(list.find_user_by_id(9), nullptr);

    // An empty holder is an error and not a miss: it must throw instead of returning null.
    try {
        list.find_user_by_sid(VXLX_sid());
        ADD_FAILURE() << "an empty holder was accepted";
    } catch (const VXLX_error& e) {
        EXPECT_EQ(e.code(), VXLX_ERROR_INVALID_SID);
    }

    // Freeing by hand leaves an empty list, which the destructor can go over again without harm.
    list.free_user_list();
    EXPECT_EQ(list.count_user_entries(), 0u);
    EXPECT_EQ(list.next_user_entry(nullptr), nullptr);
}

TEST(UserList, ALongListIsFreedWithoutRecursion) {
    VXLX_user_list list;
    for (DWORD id = 0; id < 200000; ++id) list.add_user_entry(id, nullptr, nullptr, 0, nullptr, 0);
    // The point of the test comes after this line, when the list goes out of scope and its
    // destructor runs.
    EXPECT_EQ(list.count_user_entries(), 200000u);
}

}  // namespace
