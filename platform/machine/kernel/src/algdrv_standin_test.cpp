// The algorithm-driver stand-in: both control majors answer with the
// backend's table; the builtin cipher keeps the algorithm table's rules;
// a test-tree module loads; counts, failures and handle rules.

#include "machine/algdrv_standin.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/kernel_fixture.h"
#include "nt/device.h"
#include "nt/irp.h"

namespace {

using machine::AlgBackend;
using machine::AlgEntry;

class AlgStandIn : public KernelFixture {
protected:
    VXALG_interface_request ask(const char16_t* name, bool internal, NTSTATUS& status) {
        VXALG_interface_request request{};
        request.tag = VXALG_INTERFACE_REQUEST_TAG;
        request.version = VXALG_INTERFACE_REQUEST_VERSION;
        request.status = 0xFFFFFFFF;
        PDEVICE_OBJECT device = kernel().device(name);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_VXALG_GET_INTERFACE, device, &request,
                                                 sizeof request, &request, sizeof request, internal,
                                                 &event, &io);
        status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = io.Status;
        }
        return request;
    }
};

TEST_F(AlgStandIn, BothMajorsAnswerWithTheBackendsTable) {
    std::unique_ptr<AlgBackend> backend;
    ASSERT_EQ(AlgBackend::open("builtin:test", backend, 0x20), STATUS_SUCCESS);
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"03", *backend), STATUS_SUCCESS);
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"", *backend), STATUS_SUCCESS);
    EXPECT_EQ(machine::install_alg_driver(kernel(), u"03", *backend), STATUS_OBJECT_NAME_COLLISION);
    for (const char16_t* name : {u"\\Device\\VXALG03", u"\\Device\\VXALG"}) {
        for (bool internal : {false, true}) {
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            VXALG_interface_request answer = ask(name, internal, status);
            ASSERT_EQ(status, STATUS_SUCCESS);
            const DWORD answered = answer.status;
            EXPECT_EQ(answered, 0u);
            VXALG_interface table{};
            std::memcpy(&table, answer.table, sizeof table);
            EXPECT_EQ(std::memcmp(&table, &backend->table(), sizeof table), 0);
            VXALG_info info{};
            table.get_info(&info);
            EXPECT_EQ(info.algorithm_id, 0x20u);
            EXPECT_EQ(table.reserved[0], nullptr);
        }
    }
    EXPECT_EQ(backend->calls(AlgEntry::get_info), 4u);
}

TEST(AlgBackendTest, BuiltinTestBlocksBytesAndHandleRules) {
    std::unique_ptr<AlgBackend> backend;
    ASSERT_EQ(AlgBackend::open("builtin:test", backend), STATUS_SUCCESS);
    const VXALG_interface& t = backend->table();
    BYTE key[40];
    for (int i = 0; i < 40; ++i) key[i] = BYTE(i + 1);
    DWORD handle = 0;
    ASSERT_EQ(t.set_key(VXALG_KEY_FLAGS_ANY_LENGTH, 40, key, &handle), VXALG_OK);
    EXPECT_EQ(backend->key_of(handle), std::vector<BYTE>(key, key + 32)) << "cut to 32 bytes";
    EXPECT_EQ(t.set_key(VXALG_KEY_FLAGS_STRICT, 40, key, &handle + 0), VXALG_E_KEY_TOO_LONG);

    // Block k of a run is what the backend makes of block first + k alone.
    std::vector<BYTE> run(3 * 512);
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = BYTE(i * 7);
    const std::vector<BYTE> plain = run;
    ASSERT_EQ(t.crypt_blocks(VXALG_MODE_ENCRYPT, handle, 7, 512, 3, run.data()), VXALG_OK);
    EXPECT_NE(run, plain);
    for (DWORD k = 0; k < 3; ++k) {
        std::vector<BYTE> one(plain.begin() + k * 512, plain.begin() + (k + 1) * 512);
        ASSERT_EQ(t.crypt_blocks(VXALG_MODE_ENCRYPT, handle, 7 + k, 512, 1, one.data()), VXALG_OK);
        EXPECT_TRUE(std::equal(one.begin(), one.end(), run.begin() + k * 512)) << k;
    }
    ASSERT_EQ(t.crypt_blocks(VXALG_MODE_DECRYPT, handle, 7, 512, 3, run.data()), VXALG_OK);
    EXPECT_EQ(run, plain);

    for (DWORD length : {1u, 2u, 7u, 33u}) {
        std::vector<BYTE> bytes(plain.begin(), plain.begin() + length);
        ASSERT_EQ(t.crypt_bytes(VXALG_MODE_ENCRYPT, handle, 0x01020304, length, bytes.data()), VXALG_OK);
        EXPECT_FALSE(std::equal(bytes.begin(), bytes.end(), plain.begin())) << length;
        ASSERT_EQ(t.crypt_bytes(VXALG_MODE_DECRYPT, handle, 0x01020304, length, bytes.data()), VXALG_OK);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), plain.begin())) << length;
    }

    ASSERT_EQ(t.release_key(handle), VXALG_OK);
    EXPECT_EQ(t.release_key(handle), VXALG_E_BAD_HANDLE);
    EXPECT_EQ(t.crypt_blocks(VXALG_MODE_ENCRYPT, handle, 0, 512, 1, run.data()), VXALG_E_BAD_HANDLE);
    EXPECT_EQ(t.crypt_bytes(VXALG_MODE_ENCRYPT, handle, 0, 4, run.data()), VXALG_E_BAD_HANDLE);
    EXPECT_EQ(backend->key_of(handle), std::nullopt);
    EXPECT_EQ(backend->calls(AlgEntry::crypt_blocks), 6u);
    EXPECT_EQ(backend->calls(AlgEntry::release_key), 2u);
}

