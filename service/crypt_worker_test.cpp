// The crypt worker over the recording disk manager and a real datastore in
// a temporary VXFS folder: what a pass does in each machine state, the
// removable-drive policy, stopping mid-conversion, a worker that dies, and
// the retry after a failed pass.

#include "crypt_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <thread>

#include "support/client_manager_fakes.h"
#include "support/host_double.h"
#include "support/recording_sink.h"
#include "support/slot_device.h"
#include "support/temp_machine.h"
#include "vaultrix/driver_records.h"
#include "vxlx/auth_data.h"
#include "vxlx/datastore.h"
#include "vxlx/machine_object.h"
#include "win32/clock_test_hooks.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;

// The zero timeout makes this a look, not a wait; a wait that fails also reads as "not set".
bool is_set(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The lines are copied once, so begin and end belong to the same list even while the worker goes
// on tracing.
bool has_line_with(const RecordingSink& sink, const std::string& text) {
    const auto lines = sink.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != line.npos; });
}

// Polls in real time; false when `done` did not come true within 10 s.
template <class Done>
bool eventually(Done done) {
    // 2000 turns of 5 ms make the 10 s. The sleep is the standard library's, so a fake clock in
    // use does not shorten it.
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look after the last sleep, so that what came true during those 5 ms still counts.
    return done();
}

// The letter keeps the case it is given; several tests mix cases on purpose.
VXLX_crypt_letter entry(char letter, DWORD mode) { return {BYTE(letter), mode}; }

// Path to content of every regular file below the folder. Two such maps are equal only if no file
// was added, removed or changed in between, which is how a test shows that a pass wrote nothing.
std::map<std::string, std::string> files_under(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[item.path().string()] = bytes.str();
    }
    return files;
}

// A machine whose datastore holds a machine record keyed by the fake disk
// manager's disk key, the crypt events on a slot-keeping device, and a
// worker started on demand and stopped at the end.
class CryptWorkerTest : public ::testing::Test {
protected:
    // The fake disk hands out the same key bytes that store_record() uses for the record; were
    // they to differ, a pass could not read the record. The machine starts as activated, so a test
    // about deactivation must clear that itself before storing.
    CryptWorkerTest() {
        fakes_.disk.installed = true;
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
        host_.generate_key(HostDouble::default_algorithm_id, &disk_key_);
        fakes_.disk.key.assign(disk_key_.get_data(), disk_key_.get_data() + disk_key_.get_length());
        record_.version = VXLX_MACHINE_RECORD_VERSION;
        record_.activated = 1;
    }
    // Runs before any member is destroyed, so the worker is stopped while the host, the fakes and
    // the device it was given still exist. A test that stopped it already comes here with a second
    // stop.
    ~CryptWorkerTest() override { events_.stop_crypt_worker(); }

    // Writes record_ as the machine's record.
    void store_record() {
        // The folder has to be there before the datastore file is created in it; one test removes
        // it between its rounds.
        std::filesystem::create_directories(machine_.path("vxfs"));
        VXLX_datastore store(host_);
        store.create((machine_.wide("vxfs") + u"\\DataStore").c_str());
        VXLX_machine_object machine(store);
        machine.create_machine(u"PC", record_, HostDouble::default_algorithm_id, &disk_key_);
    }

    // Starts the worker and waits until its first pass is over: sync is set
    // here as the worker sets it, so it is clear only once that pass ended
    // (between the worker's "started" and its own setting of sync, a clear
    // sync would say nothing).
    void start() {
        // Needs a worker that is not running yet. A failed ASSERT_TRUE in this helper returns from
        // the helper alone, and the test goes on with its next line.
        SetEvent(events_.sync_event());
        start_crypt_worker(events_, host_, fakes_);
        ASSERT_TRUE(eventually([&] { return is_set(events_.started_event()); }));
        ASSERT_TRUE(eventually([&] { return !is_set(events_.sync_event()); }));
    }
    // Wakes the worker as a client does and waits until the pass is over.
    void wake_and_wait() {
        // Relies on the pass before being over, as start() leaves it: sync is clear here, so its
        // next clearing belongs to this wake-up.
        SetEvent(events_.sync_event());
        ASSERT_TRUE(eventually([&] { return !is_set(events_.sync_event()); }));
    }
    // The disk calls the passes made (the worker is stopped first).
    std::vector<std::string> disk_calls() {
        // With the worker stopped the list can no longer grow while it is read. A test that wants
        // further passes after this has to start a worker again.
        events_.stop_crypt_worker();
        return fakes_.seam_calls();
    }
    // The tests take 0xFF here for "no drive is being converted".
    std::uint8_t published_letter() {
        return read_slot(device_, CRYPT_SLOT_PROGRESS)[VXDRV_crypt_progress_at::drive_letter];
    }

