// Start-up, shut-down, the information record, the entry table and the
// pre-boot image.

#include "core/alg_module.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/aes_known_answers.h"
#include "core/alg_test_hooks.h"
#include "core/fips186.h"
#include "core/key_table.h"
#include "core/no_destructor.h"
#include "vxlx/module_signature.h"

namespace vxalg {
namespace {

// Start-up runs a list of self-tests under a mutex, makes the key table and only then sets the
// started flag. VXALG_get_interface reads that flag without the mutex and fills the caller's table
// of entry points once it is set. Shut-down takes the same mutex, clears the flag first and then
// drops the keys and the generator state. The list of tests sits in the same shared state, so a
// test scope can swap it before start-up.
bool cipher_self_test() noexcept { return aes_self_test(); }
bool hash_self_test() noexcept { return sha1_self_test(); }

// The generator's test is part of the cipher's in the order start-up
// reports them; it also reseeds the process's generator.
constexpr SelfTest kStandardTests[] = {cipher_self_test, fips186_self_test, hash_self_test};

struct ModuleState {
    std::mutex mutex;  // start-up and shut-down against each other
    std::atomic<bool> started{false};
    std::span<const SelfTest> tests{kStandardTests};
};

ModuleState& state() {
    static NoDestructor<ModuleState> instance;
    return instance.get();
}

VXALG_info make_info() {
    VXALG_info info{};
    info.algorithm_id = 0x12;
    info.flags = 0x0004002B;
    // The record starts zeroed and the copy stops one byte short of the field, so the name stays
    // terminated at whatever length.
    std::strncpy(info.name, "FIPS AES (256 bit)", sizeof info.name - 1);
    info.block_size = 16;
    info.value_76 = 14;
    info.value_80 = 2;
    info.min_key_bytes = 32;
    info.max_key_bytes = 32;
    info.value_88 = 16;
    info.value_90 = 24;
    return info;
}

const void* get_boot_image(DWORD* size) {
    if (size != nullptr) *size = BOOT_IMAGE_BYTES;
    return vxalg_boot_image;
}

}  // namespace

std::span<const SelfTest> standard_self_tests() noexcept { return kStandardTests; }

bool module_attach() noexcept {
    ModuleState& s = state();
    std::lock_guard lock(s.mutex);
    // Starts are not counted: a repeated call succeeds without running the tests again, and a
    // single module_detach ends them all.
    if (s.started) return true;
    // The mutex is held while the tests run and is not recursive, so a self-test must not call
    // module_attach or module_detach. The first failure ends the loop with the flag still clear,
    // and a later call begins again from the first test.
    for (const SelfTest test : s.tests) {
        if (!test()) return false;
    }
    if (!key_table_create()) return false;
    s.started = true;
    return true;
}

void module_detach() noexcept {
    ModuleState& s = state();
    // Runs whether or not start-up succeeded, so generator state left by a start that failed
    // halfway is released too.
    std::lock_guard lock(s.mutex);
    s.started = false;
    key_table_destroy();
    fips186_release();
}

bool module_started() noexcept { return state().started; }

const VXALG_info& alg_info() noexcept {
    static const VXALG_info info = make_info();
    return info;
}

namespace test {

ScopedSelfTests::ScopedSelfTests(std::span<const SelfTest> tests) {
    ModuleState& s = state();
    std::lock_guard lock(s.mutex);
    saved_ = std::exchange(s.tests, tests);
}

ScopedSelfTests::~ScopedSelfTests() {
    ModuleState& s = state();
    std::lock_guard lock(s.mutex);
    s.tests = saved_;
}

}  // namespace test
}  // namespace vxalg

extern "C" DWORD VXALG_get_interface(VXALG_interface* table) {
    if (table == nullptr) return VXALG_E_BAD_FLAGS;
    *table = VXALG_interface{};
    // The table has been zeroed by now, so a caller refused here holds null entries rather than
    // stale pointers.
    if (!vxalg::module_started()) return vxalg::VXALG_E_NOT_STARTED;
    table->get_info = VXALG_get_info;
    table->set_key = VXALG_set_key;
    table->update_key = VXALG_update_key;
    table->release_key = VXALG_release_key;
    table->crypt = VXALG_crypt;
    table->crypt_bytes = VXALG_crypt_bytes;
    table->crypt_blocks = VXALG_crypt_blocks;
    table->generate_key = VXALG_generate_key;
    table->get_boot_image = vxalg::get_boot_image;
    return VXALG_OK;
}
