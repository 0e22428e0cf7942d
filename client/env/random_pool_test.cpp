// The random pool never hands back a buffer it could not fill.

#include "env/random_pool.h"

#include <gtest/gtest.h>

#include <array>

#include <openssl/rand.h>

#include "env/environment_test_installation.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"

// The pool's own method is the only way to make OpenSSL's source fail.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

int failing_bytes(unsigned char* buffer, int length) {
    for (int i = 0; i < length / 2; ++i) buffer[i] = 0xEE;  // a source that gave up halfway
    return 0;
}
int ok_status() { return 1; }

class FailingRandomSource {
public:
    FailingRandomSource() : previous_(RAND_get_rand_method()) {
        method_.bytes = &failing_bytes;
        method_.status = &ok_status;
        RAND_set_rand_method(&method_);
    }
    ~FailingRandomSource() { RAND_set_rand_method(previous_); }

private:
    RAND_METHOD method_{};
    const RAND_METHOD* previous_;
};

}  // namespace

TEST(RandomPool, FailingSourceThrowsAndLeavesNothingBehind) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    std::array<unsigned char, 48> buffer{};
    buffer.fill(0x11);
    {
        FailingRandomSource failing;
        try {
            environment.get_random(buffer.size(), buffer.data());
            ADD_FAILURE() << "a failed draw was reported as success";
        } catch (const VXLX_error& error) {
            EXPECT_EQ(error.code(), VXLX_ERROR_OUT_OF_MEMORY);
        }
    }
    EXPECT_EQ(buffer, (std::array<unsigned char, 48>{}));
    environment.get_random(buffer.size(), buffer.data());  // the pool works again
    EXPECT_NE(buffer, (std::array<unsigned char, 48>{}));
}