    // Members are built in this order and destroyed in reverse: events_ is given host_ and
    // device_, so it has to come after both. The key and the record are filled in by the
    // constructor's body, when everything exists.
    TempMachine machine_;
    HostDouble host_;
    RecordingSink sink_;
    ClientManagerFakes fakes_;
    SlotDevice device_;
    VXLX_crypt_events events_{host_, nullptr, device_};
    VXLX_auth_data disk_key_;
    VXLX_machine_record record_{};
};

}  // namespace

// Two passes, the one at the start and the one woken, each ask whether the product is installed
// and go no further on "no".
TEST_F(CryptWorkerTest, NotInstalledOnlyPublishesIdle) {
    fakes_.disk.installed = false;
    start();
    wake_and_wait();
    EXPECT_EQ(published_letter(), 0xFF);
    // A lower bound, because idle is published before the first pass as well as after a pass.
    EXPECT_GE(device_.stores(CRYPT_SLOT_PROGRESS), 2);
    // The stop's own wake-up ends its pass before asking anything.
    EXPECT_EQ(disk_calls(), (std::vector<std::string>{"disk.is_installed", "disk.is_installed"}));
}

// The first pass converts, the wake-up during the pause must not, and resuming brings a pass of
// its own without the test setting sync: two conversions in all.
TEST_F(CryptWorkerTest, APausedWakeUpDoesNothingButGoIdle) {
    store_record();
    start();
    // All calls are counted, not just conversions: a paused wake-up may not even ask whether the
    // product is installed.
    const std::size_t before = fakes_.seam_calls().size();
    events_.pause_crypt_worker();  // returns only once the worker went idle
    wake_and_wait();
    EXPECT_EQ(fakes_.seam_calls().size(), before);
    events_.resume_crypt_worker();
    ASSERT_TRUE(eventually([&] { return !is_set(events_.sync_event()); }));
    EXPECT_EQ(fakes_.count("disk.apply_cryption"), 2u);
}

// Runs one pass over a table with one lower-case and one upper-case letter and checks the order of
// the disk calls, the table handed over and the files on disk.
TEST_F(CryptWorkerTest, APassAppliesTheRecordsTableAndLeavesTheRecordAlone) {
    record_.crypt_table[0] = entry('c', VXLX_CRYPT_MODE_WHOLE);
    record_.crypt_table[1] = entry('D', VXLX_CRYPT_MODE_FIRST_TENTH);
    store_record();
    // Taken before the worker starts and compared after disk_calls() has stopped it, so no pass
    // can write between the comparison and the end.
    const auto stored = files_under(machine_.path("vxfs"));
    start();
    const auto calls = disk_calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
              (std::vector<std::string>{"disk.is_installed", "disk.open", "disk.get_vxfs_root",
                                        "disk.get_disk_key", "disk.get_drive_crypt_states",
                                        "disk.apply_cryption"}));
    // The whole table goes to the disk manager, unused entries included, not just the two that
    // were filled.
    ASSERT_EQ(fakes_.last_apply_table.size(), 26u);
    EXPECT_EQ(fakes_.last_apply_table[0].drive_letter, 'c');
    EXPECT_EQ(DWORD(fakes_.last_apply_table[1].crypt_mode), VXLX_CRYPT_MODE_FIRST_TENTH);
    EXPECT_FALSE(fakes_.called("disk.remove"));
    EXPECT_EQ(files_under(machine_.path("vxfs")), stored);
    EXPECT_FALSE(has_line_with(sink_, "Error"));
}

