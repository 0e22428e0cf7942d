// The boot key and the algorithm wrappers: replacement and reading as the
// key commands use them, the check value in closed form, the key handed over
// at start, and the snapshot that keeps a registry index with its own
// handle. Expected values come from the stand-in engines, never the driver.
// Every test ends by scanning the boot's trace lines for its keys' bytes.

#include "bootkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "machine/algdrv_standin.h"
#include "machine/preboot_store.h"
#include "machine/preboot_writer.h"
#include "support/driver_fixture.h"
#include "win32/errors.h"
#include "win32/registry_store.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Bytes step by 13 modulo 256, so neighbours differ and another seed gives another key. Seed 0xA0
// starts A0, AD, BA, C7.
Bytes pattern(std::size_t length, UCHAR seed) {
    Bytes key(length);
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<UCHAR>(seed + 13 * i);
    return key;
}

// Builds the word from the highest byte down, so it does not depend on the host's byte order.
// Bytes 01 02 followed by six zeros give 0x0201.
ULONG64 le64(const UCHAR* p) {
    ULONG64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The closed form over a work buffer holding the key's final bytes.
ULONG64 sum_of_words(const Bytes& key) {
    UCHAR work[128] = {};
    std::copy(key.begin(), key.end(), work);
    if (key.empty()) return 0;
    // A short key is read as one word whose upper bytes come from the zero padding.
    if (key.size() < 8) return le64(work);
    ULONG64 sum = 0;
    // The words overlap, moving on one byte at a time: 9 bytes give the words at offsets 0 and 1,
    // 32 bytes give 25 words. The sum wraps modulo 2^64.
    for (std::size_t i = 0; i + 8 <= key.size(); ++i) sum += le64(work + i);
    return sum;
}

// The check value through an engine of its own: 100 byte-crypt passes, then the words.
ULONG64 expected_check(machine::AlgEngine& engine, const Bytes& key) {
    DWORD handle = 0;
    EXPECT_EQ(engine.set_key(0, WORD(key.size()), key.data(), &handle), VXALG_OK);
    UCHAR work[128] = {};
    std::copy(key.begin(), key.end(), work);
    for (int pass = 0; pass < 100; ++pass) {
        // The IV of a pass is the first four bytes of the buffer as the previous pass left them,
        // read as little-endian, so the order of passes matters. The top byte is widened to DWORD
        // first because shifting an int by 24 could reach its sign bit.
        const DWORD value = work[0] | work[1] << 8 | work[2] << 16 | DWORD(work[3]) << 24;
        EXPECT_EQ(engine.crypt_bytes(1, handle, value, DWORD(key.size()), work), VXALG_OK);
    }
    engine.release_key(handle);
    // Only the key's own length is summed; the padding after it was never encrypted.
    return sum_of_words(Bytes(work, work + key.size()));
}

// `digits` has room for two characters and the terminator, so the format must print a byte as
// exactly two digits: 0x0A becomes "0a" with "%02x".
std::string hex(const UCHAR* p, std::size_t n, const char* format) {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, format, p[i]);
        out += digits;
    }
    return out;
}

// One algorithm driver to install: the suffix ends its device name (empty for the bare name), the
// spec picks the engine and the id is what lookups find.
struct Alg {
    std::u16string suffix;
    std::string spec;
    ULONG id;
};

// Keys used in a test gather in keys_, and the trace is scanned for them before each boot_with
// reboot and at tear-down. A test that hands a key to the driver without set() must add it to
// keys_ itself.
class driver_bootkey : public DriverFixture {
protected:
    void TearDown() override {
        // The scan needs the kernel's trace lines, so it runs before the base class takes the
        // fixture down.
        expect_no_key_traced();
        DriverFixture::TearDown();
    }

