// The token record through the library's own datastore user: what the
// token saves in a datastore on disk loads back byte for byte.

#include <gtest/gtest.h>

#include "core/token.h"
#include "core/token_test_parts.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_user.h"
#include "vxlx/tok_config.h"

namespace {

// Creates a store, reopens it and creates a user there, then sends a filled token record through
// that user and back. The record's encoding is the measure: it is taken before the save and
// compared after the load.
TEST(TokenRecord, RoundTripsThroughADatastoreUser) {
    TempMachine machine;
    HostDouble host;
    VXLX_datastore store(host);
    store.create(machine.wide("store").c_str());
    store.close();
    store.open(machine.wide("store").c_str(), true);
    VXLX_datastore_user user(store);
    VXLX_token_config_record config{};
    config.max_length = 64;
    VXLX_user_key_info info{};
    info.key_length = 32;
    VXLX_auth_data key;
    key.set_data(token_test::pattern(32, 9).data(), 32);
    user.create(5, u"alice", &config, &info, VXTOK_TYPE_MULTI_FACTOR,
                HostDouble::default_algorithm_id, &key);

    token_test::PartFactory factory;
    VXLX_token token(&host, factory);
    token_test::fill_record(token.record());
    const vxlx::SecureBytes saved = token.record().encode();
    token.save_token_data(&user);
    // Without this clear, a load that did nothing would still pass the comparison below.
    token.clear_token_data();
    token.load_token_data(&user);

    EXPECT_EQ(token.record().encode(), saved);
    EXPECT_EQ(saved.size(), 2626u);
    // 5 is the ID the user was created with above.
    EXPECT_NO_THROW(token.check_token_data(5));
}

}  // namespace