// The hook runs on the worker's thread in the middle of a conversion and opens the same datastore
// again. If the pass still kept it from others, the open would throw, the count would stay 0 and
// the pass would trace an error.
TEST_F(CryptWorkerTest, TheDatastoreIsFreeWhileTheDrivesConvert) {
    store_record();
    fakes_.disk.chunks.assign(1, VXLX_crypt_progress{0, 'c', 1, 50, 10});
    // Raised on the worker's thread and read on the test's, hence atomic.
    std::atomic<int> opened{0};
    fakes_.disk.before_chunk = [&](std::size_t) {
        VXLX_datastore store(host_);
        store.open((machine_.wide("vxfs") + u"\\DataStore").c_str(), true);
        VXLX_machine_object machine(store);
        machine.open_machine(true);
        // Reached only when both opens have returned.
        ++opened;
    };
    start();
    events_.stop_crypt_worker();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_FALSE(has_line_with(sink_, "Error during cryption"));
}

// The first round leaves nothing to decrypt and must end with the removal and both events set; the
// second reports work left and must do neither, so that the boot protection stays while a drive
// still needs it.
TEST_F(CryptWorkerTest, DeactivationDecryptsEverythingThenRemovesWhenNothingIsLeft) {
    for (const bool work_left : {false, true}) {
        SCOPED_TRACE(work_left);
        record_.activated = 0;
        record_.crypt_table[0] = entry('c', VXLX_CRYPT_MODE_WHOLE);
        record_.crypt_table[1] = entry('e', VXLX_CRYPT_MODE_FIRST_TENTH);
        // A fresh set of fakes drops the calls and the table of the round before, and with them
        // the settings, which are therefore made again. No worker is running at this point:
        // disk_calls() stopped the last one.
        fakes_ = ClientManagerFakes{};
        fakes_.disk.installed = true;
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
        fakes_.disk.key.assign(disk_key_.get_data(), disk_key_.get_data() + disk_key_.get_length());
        fakes_.disk.crypt_work = work_left;
        std::filesystem::remove_all(machine_.path("vxfs"));
        store_record();
        // This event is reached through the class, not through events_, and the first round leaves
        // it set; without the reset the second round would find it set and fail.
        ResetEvent(VXLX_crypt_events::deactivate_complete_event());
        ResetEvent(events_.decrypt_deactivate_complete_event());
        start();
        const auto calls = disk_calls();
        ASSERT_EQ(fakes_.last_apply_table.size(), 26u);
        // The record asks for encryption of c and e, but every mode handed over is 0; the letters
        // stay, as the next check shows for e.
        for (const auto& e : fakes_.last_apply_table) EXPECT_EQ(DWORD(e.crypt_mode), 0u);
        EXPECT_EQ(fakes_.last_apply_table[1].drive_letter, 'e');
        const auto tail = std::find(calls.begin(), calls.end(), "disk.apply_cryption");
        ASSERT_NE(tail, calls.end());
        const std::vector<std::string> expected =
            work_left ? std::vector<std::string>{"disk.apply_cryption", "disk.has_crypt_work"}
                      : std::vector<std::string>{"disk.apply_cryption", "disk.has_crypt_work",
                                                 "disk.remove"};
        EXPECT_EQ(std::vector<std::string>(tail, tail + expected.size()), expected);
        EXPECT_EQ(is_set(VXLX_crypt_events::deactivate_complete_event()), !work_left);
        EXPECT_EQ(is_set(events_.decrypt_deactivate_complete_event()), !work_left);
    }
}