    // Reboots with these algorithm drivers (and the driver over them).
    void boot_with(const std::vector<Alg>& algs, bool load = true) {
        expect_no_key_traced();
        reboot();
        // The drivers were installed with references to these backends, so they are dropped only
        // after the reboot.
        backends_.clear();
        for (const Alg& a : algs) {
            backends_.emplace_back();
            ASSERT_EQ(machine::AlgBackend::open(a.spec, backends_.back(), a.id), STATUS_SUCCESS);
            ASSERT_EQ(machine::install_alg_driver(kernel(), a.suffix, *backends_.back()),
                      STATUS_SUCCESS);
        }
        if (load) {
            // The driver looks for algorithm devices once, at its start, so it is loaded after
            // they are installed.
            ASSERT_EQ(load_driver(u"Vaultrix", DriverEntry, service_key), STATUS_SUCCESS);
        }
    }
    // Indexes follow the order of the list given to boot_with, which need not be the driver's
    // registry order.
    machine::AlgBackend& backend(std::size_t i) { return *backends_.at(i); }

    ULONG set(ULONG id, const Bytes& key) {
        // Recorded before the call, so keys the driver refuses are searched for in the trace as
        // well.
        keys_.push_back(key);
        return vxdrv_set_boot_key(id, ULONG(key.size()), key.data());
    }
    vxdrv_boot_key_copy get() {
        vxdrv_boot_key_copy copy;
        vxdrv_get_boot_key(&copy);
        return copy;
    }

    // No trace line holds four consecutive bytes of a test key, raw or in hex.
    void expect_no_key_traced() {
        for (const std::string& line : kernel().trace_lines()) {
            for (const Bytes& key : keys_) {
                // Slides a four-byte window over the key: 32 bytes give 29 windows, and keys under
                // four bytes give none.
                for (std::size_t i = 0; i + 4 <= key.size(); ++i) {
                    // The explicit length keeps zero bytes in the searched string instead of
                    // ending it there.
                    const std::string raw(reinterpret_cast<const char*>(&key[i]), 4);
                    EXPECT_EQ(line.find(raw), std::string::npos) << line;
                    EXPECT_EQ(line.find(hex(&key[i], 4, "%02x")), std::string::npos) << line;
                    EXPECT_EQ(line.find(hex(&key[i], 4, "%02X")), std::string::npos) << line;
                }
            }
        }
    }

    std::vector<Bytes> keys_;
    // Held by pointer so that a backend keeps its address when the vector grows; the installed
    // drivers refer to it.
    std::vector<std::unique_ptr<machine::AlgBackend>> backends_;
};

void expect_key(const vxdrv_boot_key_copy& got, ULONG id, const Bytes& key, ULONG64 check) {
    EXPECT_EQ(got.algorithm_id, id);
    EXPECT_EQ(got.check, check);
    // Fatal for this helper, because the comparisons below use key.size() as an offset into
    // got.key.
    ASSERT_EQ(got.length, key.size());
    EXPECT_EQ(Bytes(got.key, got.key + key.size()), key);
    EXPECT_TRUE(std::all_of(got.key + key.size(), std::end(got.key), [](UCHAR b) { return b == 0; }));
}

