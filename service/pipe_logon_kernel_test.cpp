// A logon's requests through the service pipe on an activated in-process
// machine: the pipe server over the real client manager, the product's pipe
// client on the other end, and the residue check watching both.

#include "pipe_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "manager/client_manager.h"
#include "support/activated_machine_fixture.h"
#include "support/secret_residue.h"
#include "util/byte_buffer.h"
#include "vxlx/auth_data.h"
#include "vxlx/pipe_client.h"
#include "vxlx/pipe_protocol.h"
#include "vxlx/secure.h"
#include "vxlx/sid.h"
#include "win32/identity.h"
#include "win32/sync.h"

namespace {

class PipeLogonKernel : public ActivatedMachineFixture {};

}  // namespace

// A user without local access logs on through the service: the password is
// checked against the pre-boot keyboard and the user's stored record is
// decrypted with the disk key. Neither the password nor the user's key is
// left in freed memory of the client's or the service's side.
TEST_F(PipeLogonKernel, secrets_walk_of_a_logon_through_the_pipe_leaves_no_password_or_key) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    auto manager = make_client();
    activate(*manager);
    ASSERT_FALSE(HasFatalFailure());
    // The caller's own user: the pipe server decrypts only the caller's record.
    const win32::Principal me = win32::principal_of(win32::process_identity());
    const VXLX_sid sid(me.user.bytes().data(), me.user.bytes().size());
    const std::uint8_t credential[16] = {0x5a, 0x11, 0x3c, 0x97, 0xe2, 0x40, 0x8b, 0x6d,
                                         0x19, 0xf4, 0x27, 0xc8, 0x73, 0x0e, 0xb5, 0x62};
    const DWORD user_id = manager->add_user(u"ann", u"Ann", u"CORP", sid, credential,
                                            sizeof credential, nullptr, 0, 0);
    VXLX_auth_record stored{};
    manager->read_user_auth_record(user_id, stored);
    VXLX_auth_record user_key = stored;
    const DWORD algorithm = host().get_default_algorithm();
    manager->crypt_with_disk_key(algorithm, 0, 0, &user_key, sizeof user_key);
    ASSERT_GT(user_key.length, 0u);

    VXLX_pipe_server server(host(), host(), [this] {
        return std::shared_ptr<vxlx::ClientManagerOps>(std::make_shared<VXLX_client_manager>(host(), host()));
    });
    server.start_pipe_server();
    ASSERT_EQ(WaitForSingleObject(server.started_event(), 20000), WAIT_OBJECT_0);

    const char16_t password[] = u"Ann's pässword 4711";
    SecretResidue residue;
    residue.plant("password", password);
    residue.plant("user key", std::span<const std::uint8_t>(user_key.data, user_key.length));
    const VXLX_pipe_client client;
    {
        VXLX_byte_buffer request, reply;
        std::uint8_t header[VXLX_PIPE_HEADER_SIZE];
        VXLX_pipe_client::make_header(header, VXLX_PIPE_CHECK_PASSWORD_KEYBOARD);
        request.append(header, sizeof header);
        request.append(password, sizeof password);
        client.transact(request.data(), request.length(), reply);
        ASSERT_GE(reply.length(), VXLX_PIPE_HEADER_SIZE + 4u);
        DWORD status = 1;
        std::memcpy(&status, reply.data() + 8, sizeof status);
        EXPECT_EQ(status, 0u);
    }
    VXLX_auth_record record = stored;
    client.crypt_with_disk_key(algorithm, 0, 0, &record, sizeof record);
    EXPECT_EQ(std::memcmp(&record, &user_key, sizeof record), 0) << "the service decrypted another record";
    vxlx::secure_zero(&record, sizeof record);
    vxlx::secure_zero(&user_key, sizeof user_key);
    server.stop_pipe_server();
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}