// Calls the policy function directly, without a worker, on a record with a fixed C: and, depending
// on the case, a drive G:.
TEST_F(CryptWorkerTest, RemovablePolicy) {
    enum Drive { usb_in_table, usb_absent, fixed, other_key, no_state };
    struct Case {
        const char* name;
        std::uint8_t policy;
        Drive drive;
        DWORD expected_mode;  // of the drive's entry; 99 = no entry
    };
    // Policy 0 gives the USB drive mode 0 and policy 2 gives it mode 2, adding an entry if there
    // is none. Policy 1 leaves the table alone: an entry keeps its mode and an absent one stays
    // absent. A fixed drive, one under another key and one without a state get no entry even under
    // policy 2.
    const Case cases[] = {
        {"0, USB in table", 0, usb_in_table, 0},     {"2, USB in table", 2, usb_in_table, 2},
        {"1, USB in table", 1, usb_in_table, 1},     {"0, USB absent", 0, usb_absent, 0},
        {"2, USB absent", 2, usb_absent, 2},         {"1, USB absent", 1, usb_absent, 99},
        {"2, fixed drive", 2, fixed, 99},            {"2, other key", 2, other_key, 99},
        {"2, no state", 2, no_state, 99},            {"0, other key", 0, other_key, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientManagerFakes fakes;
        VXLX_machine_record record{};
        record.removable_policy = c.policy;
        record.crypt_table[0] = entry('c', VXLX_CRYPT_MODE_WHOLE);
        // Mode 1 differs from what policies 0 and 2 set, so a change shows in both cases, and
        // policy 1 is seen to keep it.
        if (c.drive == usb_in_table) record.crypt_table[1] = entry('G', 1);
        // The state sits in the top three bits and the drive's index in the low five: for G, index
        // 6, the byte is 0x86 normally, 0x26 for another key and 0x06 without a state.
        const std::uint8_t state = c.drive == other_key ? 0x20 : c.drive == no_state ? 0 : 0x80;
        fakes.disk.drive_states[6] = std::uint8_t(state | ('g' - 'a'));
        // C: is there to be left alone: its mode is checked after every case.
        fakes.disk.drive_states[2] = 0xC0 | ('c' - 'a');  // fixed C:, encrypted
        if (c.drive != fixed) fakes.disk.unsupported_bus_letters = u"G";
        auto disks = fakes.make_disk_manager(host_);
        apply_removable_policy(*disks, record);
        // 99 is no mode in use here, so it survives the loop only if no entry for G exists in
        // either case.
        DWORD mode = 99;
        for (const auto& e : record.crypt_table) {
            if (e.drive_letter == 'g' || e.drive_letter == 'G') mode = e.crypt_mode;
        }
        EXPECT_EQ(mode, c.expected_mode);
        EXPECT_EQ(DWORD(record.crypt_table[0].crypt_mode), VXLX_CRYPT_MODE_WHOLE);
        if (c.drive == usb_absent && c.expected_mode != 99) {
            EXPECT_EQ(record.crypt_table[1].drive_letter, 'g');
        }
    }
    EXPECT_TRUE(has_line_with(sink_, "Auto full encrypt of removable drive G:"));
    EXPECT_TRUE(has_line_with(sink_, "Not encrypting removable drive G:"));
}

// First a table with a gap at entry 1, then one without any unused entry.
TEST_F(CryptWorkerTest, SetLetterModeMatchesEitherCaseAndNeverOverfillsTheTable) {
    VXLX_crypt_letter table[26] = {};
    table[0] = entry('C', 1);
    table[2] = entry('e', 2);
    set_letter_mode(table, 'c', 2);
    EXPECT_EQ(DWORD(table[0].crypt_mode), 2u);
    // The entry was found by 'c' but keeps the 'C' it was stored with.
    EXPECT_EQ(table[0].drive_letter, 'C');
    set_letter_mode(table, 'H', 1);
    EXPECT_EQ(table[1].drive_letter, 'h');  // the first unused entry, lower case
    EXPECT_EQ(DWORD(table[1].crypt_mode), 1u);

    VXLX_crypt_letter full[26];
    for (int i = 0; i < 26; ++i) full[i] = entry(char('a' + i), 0);
    // Entry 7 held 'h'. With a second 'x' in its place the table stays full but has no match for
    // 'h' and no room to add it.
    full[7].drive_letter = 'x';  // no 'h' left anywhere
    VXLX_crypt_letter before[26];
    std::copy(std::begin(full), std::end(full), std::begin(before));
    set_letter_mode(full, 'h', 2);
    // Compared as a whole: a letter that finds no place must not push out another one.
    EXPECT_EQ(0, std::memcmp(full, before, sizeof full));
}

// Chunk 0 passes, chunk 1 holds the worker until the stop is requested, and chunk 2 must not
// begin.
TEST_F(CryptWorkerTest, AStopMidConversionEndsAfterTheChunkWithoutAnErrorLine) {
    store_record();
    fakes_.disk.chunks.assign(3, VXLX_crypt_progress{0, 'c', 1, 10, 100});
    std::atomic<bool> reached{false};
    std::atomic<int> chunks{0};
    fakes_.disk.before_chunk = [&](std::size_t index) {
        ++chunks;
        if (index != 1) return;
        reached = true;
        while (!events_.stop_requested()) std::this_thread::sleep_for(1ms);
    };
    // start() would not do here: it waits for the end of the pass, and this pass cannot end before
    // the stop.
    start_crypt_worker(events_, host_, fakes_);
    ASSERT_TRUE(eventually([&] { return reached.load(); }));
    events_.stop_crypt_worker();
    EXPECT_EQ(chunks.load(), 2);
    EXPECT_FALSE(is_set(events_.started_event()));
    // Idle is published even though the conversion of c was cut short.
    EXPECT_EQ(published_letter(), 0xFF);
    EXPECT_FALSE(has_line_with(sink_, "Error during cryption"));
}

// The factory throws where the pass asks for its disk manager, which ends the worker itself and
// not just the pass.
TEST_F(CryptWorkerTest, AWorkerThatDiesResetsStartedAndCanBeStartedAgain) {
    class DyingFactory : public ClientManagerFakes {
    public:
        std::unique_ptr<vxlx::DiskManagerSeam> make_disk_manager(VXLX_host& host) override {
            if (die) throw std::bad_alloc();
            return ClientManagerFakes::make_disk_manager(host);
        }
        // Changed only while no worker is running, so it needs no atomic.
        bool die = true;
    } factory;
    factory.disk.installed = false;
    start_crypt_worker(events_, host_, factory);
    // Waited for first, because a clear "started" alone could also mean a worker that has not come
    // up yet.
    ASSERT_TRUE(eventually([&] { return device_.stores(CRYPT_SLOT_PROGRESS) >= 2; }));
    ASSERT_TRUE(eventually([&] { return !is_set(events_.started_event()); }));
    EXPECT_EQ(published_letter(), 0xFF);
    // A worker that is already dead must still be stopped before the next start.
    events_.stop_crypt_worker();

    factory.die = false;
    // The count from the first worker is the base, so that its stores are not taken for those of
    // the second.
    const int published = device_.stores(CRYPT_SLOT_PROGRESS);
    start_crypt_worker(events_, host_, factory);
    // Idle is published before the first pass and again after it.
    ASSERT_TRUE(eventually([&] { return device_.stores(CRYPT_SLOT_PROGRESS) >= published + 2; }));
    EXPECT_TRUE(is_set(events_.started_event()));
    events_.stop_crypt_worker();
    EXPECT_TRUE(factory.called("disk.is_installed"));
}

// A pass that failed comes back by itself a minute later on the worker's
// clock; one that succeeded waits for a client.
TEST_F(CryptWorkerTest, AFailedPassIsRetriedAfterAMinute) {
    // No thread waits out the minute: on the fake clock a timed wait ends at once and moves the
    // time on.
    store_record();
    win32::FakeClock clock;
    win32::ScopedClock use(clock);
    std::atomic<int> conversions{0};
    fakes_.disk.chunks.assign(1, VXLX_crypt_progress{0, 'c', 1, 100, 0});
    // The pass that fails does so before its first chunk, so the one conversion counted here is
    // the retry's.
    fakes_.disk.before_chunk = [&](std::size_t) { ++conversions; };
    fakes_.fail_once("disk.apply_cryption", VXLX_ERROR_CRYPT_BUSY);
    // Read before the worker starts, so the whole wait between the two passes lies inside the
    // measured span.
    const std::uint64_t began = clock.tick_ms();
    start_crypt_worker(events_, host_, fakes_);
    ASSERT_TRUE(eventually([&] { return conversions.load() == 1; }));
    EXPECT_GE(clock.tick_ms() - began, VXLX_CRYPT_RETRY_MS);
    std::this_thread::sleep_for(200ms);  // a timed wait would end at once on this clock
    EXPECT_EQ(conversions.load(), 1);
    // The failed pass and its retry, and no third.
    const std::vector<std::string> pass{"disk.is_installed", "disk.open", "disk.get_vxfs_root",
                                        "disk.get_disk_key", "disk.get_drive_crypt_states",
                                        "disk.apply_cryption"};
    std::vector<std::string> two_passes = pass;
    two_passes.insert(two_passes.end(), pass.begin(), pass.end());
    // Exact equality also shows that the wake-up that comes with the stop adds no disk call.
    EXPECT_EQ(disk_calls(), two_passes);
    EXPECT_TRUE(has_line_with(sink_, "Error during cryption [e0050011]"));
}