TEST_F(driver_bootkey, set_key_failures_leave_the_installed_key) {
    const Bytes old_key = pattern(32, 0xA0);
    auto engine = machine::make_test_engine(0x12);
    const ULONG64 old_check = expected_check(*engine, old_key);
    ASSERT_EQ(set(0x12, old_key), 0u);
    const vxdrv_key_snapshot old = vxdrv_boot_key_snapshot();
    ASSERT_NE(old.handle, 0u);

    struct Case {
        const char* name;
        ULONG id;
        std::size_t length;
        machine::AlgEntry failing;
        // 0 means no failure is injected and the driver itself must refuse. 50 breaks the check
        // value midway through its 100 passes, when a handle already exists.
        std::size_t nth;
        ULONG status;
    } cases[] = {
        {"unknown id", 0x99, 32, machine::AlgEntry::set_key, 0, 0xE0020005},
        {"129 bytes", 0x12, 129, machine::AlgEntry::set_key, 0, 0xE0100001},
        {"refused by the algorithm", 0x12, 32, machine::AlgEntry::set_key, 1, 0xA1000003},
        {"check value pass fails", 0x12, 32, machine::AlgEntry::crypt_bytes, 50, 0xA1000009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.nth) cipher().fail_nth(c.failing, c.nth, false, c.status);
        // Counts are taken before the call so that the case can be judged by differences, whatever
        // earlier cases added.
        const std::size_t set_calls = cipher().calls(machine::AlgEntry::set_key);
        const std::size_t releases = cipher().calls(machine::AlgEntry::release_key);
        EXPECT_EQ(set(c.id, pattern(c.length, 0x31)), c.status);
        // Takes the injected failure back, so that it cannot reach the next case.
        cipher().fail_nth(c.failing, 0);
        expect_key(get(), 0x12, old_key, old_check);
        const vxdrv_key_snapshot now = vxdrv_boot_key_snapshot();
        EXPECT_EQ(now.index, old.index);
        EXPECT_EQ(now.handle, old.handle);
        // The handle number alone would not show a release, so the algorithm is asked whether it
        // still holds the old key under it.
        EXPECT_EQ(cipher().key_of(old.handle), old_key);
        // A handle set up for the refused key does not outlive the refusal.
        const std::size_t made = cipher().calls(machine::AlgEntry::set_key) - set_calls -
                                 (c.failing == machine::AlgEntry::set_key && c.nth ? 1 : 0);
        // The failed pass sets up one handle and must release one. The refused key counts one
        // set-key call less the failed one, so 0, and the first two cases never reach the
        // algorithm.
        EXPECT_EQ(cipher().calls(machine::AlgEntry::release_key) - releases, made);
    }
}

TEST_F(driver_bootkey, set_key_replaces_and_length_zero_clears) {
    auto engine = machine::make_test_engine(0x12);
    const Bytes first = pattern(32, 0xA0), second = pattern(32, 0x17);
    ASSERT_EQ(set(0x12, first), 0u);
    // Kept so that the replaced key's handle can be looked up once the driver has forgotten it.
    const ULONG old_handle = vxdrv_boot_key_snapshot().handle;

    ASSERT_EQ(set(0x12, second), 0u);
    expect_key(get(), 0x12, second, expected_check(*engine, second));
    EXPECT_EQ(vxdrv_boot_key_check_value(), expected_check(*engine, second));
    EXPECT_FALSE(cipher().key_of(old_handle)) << "the replaced key's handle is released";
    const ULONG new_handle = vxdrv_boot_key_snapshot().handle;
    EXPECT_EQ(cipher().key_of(new_handle), second);

    ASSERT_EQ(set(0x12, {}), 0u);
    expect_key(get(), VXDRV_NO_ALGORITHM, {}, 0);
    EXPECT_EQ(vxdrv_boot_key_check_value(), 0u);
    const vxdrv_key_snapshot none = vxdrv_boot_key_snapshot();
    EXPECT_EQ(none.index, VXDRV_NO_ALGORITHM);
    EXPECT_EQ(none.handle, 0u);
    EXPECT_FALSE(cipher().key_of(new_handle));
    // Reads the globals directly: get() copies key_length bytes, now 0, and would show zeros even
    // if old key bytes were still there.
    EXPECT_TRUE(std::all_of(std::begin(vxdrv_globals.key), std::end(vxdrv_globals.key),
                            [](UCHAR b) { return b == 0; }));
    // With no handle installed, clear_installed_key skips the release and the call still succeeds.
    EXPECT_EQ(set(0x12, {}), 0u) << "clearing without a key";
}

// Lengths 1 to 7 have no whole word to sum: the one word at offset 0 of the
// zero-padded buffer. ASan would catch the sum reading past the buffer.
TEST_F(driver_bootkey, check_value_closed_form_for_every_length_class) {
    // The identity engine leaves the work buffer unchanged through the 100 passes, so the check
    // value is simply the word sum of the key itself.
    boot_with({{u"00", "builtin:identity", 0x12}});
    // 1 and 7 take the single padded word, 8 is the first length with a whole word, 32 sums 25
    // words, and 127 and 128 sum 120 and 121, up to the end of the buffer.
    for (std::size_t length : {1, 7, 8, 32, 127, 128}) {
        SCOPED_TRACE(length);
        const Bytes key = pattern(length, 0x81);
        ASSERT_EQ(set(0x12, key), 0u);
        EXPECT_EQ(get().check, sum_of_words(key));
    }
    // Checks the helper against a value worked out by hand, as the loop above relies on it.
    EXPECT_EQ(sum_of_words(Bytes{0x81}), 0x81u);
}

