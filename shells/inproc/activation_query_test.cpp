// The activator's activation query over the context's client manager, with
// the recording fake lent to the context.

#include <gtest/gtest.h>

#include "context_test_fixture.h"
#include "inproc_classes.h"

namespace {

using namespace domain_test;

// Runs QueryActivationState on a real activator while the fake client manager supplies the state
// or the failure. Each test sets up fake_, makes the call, then checks the returned value and the
// byte. The fixture holds one reference to the activator, released while module_lock_ still
// exists.
class ActivationQuery : public ContextTest {
protected:
    ActivationQuery() : activator_(new com::Standalone<CVxLxActivator>(&module_lock_)) {
        activator_->AddRef();
    }
    ~ActivationQuery() override { activator_->Release(); }

    com::ServerModule module_lock_;
    CVxLxActivator* activator_;
};

TEST_F(ActivationQuery, StatesOneToThreeAreActivatedAndTheDetailIsNeverTwo) {
    struct Case {
        DWORD state;
        HRESULT expected;
    };
    // Both neighbours of the range 1 to 3 are included, 0 and 4.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 0}};
    for (const Case& c : cases) {
        fake_.activation_state = c.state;
        // Starts at 7 so that a 0 afterwards proves the call wrote it.
        BYTE detail_is_two = 7;
        EXPECT_EQ(activator_->QueryActivationState(&detail_is_two), c.expected) << c.state;
        EXPECT_EQ(detail_is_two, 0) << c.state;
    }
    EXPECT_TRUE(fake_.called("get_activation_state_ex"));
    EXPECT_FALSE(fake_.called("get_activation_state"));
}

TEST_F(ActivationQuery, AFailedQueryIsNotActivatedAndLeavesNoException) {
    fake_.activation_state = 1;
    fake_.fail("get_activation_state_ex", 0xE0800003);
    BYTE detail_is_two = 7;
    EXPECT_EQ(activator_->QueryActivationState(&detail_is_two), 0);
    EXPECT_EQ(detail_is_two, 0);
}

}  // namespace
