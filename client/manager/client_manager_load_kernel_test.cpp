// Status reads of the machine object beside other openers, on the activated
// in-process machine: readers share the object, and a writer holding it
// makes readers wait for it, not fail.

#include "manager/client_manager.h"
#include "manager/client_manager_activation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/activated_machine_fixture.h"
#include "vxlx/datastore.h"
#include "vxlx/error.h"
#include "vxlx/machine_object.h"

namespace {

// The machine object as another opener of the store holds it.
struct HeldMachineObject {
    HeldMachineObject(HostDouble& host, const std::u16string& root, bool writable)
        : store(host), machine(store) {
        store.open((root + u"\\DataStore").c_str(), false);
        machine.open_machine(writable);
    }
    VXLX_datastore store;
    VXLX_machine_object machine;
};

// "ok" or the code a manager's status reads (activation state and crypt
// letters) ended with.
std::string status_reads(VXLX_client_manager& manager) {
    try {
        if (manager.get_activation_state() != VXLX_ACTIVATION_ACTIVE) return "not active";
        VXLX_crypt_letter table[VXLX_CRYPT_LETTER_COUNT] = {};
        manager.get_crypt_letters(table, DWORD(VXLX_CRYPT_LETTER_COUNT));
        return "ok";
    } catch (const VXLX_error& error) {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", error.code());
        return text;
    }
}

class ClientManagerLoadKernel : public ActivatedMachineFixture {
protected:
    void SetUp() override {
        ActivatedMachineFixture::SetUp();
        if (HasFatalFailure()) return;
        auto manager = make_client();
        activate(*manager);
        root_ = vxfs_root(*manager);
    }

    std::u16string root_;
};

TEST_F(ClientManagerLoadKernel, load_TwoReadersOfTheMachineObjectAtOnceBothSucceed) {
    const HeldMachineObject reader(host(), root_, false);
    auto manager = make_client();
    EXPECT_EQ(status_reads(*manager), "ok");
}

// The writer holds the object past the second an opener used to wait.
TEST_F(ClientManagerLoadKernel, load_AWriterHoldingTheObjectHasItsWaitingReadersAnsweredOnceItEnds) {
    auto writer = std::make_unique<HeldMachineObject>(host(), root_, true);
    std::vector<std::unique_ptr<VXLX_client_manager>> managers;
    for (int i = 0; i < 4; ++i) managers.push_back(make_client());
    std::vector<std::string> outcomes(managers.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < managers.size(); ++i)
        readers.emplace_back([&, i] { outcomes[i] = status_reads(*managers[i]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    writer.reset();
    for (auto& t : readers) t.join();
    for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "ok");
}

}  // namespace