TEST_F(driver_bootkey, same_key_twice_gives_the_same_check_value) {
    std::vector<std::string> specs = {"builtin:test"};
    const auto aes = std::filesystem::path(VX_TEST_INSTALL_DIR).parent_path() / "install" /
                     "VxAlgs" / "VXALG12.DLL";
    // The AES module takes part only when it has been built; without it the test still runs on the
    // builtin cipher and says so.
    if (std::filesystem::exists(aes)) specs.push_back("module:" + aes.string());
    else std::printf("AES-256 module not built (%s); builtin cipher only\n", aes.c_str());
    for (const std::string& spec : specs) {
        SCOPED_TRACE(spec);
        boot_with({{u"00", spec, 0x12}});
        const Bytes key = pattern(32, 0x44);
        ASSERT_EQ(set(0x12, key), 0u);
        const ULONG64 first = get().check;
        // The second install sets up a handle of its own, so an equal result shows that the value
        // depends on the key and not on the handle.
        ASSERT_EQ(set(0x12, key), 0u);
        EXPECT_EQ(get().check, first);
        // Had the passes been skipped, the value would equal the plain word sum.
        EXPECT_NE(first, sum_of_words(key)) << "the cipher changed the work buffer";
        ASSERT_EQ(set(0x12, pattern(32, 0x45)), 0u);
        EXPECT_NE(get().check, first);
    }
}

TEST_F(driver_bootkey, crypt_wrappers_return_the_algorithm_status) {
    const Bytes key = pattern(32, 0x60);
    ASSERT_EQ(set(0x12, key), 0u);
    const vxdrv_key_snapshot s = vxdrv_boot_key_snapshot();

    auto engine = machine::make_test_engine(0x12);
    DWORD reference = 0;
    ASSERT_EQ(engine->set_key(0, 32, key.data(), &reference), VXALG_OK);
    Bytes expected = pattern(1024, 3), data = expected;
    // Two blocks from 0xFFFFFFFE use the IVs 0xFFFFFFFE and 0xFFFFFFFF, the last two 32-bit block
    // numbers, so the top of the range is covered without a wrap.
    ASSERT_EQ(engine->crypt_blocks(1, reference, 0xFFFFFFFE, 512, 2, expected.data()), VXALG_OK);
    EXPECT_EQ(vxdrv_alg_crypt_blocks(s.index, 1, s.handle, 0xFFFFFFFE, 2, data.data()), 0u);
    EXPECT_EQ(data, expected);

    // The failure is injected with a status of its own, to show that the wrapper hands it on
    // unchanged.
    cipher().fail_nth(machine::AlgEntry::crypt_blocks, 1, false, 0xA1000009);
    EXPECT_EQ(vxdrv_alg_crypt_blocks(s.index, 0, s.handle, 0, 2, data.data()), 0xA1000009u);
    EXPECT_EQ(data, expected) << "a failed call leaves the buffer";

    // Both counters are taken together, so the check further down catches a call that reaches the
    // algorithm through either wrapper.
    const std::size_t calls = cipher().calls(machine::AlgEntry::crypt_blocks) +
                              cipher().calls(machine::AlgEntry::crypt_bytes);
    EXPECT_EQ(vxdrv_alg_crypt_blocks(VXDRV_NO_ALGORITHM, 1, s.handle, 0, 2, data.data()),
              VXDRV_STATUS_NO_KEY);
    EXPECT_EQ(vxdrv_alg_crypt_bytes(1, 1, s.handle, 0, 16, data.data()), VXDRV_STATUS_NO_KEY)
        << "index 1 is past the one registered algorithm";
    EXPECT_EQ(cipher().calls(machine::AlgEntry::crypt_blocks) +
                  cipher().calls(machine::AlgEntry::crypt_bytes),
              calls);
    EXPECT_EQ(data, expected);

    // Clearing the key releases s.handle, but s.index still names a registered algorithm. The next
    // call therefore reaches the algorithm, which must refuse the handle itself.
    ASSERT_EQ(set(0x12, {}), 0u);
    EXPECT_EQ(vxdrv_alg_crypt_blocks(s.index, 1, s.handle, 0, 1, data.data()), VXALG_E_BAD_HANDLE)
        << "a released handle is refused, not crypted with";
}

