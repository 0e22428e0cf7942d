#pragma once
// For tests: the module started in this process for one test and shut down
// after it, so every test sees a fresh key table.

#include <gtest/gtest.h>

#include "core/alg_module.h"

namespace vxalg::test {

class StartedModule : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(module_attach()); }
    void TearDown() override { module_detach(); }
};

}  // namespace vxalg::test
