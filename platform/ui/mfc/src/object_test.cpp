// Run-time classes: IsKindOf along the chain of bases, CreateObject.

#include <gtest/gtest.h>

#include <memory>

#include "mfc/app.h"
#include "mfc/dialog.h"

namespace {

// Gives the tests a dialog class that can be created at run time. The test checks it against its
// bases, an unrelated class and null, then creates one through its run-time class.
class MadeByName : public CDialog {
    DECLARE_DYNCREATE(MadeByName)
};

IMPLEMENT_DYNCREATE(MadeByName, CDialog)

TEST(RunTimeClasses, IsKindOfFollowsTheBasesAndCreateObjectMakesTheClass) {
    MadeByName object;
    struct Case {
        const char* name;
        const CRuntimeClass* of;
        bool kind;
    };
    // The first four rows climb from the class to the root. CWinApp is not on that chain, and null
    // is refused before the walk starts.
    const Case cases[] = {
        {"its own class", RUNTIME_CLASS(MadeByName), true},
        {"the dialog base", RUNTIME_CLASS(CDialog), true},
        {"the window base", RUNTIME_CLASS(CWnd), true},
        {"the root", RUNTIME_CLASS(CObject), true},
        {"a sibling branch", RUNTIME_CLASS(CWinApp), false},
        {"no class", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(object.IsKindOf(c.of) != 0, c.kind);
    }
    EXPECT_STREQ(object.GetRuntimeClass()->m_lpszClassName, "MadeByName");

    // CreateObject returns a new object that the caller must delete, hence the unique_ptr.
    std::unique_ptr<CObject> made(RUNTIME_CLASS(MadeByName)->CreateObject());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetRuntimeClass(), RUNTIME_CLASS(MadeByName));
    EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(CDialog)));
    EXPECT_EQ(RUNTIME_CLASS(CWnd)->CreateObject(), nullptr);  // not creatable by name
}

}  // namespace