TEST_F(driver_bootkey, registry_order_and_lookup) {
    // Devices are asked from 00 to FF and the bare name last, so 03, 05 and the bare name become
    // indexes 0, 1 and 2. The id 0x21 appears twice to show that both entries are listed while a
    // lookup takes the lower index.
    boot_with({{u"03", "builtin:identity", 0x21},
               {u"05", "builtin:identity", 0x12},
               {u"", "builtin:identity", 0x21}});
    ULONG ids[VXDRV_MAX_ALGORITHMS] = {};
    ASSERT_EQ(vxdrv_alg_list_ids(ids), 3u);
    EXPECT_EQ(ids[0], 0x21u);
    EXPECT_EQ(ids[1], 0x12u);
    EXPECT_EQ(ids[2], 0x21u);
    // 77 lies outside the three entries, so it shows whether the lookup wrote an index.
    ULONG index = 77;
    EXPECT_EQ(vxdrv_find_algorithm(0x21, &index), 0u);
    EXPECT_EQ(index, 0u) << "the numbered device wins over the bare name";
    EXPECT_EQ(vxdrv_find_algorithm(0x12, &index), 0u);
    EXPECT_EQ(index, 1u);
    index = 77;
    EXPECT_EQ(vxdrv_find_algorithm(0x99, &index), 0xE0020005u);
    EXPECT_EQ(index, 77u);
}

