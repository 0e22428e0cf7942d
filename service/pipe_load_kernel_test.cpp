// Many clients of the service pipe at once on an activated in-process
// machine: the pipe server over the real client manager, the product's pipe
// client in 64 threads sending the read-only status requests mixed.

#include "pipe_server.h"

#include <gtest/gtest.h>

#include <memory>

#include "manager/client_manager.h"
#include "support/activated_machine_fixture.h"
#include "support/status_load.h"
#include "win32/sync.h"

namespace {

class PipeLoadKernel : public ActivatedMachineFixture {};

TEST_F(PipeLoadKernel, load_SixtyFourClientsOfMixedStatusRequestsAreAllAnswered) {
    auto manager = make_client();
    activate(*manager);
    ASSERT_FALSE(HasFatalFailure());
    VXLX_pipe_server server(host(), host(), [this] {
        return std::shared_ptr<vxlx::ClientManagerOps>(std::make_shared<VXLX_client_manager>(host(), host()));
    });
    server.start_pipe_server();
    ASSERT_EQ(WaitForSingleObject(server.started_event(), 20000), WAIT_OBJECT_0);

    test_support::StatusLoad load;
    load.clients = 64;
    load.per_client = 6;
    const test_support::StatusLoadResult result = test_support::run_status_load(load);
    EXPECT_EQ(result.successes, 64u * 6) << result.text();
    EXPECT_EQ(result.error_count(), 0u) << result.text();
    EXPECT_EQ(result.refused, 0u);
    EXPECT_EQ(result.unanswered, 0u);
    server.stop_pipe_server();
}

}  // namespace
