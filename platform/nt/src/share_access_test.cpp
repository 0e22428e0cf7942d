// Share access: which second opens conflict with a first by access and
// sharing, and that removing both leaves nothing counted.

#include <gtest/gtest.h>

#include "nt/file_object.h"

namespace {

// Each row counts a first open, checks a second against it, and then removes what was counted.
TEST(ShareAccess, OpensConflictByAccessAndSharing) {
    // The access and sharing of both opens, and the status expected for the second; the first is
    // set without a check.
    struct Case {
        const char* name;
        ACCESS_MASK first_access;
        ULONG first_share;
        ACCESS_MASK second_access;
        ULONG second_share;
        NTSTATUS second;
    };
    const Case cases[] = {
        {"readers sharing read", FILE_READ_DATA, FILE_SHARE_READ, FILE_READ_DATA,
         FILE_SHARE_READ, STATUS_SUCCESS},
        {"writer after a reader that shares read only", FILE_READ_DATA, FILE_SHARE_READ,
         FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, STATUS_SHARING_VIOLATION},
        {"reader not sharing with a writer", FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
         FILE_READ_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        {"attributes only never conflict", FILE_READ_DATA, 0, FILE_READ_ATTRIBUTES, 0,
         STATUS_SUCCESS},
        {"delete needs delete sharing", FILE_READ_DATA, FILE_SHARE_READ, DELETE,
         FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each row, so no count carries over to the next.
        FILE_OBJECT first{}, second{};
        SHARE_ACCESS share{};
        IoSetShareAccess(c.first_access, c.first_share, &first, &share);
        // Update is TRUE, so a second open that is allowed is counted at once and needs its own
        // removal.
        EXPECT_EQ(IoCheckShareAccess(c.second_access, c.second_share, &second, &share, TRUE),
                  c.second);
        IoRemoveShareAccess(&first, &share);
        // A refused open was never counted. The attributes-only open succeeds without being
        // counted either, and its removal does nothing.
        if (c.second == STATUS_SUCCESS) IoRemoveShareAccess(&second, &share);
        EXPECT_EQ(share.OpenCount, 0u);
        EXPECT_EQ(share.Readers + share.Writers + share.Deleters, 0u);
    }
}

}  // namespace