// The key a 5.00 record written by the pre-boot stand-in hands over.
TEST_F(driver_bootkey, driver_entry_installs_the_handed_over_key) {
    const Bytes key = pattern(32, 0xC3);
    // This key reaches the driver through the stored record and not through set(), so it is added
    // by hand for the trace scan.
    keys_.push_back(key);
    auto engine = machine::make_test_engine(0x12);
    struct Case {
        const char* name;
        UCHAR id;
        bool refuse;
        bool installed;
    } cases[] = {
        {"registered id", 0x12, false, true},
        {"unregistered id", 0x07, false, false},
        {"key refused by the algorithm", 0x12, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine::preboot::HookValues values;
        values.algorithm_id = c.id;
        values.key = key;
        values.key_length = 32;
        const auto record = machine::preboot::build_record(values);
        DWORD error = 0;
        auto store = win32::machine_registry(error);
        ASSERT_TRUE(store);
        // The record has to be in the registry before the boot below, because DriverEntry takes
        // the key from it.
        ASSERT_EQ(machine::preboot::write_int13data_record(*store, record), ERROR_SUCCESS);

        // Loading is held back so that the set-key failure can be armed before DriverEntry makes
        // its one attempt.
        boot_with({{u"00", "builtin:test", 0x12}}, false);
        if (c.refuse) backend(0).fail_nth(machine::AlgEntry::set_key, 1, false, 0xA1000004);
        ASSERT_EQ(load_driver(u"Vaultrix", DriverEntry, service_key), STATUS_SUCCESS);

        if (c.installed) {
            expect_key(get(), 0x12, key, expected_check(*engine, key));
            const vxdrv_key_snapshot s = vxdrv_boot_key_snapshot();
            EXPECT_EQ(s.index, 0u);
            EXPECT_EQ(backend(0).key_of(s.handle), key);
        } else {
            expect_key(get(), VXDRV_NO_ALGORITHM, {}, 0);
            EXPECT_EQ(vxdrv_boot_key_snapshot().index, VXDRV_NO_ALGORITHM);
            // The handed-over bytes were already in the globals when the install failed, so this
            // checks that they were wiped and not merely reported as length 0.
            EXPECT_TRUE(std::all_of(std::begin(vxdrv_globals.key), std::end(vxdrv_globals.key),
                                    [](UCHAR b) { return b == 0; }));
        }
    }
}

// One thread swaps the key between two algorithms while others take
// snapshots and crypt with them. The second algorithm's handles start past
// 1000, so an index paired with the other install's handle shows.
TEST_F(driver_bootkey, snapshot_pairs_index_and_handle_of_one_install) {
    boot_with({{u"00", "builtin:test", 0x12}, {u"01", "builtin:test", 0x13}});
    const Bytes burn = pattern(32, 1);
    // Uses up 1000 handles of the second algorithm. The writer installs 100 keys on each, so the
    // two ranges of handles stay apart.
    for (int i = 0; i < 1000; ++i) {
        DWORD h = 0;
        ASSERT_EQ(backend(1).set_key(0, 32, burn.data(), &h), VXALG_OK);
        backend(1).release_key(h);
    }

    // What a reader saw, judged after the threads have ended: a reader can hold a new pair before
    // the writer has entered it in `installs`.
    struct Sample {
        vxdrv_key_snapshot snapshot;
        ULONG status;
        Bytes block;
    };
    std::mutex mutex;
    std::map<std::pair<ULONG, ULONG>, Bytes> installs;  // (index, handle) -> key
    std::vector<Sample> samples;
    std::atomic<bool> done{false};

    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            const Bytes key = pattern(32, UCHAR(i));
            // Even rounds use registry index 0 and odd rounds index 1, so each install changes the
            // index as well as the handle.
            const ULONG id = i % 2 ? 0x13 : 0x12;
            EXPECT_EQ(vxdrv_set_boot_key(id, 32, key.data()), 0u);
            // Only this thread changes the key, so this is the pair just installed.
            const vxdrv_key_snapshot now = vxdrv_boot_key_snapshot();
            std::lock_guard lock(mutex);
            installs[{now.index, now.handle}] = key;
        }
        // Set after the last install; it is what ends the readers' loops.
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                Sample s{vxdrv_boot_key_snapshot(), 0, Bytes(512, 0x5C)};
                // The status is stored unchecked, since having no key yet or a handle released in
                // the meantime are both expected here.
                s.status = vxdrv_alg_crypt_blocks(s.snapshot.index, 1, s.snapshot.handle, 9, 1,
                                                  s.block.data());
                std::lock_guard lock(mutex);
                samples.push_back(std::move(s));
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();

    // One reference engine serves for both algorithms, as both backends were opened from the same
    // spec.
    auto engine = machine::make_test_engine(0x12);
    std::size_t crypted = 0;
    for (const Sample& s : samples) {
        const auto pair = std::make_pair(s.snapshot.index, s.snapshot.handle);
        // Possible only before the first install, because a replacement clears and installs under
        // one hold of the lock.
        if (s.snapshot.index == VXDRV_NO_ALGORITHM) {
            EXPECT_EQ(s.snapshot.handle, 0u);
            continue;
        }
        auto found = installs.find(pair);
        // A pair that was never installed means an index was read from one install and a handle
        // from another.
        ASSERT_NE(found, installs.end())
            << "index " << pair.first << " with handle " << pair.second;
        if (s.status == VXALG_E_BAD_HANDLE) continue;  // replaced after the snapshot
        ASSERT_EQ(s.status, 0u);
        DWORD h = 0;
        ASSERT_EQ(engine->set_key(0, 32, found->second.data(), &h), VXALG_OK);
        // The same fill and block number 9 as in the readers, so the bytes match only if the
        // snapshot's handle stood for the recorded key.
        Bytes expected(512, 0x5C);
        engine->crypt_blocks(1, h, 9, 512, 1, expected.data());
        engine->release_key(h);
        EXPECT_EQ(s.block, expected);
        ++crypted;
    }
    // Without this the test would pass even if no sample had got as far as the comparison.
    EXPECT_GT(crypted, 0u);
    // The writer calls the driver directly, so its keys join the trace scan here, once the threads
    // are done.
    for (const auto& [pair, key] : installs) keys_.push_back(key);
}

}  // namespace