TEST(AlgBackendTest, NthCallFailsOnceOrFromThenOn) {
    std::unique_ptr<AlgBackend> backend;
    ASSERT_EQ(AlgBackend::open("builtin:identity", backend), STATUS_SUCCESS);
    const VXALG_interface& t = backend->table();
    BYTE key[32] = {1};
    DWORD handle = 0;
    backend->fail_nth(AlgEntry::set_key, 2);
    EXPECT_EQ(t.set_key(0, 32, key, &handle), VXALG_OK);
    EXPECT_EQ(t.set_key(0, 32, key, &handle), VXALG_E_NO_MEMORY);
    EXPECT_EQ(t.set_key(0, 32, key, &handle), VXALG_OK);
    BYTE data[512] = {9};
    backend->fail_nth(AlgEntry::crypt_blocks, 1, true, 0xA1000009);
    EXPECT_EQ(t.crypt_blocks(1, handle, 0, 512, 1, data), 0xA1000009u);
    EXPECT_EQ(t.crypt_blocks(1, handle, 0, 512, 1, data), 0xA1000009u);
    backend->fail_nth(AlgEntry::crypt_blocks, 0);
    EXPECT_EQ(t.crypt_blocks(1, handle, 0, 512, 1, data), VXALG_OK);
    EXPECT_EQ(data[0], 9) << "identity leaves data unchanged";
}

TEST(AlgBackendTest, ModuleLoadsByPathAndBadSpecsAreRefused) {
    std::unique_ptr<AlgBackend> backend;
    const std::string module = std::string(VX_TEST_INSTALL_DIR) + "/VxAlgs/VXALG12.DLL";
    ASSERT_EQ(AlgBackend::open("module:" + module, backend), STATUS_SUCCESS);
    EXPECT_EQ(backend->algorithm_id(), 0x12u);
    const VXALG_interface& t = backend->table();
    BYTE key[32] = {5};
    DWORD handle = 0;
    ASSERT_EQ(t.set_key(0, 32, key, &handle), VXALG_OK);
    EXPECT_EQ(backend->key_of(handle), std::vector<BYTE>(key, key + 32));
    ASSERT_EQ(t.release_key(handle), VXALG_OK);
    BYTE data[512] = {};
    EXPECT_EQ(t.crypt_blocks(1, handle, 0, 512, 1, data), VXALG_E_BAD_HANDLE);

    std::unique_ptr<AlgBackend> other;
    EXPECT_EQ(AlgBackend::open("module:" + std::string(VX_TEST_INSTALL_DIR) + "/VxAlgs/VXALG13.DLL", other),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(AlgBackend::open("module:/nonexistent.DLL", other), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(AlgBackend::open("builtin:nothing", other), STATUS_INVALID_PARAMETER);
}

}  // namespace
