// The key and transform entry points: set_key's rules, handles and their
// table, release, the three transforms' initial values, bad arguments, and
// keys used on some threads while another releases them.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/aes_engine.h"
#include "core/aes_modes.h"
#include "core/alg_module_fixture.h"
#include "core/alg_test_hooks.h"
#include "core/evp_reference.h"
#include "core/key_table.h"
#include "support/freed_block_watch.h"
#include "support/secret_residue.h"
#include "vxlx/alg.h"

namespace vxalg {
namespace {

using test::Bytes;

// Inputs are fixed byte patterns, so a failure repeats exactly. Expected ciphertext comes mainly
// from the EVP reference, which shares no code with the module's own cipher, while a key is
// recognised by its fingerprint, the ciphertext it gives for one known block pair. Most tests run
// in the StartedModule fixture; the start-up test at the end attaches and detaches the module
// itself, because it needs a start that fails. The later tests go past return values: they search
// the stack for round keys, race a release against running transforms and watch freed memory.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + 7 * i);
    return b;
}

// The ciphertext a handle gives for a fixed block under a zero IV: equal
// outputs mean equal keys.
Bytes fingerprint(DWORD handle) {
    Bytes data = pattern(32);
    // Length 0 and a null pointer give the all-zero initial value, the same one fingerprint_of_key
    // uses.
    EXPECT_EQ(VXALG_crypt(VXALG_MODE_ENCRYPT, handle, 0, nullptr, DWORD(data.size()), data.data()),
              VXALG_OK);
    return data;
}

// The same ciphertext computed from raw key bytes by the EVP reference. Comparing it with
// fingerprint shows which 32 bytes the module really put behind a handle.
Bytes fingerprint_of_key(const Bytes& key32) {
    const std::uint8_t zero[16] = {};
    return test::evp_crypt(true, key32.data(), zero, pattern(32));
}

// The key bytes are pattern(length, 9) on every call, so a test that needs the raw key rebuilds it
// as pattern(32, 9). Handles made this way differ, but their keys are equal.
DWORD make_key(WORD length = 32, DWORD flags = 0) {
    const Bytes key = pattern(length, 9);
    DWORD handle = 0;
    EXPECT_EQ(VXALG_set_key(flags, length, key.data(), &handle), VXALG_OK);
    return handle;
}

using AlgEntries = test::StartedModule;

TEST_F(AlgEntries, SetKeyAppliesLengthAndFlagRulesInOrder) {
    struct Case {
        const char* name;
        DWORD flags;
        WORD length;
        DWORD status;
    };
    // The rows with two faults, such as flags 1 with 40 bytes, pin down the order of the checks:
    // the length status must win over the flag status.
    const Case cases[] = {
        {"flags 0, 40 bytes: cut to 32", 0, 40, VXALG_OK},
        {"flags 0, 16 bytes: zero-padded", 0, 16, VXALG_OK},
        {"flags 0, no bytes: all zero", 0, 0, VXALG_OK},
        {"flags 2, 32 bytes", 2, 32, VXALG_OK},
        {"flags 2, 40 bytes", 2, 40, VXALG_E_KEY_TOO_LONG},
        {"flags 2, 16 bytes", 2, 16, VXALG_E_KEY_TOO_SHORT},
        {"flags 2, no bytes", 2, 0, VXALG_E_KEY_TOO_SHORT},
        {"flags 1, 32 bytes", 1, 32, VXALG_E_BAD_FLAGS},
        {"flags 1, 40 bytes: length first", 1, 40, VXALG_E_KEY_TOO_LONG},
        {"flags 3, 16 bytes: length first", 3, 16, VXALG_E_KEY_TOO_SHORT},
        {"flags 3, 32 bytes", 3, 32, VXALG_E_BAD_FLAGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = pattern(c.length, 9);
        // Starts non-zero so that a refused call has to be seen setting it to 0.
        DWORD handle = 0xDEAD;
        ASSERT_EQ(VXALG_set_key(c.flags, c.length, key.data(), &handle), c.status);
        if (c.status != VXALG_OK) {
            EXPECT_EQ(handle, 0u);
            continue;
        }
        // The key the module should have used: 16 given bytes are followed by 16 zeros, and of 40
        // given bytes the first 32 remain.
        Bytes used(32, 0);
        std::copy_n(key.begin(), std::min<std::size_t>(c.length, 32), used.begin());
        EXPECT_EQ(fingerprint(handle), fingerprint_of_key(used));
        EXPECT_EQ(VXALG_release_key(handle), VXALG_OK);
    }
}

TEST_F(AlgEntries, HandlesGrowTheTableByEightAndReuseFreedEntries) {
    // The table has its first eight entries before any key is made. Handles count from 1, so
    // handle 8 fills it and the ninth key makes it grow to 16.
    EXPECT_EQ(key_table_size(), 8u);
    for (DWORD expected = 1; expected <= 8; ++expected) EXPECT_EQ(make_key(), expected);
    EXPECT_EQ(key_table_size(), 8u);
    EXPECT_EQ(make_key(), 9u);
    EXPECT_EQ(key_table_size(), 16u);
    // Freeing an entry in the middle shows that it is reused before a new one is taken: the next
    // key gets 3, and the one after it gets 10, as 9 is still in use.
    EXPECT_EQ(VXALG_release_key(3), VXALG_OK);
    EXPECT_EQ(make_key(), 3u);
    EXPECT_EQ(make_key(), 10u);
}

TEST_F(AlgEntries, UnknownAndSpentHandlesAreRefused) {
    const DWORD live = make_key();
    ASSERT_EQ(VXALG_release_key(live), VXALG_OK);
    Bytes data = pattern(16);
    // Zero, a handle already released, an entry of the first table that was never filled (8), the
    // first number past that table (9), and two far beyond it.
    for (DWORD handle : {DWORD(0), live, DWORD(8), DWORD(9), DWORD(1000), DWORD(0xFFFFFFFF)}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(VXALG_release_key(handle), VXALG_E_BAD_HANDLE);
        EXPECT_EQ(VXALG_crypt(1, handle, 0, nullptr, 16, data.data()), VXALG_E_BAD_HANDLE);
        EXPECT_EQ(VXALG_crypt_bytes(1, handle, 5, 16, data.data()), VXALG_E_BAD_HANDLE);
        EXPECT_EQ(VXALG_crypt_blocks(1, handle, 0, 16, 1, data.data()), VXALG_E_BAD_HANDLE);
        EXPECT_EQ(VXALG_update_key(handle, 32, data.data()), VXALG_E_BAD_HANDLE);
    }
    // None of the refused transforms may have touched the buffer.
    EXPECT_EQ(data, pattern(16));
}

TEST_F(AlgEntries, UpdateKeyReplacesBothSchedules) {
    const DWORD handle = make_key();
    const Bytes fresh = pattern(40, 77);
    // Unlike set_key with flags 0, an update does not pad a short key. The key stays as it was,
    // and the 40-byte update after it uses the first 32 bytes.
    EXPECT_EQ(VXALG_update_key(handle, 16, fresh.data()), VXALG_E_KEY_TOO_SHORT);
    EXPECT_EQ(VXALG_update_key(handle, 40, fresh.data()), VXALG_OK);
    EXPECT_EQ(fingerprint(handle), fingerprint_of_key(Bytes(fresh.begin(), fresh.begin() + 32)));
    // The fingerprint only encrypts, so it proves just one schedule. Decrypting it back to the
    // pattern proves that the decryption schedule was replaced as well.
    Bytes data = fingerprint(handle);
    EXPECT_EQ(VXALG_crypt(0, handle, 0, nullptr, DWORD(data.size()), data.data()), VXALG_OK);
    EXPECT_EQ(data, pattern(32));
}

TEST_F(AlgEntries, CryptTakesAtMostSixteenIvBytesZeroExtended) {
    const DWORD handle = make_key();
    const Bytes key = pattern(32, 9);
    const Bytes iv20 = pattern(20, 50);
    struct Case {
        const char* name;
        WORD iv_length;
        const std::uint8_t* iv;
        Bytes effective;
    };
    // The three-byte case expects 50, 57, 64 and then thirteen zeros.
    Bytes iv3(16, 0);
    std::memcpy(iv3.data(), iv20.data(), 3);
    const Case cases[] = {
        {"16 bytes", 16, iv20.data(), Bytes(iv20.begin(), iv20.begin() + 16)},
        {"20 bytes: the first 16", 20, iv20.data(), Bytes(iv20.begin(), iv20.begin() + 16)},
        {"3 bytes: zero-extended", 3, iv20.data(), iv3},
        {"length 0", 0, iv20.data(), Bytes(16, 0)},
        {"no IV", 16, nullptr, Bytes(16, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty buffer, less than one block, exactly one block, and one block with a one-byte
        // tail.
        for (DWORD length : {0u, 5u, 16u, 17u}) {
            SCOPED_TRACE(length);
            Bytes data = pattern(length, 3);
            // With a null initial value both ends of the range are null, which gives an empty copy
            // instead of reading 16 bytes from nowhere.
            const Bytes iv_before(c.iv, c.iv ? c.iv + c.iv_length : c.iv);
            ASSERT_EQ(VXALG_crypt(1, handle, c.iv_length, c.iv, length, data.data()), VXALG_OK);
            EXPECT_EQ(data, test::evp_crypt(true, key.data(), c.effective.data(), pattern(length, 3)));
            // The transform changes its initial value as it goes, so this shows that it worked on
            // a copy and left the caller's bytes alone.
            EXPECT_EQ(Bytes(c.iv, c.iv ? c.iv + c.iv_length : c.iv), iv_before);
        }
    }
}

TEST_F(AlgEntries, CryptBytesRunsThreePassesOverAReversedBuffer) {
    const DWORD handle = make_key();
    for (DWORD length : {0u, 1u, 5u, 16u, 33u, 512u}) {
        SCOPED_TRACE(length);
        const Bytes plain = pattern(length, 11);
        Bytes expected = plain;
        // 0x12345678 with its lowest byte first, the order in which crypt_bytes lays out its
        // number; VXALG_crypt fills the other twelve bytes with zeros.
        std::uint8_t iv[4] = {0x78, 0x56, 0x34, 0x12};
        // The expected data are rebuilt from single VXALG_crypt calls, which have their own check
        // against the EVP reference. What is tested here is the pass count, the reversals between
        // passes and the fresh initial value for each.
        for (int pass = 0; pass < 3; ++pass) {
            if (pass != 0) std::reverse(expected.begin(), expected.end());
            ASSERT_EQ(VXALG_crypt(1, handle, 4, iv, length, expected.data()), VXALG_OK);
        }
        Bytes data = plain;
        ASSERT_EQ(VXALG_crypt_bytes(1, handle, 0x12345678, length, data.data()), VXALG_OK);
        EXPECT_EQ(data, expected);
        // Decrypting runs the same three passes, and must restore the plaintext also for lengths
        // such as 5 and 33 that end in a partial block.
        ASSERT_EQ(VXALG_crypt_bytes(0, handle, 0x12345678, length, data.data()), VXALG_OK);
        EXPECT_EQ(data, plain);
    }
}

TEST_F(AlgEntries, CryptBlocksNumbersEachBlockAndWrapsAtTwoToThe32) {
    const DWORD handle = make_key();
    const Bytes key = pattern(32, 9);
    struct Case {
        const char* name;
        DWORD first, size, count;
    };
    // The first case numbers its sectors 0xFFFFFFFF and then 0. In the last, each 21-byte block is
    // one cipher block and a 5-byte tail, so every block must handle its own tail.
    const Case cases[] = {
        {"two sectors from the top", 0xFFFFFFFF, 512, 2},
        {"sectors", 1000, 512, 3},
        {"blocks not a multiple of 16", 7, 21, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = pattern(std::size_t(c.size) * c.count, 5);
        Bytes data = plain;
        ASSERT_EQ(VXALG_crypt_blocks(1, handle, c.first, c.size, c.count, data.data()), VXALG_OK);
        // Each block is compared with a separate reference call under its own number, so a chain
        // carried over from the block before would show. The sum c.first + k wraps in 32 bits, as
        // the module's numbering must.
        for (DWORD k = 0; k < c.count; ++k) {
            std::uint8_t iv[16];
            test::block_iv(c.first + k, iv);
            const Bytes block(plain.begin() + k * c.size, plain.begin() + (k + 1) * c.size);
            EXPECT_TRUE(std::equal(data.begin() + k * c.size, data.begin() + (k + 1) * c.size,
                                   test::evp_crypt(true, key.data(), iv, block).begin()))
                << "block " << k;
        }
        ASSERT_EQ(VXALG_crypt_blocks(0, handle, c.first, c.size, c.count, data.data()), VXALG_OK);
        EXPECT_EQ(data, plain);
    }
}

TEST_F(AlgEntries, EmptyBlockRunsSucceedBeforeAnyLookup) {
    // The handle is unknown and the buffer null, yet both calls succeed, because a zero size or
    // count returns first. VXALG_crypt has no such shortcut, so the last call needs a live handle
    // even for length 0.
    EXPECT_EQ(VXALG_crypt_blocks(1, 0xFFFFFFFF, 0, 0, 5, nullptr), VXALG_OK);
    EXPECT_EQ(VXALG_crypt_blocks(1, 0, 0, 512, 0, nullptr), VXALG_OK);
    EXPECT_EQ(VXALG_crypt(1, make_key(), 0, nullptr, 0, nullptr), VXALG_OK);
}

// Every round key of both schedules of `handle`'s key, to be looked for. The
// first two are the key itself; the decryption schedule's outer two are the
// encryption schedule's.
void plant_round_keys(SecretResidue& residue, DWORD handle) {
    // Holds the key for as long as its schedules are being read.
    const KeyRef ref(handle);
    const VXALG_key& key = ref.key();
    for (std::size_t round = 0; round <= AES_ROUNDS; ++round) {
        residue.plant("encryption round key " + std::to_string(round),
                      std::span(key.encrypt_schedule + AES_BLOCK_BYTES * round, AES_BLOCK_BYTES));
        // Rounds 0 and 14 of the decryption schedule are already planted as encryption round keys.
        if (round == 0 || round == AES_ROUNDS) continue;
        residue.plant("decryption round key " + std::to_string(round),
                      std::span(key.decrypt_schedule + AES_BLOCK_BYTES * round, AES_BLOCK_BYTES));
    }
}

// Sectors enough for every group the sector paths make (32, 16, 8 and 4 on
// the widest layer, 8 on the narrower one) and one left over.
constexpr DWORD kResidueSectors = 61;

// A transform leaves no round key of its key on the stack of the thread that
// ran it: a worker's stack outlives the key it crypted with. The block layers
// keep round keys in registers where they can, but an optimised build spills
// some when the blocks in flight leave too few registers and an unoptimised
// one keeps every intrinsic's result in its frames: the buffer and sector
// transforms cleanse the stack their layer used, in every build. The stack
// scan needs no sanitizer, so both presets run these checks.
TEST_F(AlgEntries, residue_transforms_leave_no_round_keys_on_the_stack) {
    const Bytes key = pattern(32, 9);
    DWORD handle = 0;
    ASSERT_EQ(VXALG_set_key(0, 32, key.data(), &handle), VXALG_OK);
    SecretResidue residue;
    residue.plant("the key", key);
    plant_round_keys(residue, handle);
    // The round keys can be planted only once a first handle has made them. A second handle with
    // the same key then repeats the set-up while the search already knows what to look for.
    DWORD again = 0;
    ASSERT_EQ(VXALG_set_key(0, 32, key.data(), &again), VXALG_OK);
    // The scan follows the call directly, since any call in between could write over the stack it
    // used and hide a leftover.
    EXPECT_EQ(residue.scan_vacated_stack(64 * 1024), 0u) << "setting the key: " << residue.report();
    EXPECT_EQ(VXALG_update_key(again, 32, key.data()), VXALG_OK);
    EXPECT_EQ(residue.scan_vacated_stack(64 * 1024), 0u) << "updating the key: " << residue.report();
    EXPECT_EQ(VXALG_release_key(again), VXALG_OK);
    // One buffer of 61 sectors, 31232 bytes, serves all cases. Its content doesn't matter, as only
    // the stack is searched, so each case simply works on what the last one left.
    Bytes data = pattern(kResidueSectors * 512);
    struct Case {
        const char* name;
        DWORD (*run)(DWORD handle, Bytes& data);
    };
    const Case cases[] = {
        {"crypt, encrypting", [](DWORD h, Bytes& d) {
             // 1000 bytes are 62 whole blocks and an 8-byte tail, so both the block path and the
             // tail handling run.
             return VXALG_crypt(VXALG_MODE_ENCRYPT, h, 0, nullptr, 1000, d.data());
         }},
        {"crypt, decrypting", [](DWORD h, Bytes& d) {
             return VXALG_crypt(VXALG_MODE_DECRYPT, h, 0, nullptr, 1000, d.data());
         }},
        {"crypt_bytes", [](DWORD h, Bytes& d) {
             return VXALG_crypt_bytes(VXALG_MODE_ENCRYPT, h, 7, 100, d.data());
         }},
        {"crypt_blocks, encrypting", [](DWORD h, Bytes& d) {
             return VXALG_crypt_blocks(VXALG_MODE_ENCRYPT, h, 0, 512, kResidueSectors, d.data());
         }},
        {"crypt_blocks, decrypting", [](DWORD h, Bytes& d) {
             return VXALG_crypt_blocks(VXALG_MODE_DECRYPT, h, 0, 512, kResidueSectors, d.data());
         }},
        {"crypt_blocks, one sector", [](DWORD h, Bytes& d) {
             // A single sector is too few for any group, so this takes the path for leftovers
             // alone.
             return VXALG_crypt_blocks(VXALG_MODE_DECRYPT, h, 0, 512, 1, d.data());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.run(handle, data), VXALG_OK);
        EXPECT_EQ(residue.scan_vacated_stack(64 * 1024), 0u) << residue.report();
    }
    EXPECT_EQ(VXALG_release_key(handle), VXALG_OK);
}

// Every block layer, not only the one this processor picks: the transforms
// on a named layer cleanse what it left too.
TEST_F(AlgEntries, residue_every_layer_leaves_no_round_keys_on_the_stack) {
    const DWORD handle = make_key();
    SecretResidue residue;
    plant_round_keys(residue, handle);
    const KeyRef ref(handle);
    Bytes data = pattern(kResidueSectors * 512);
    // These calls name the engine, where the entry points leave the choice to the module. A layer
    // this processor can't run comes back null and is skipped.
    for (const AesPath path : {AesPath::portable, AesPath::aes_ni, AesPath::vaes}) {
        const AesEngine* engine = aes_engine(path);
        if (!engine) continue;
        for (const std::uint16_t mode : {AES_MODE_ENCRYPT, std::uint16_t{0}}) {
            SCOPED_TRACE(std::string(engine->name) + (mode ? ", encrypting" : ", decrypting"));
            std::uint8_t iv[AES_BLOCK_BYTES] = {};
            aes_crypt(*engine, mode, iv, ref.key(), data.data(), 1000);
            EXPECT_EQ(residue.scan_vacated_stack(64 * 1024), 0u) << "buffer: " << residue.report();
            aes_crypt_sectors(*engine, mode, ref.key(), 0, 512, kResidueSectors, data.data());
            EXPECT_EQ(residue.scan_vacated_stack(64 * 1024), 0u) << "sectors: " << residue.report();
        }
    }
}

TEST_F(AlgEntries, NullPointersWhereDataAreNeededAreRefused) {
    const DWORD handle = make_key();
    const Bytes key = pattern(32);
    DWORD out = 0;
    // The other arguments in these calls are valid, with a live handle wherever one is taken, so
    // the null pointer is the only reason left for the refusal.
    EXPECT_EQ(VXALG_set_key(0, 32, nullptr, &out), VXALG_E_BAD_FLAGS);
    EXPECT_EQ(VXALG_set_key(0, 32, key.data(), nullptr), VXALG_E_BAD_FLAGS);
    EXPECT_EQ(VXALG_update_key(handle, 32, nullptr), VXALG_E_BAD_FLAGS);
    EXPECT_EQ(VXALG_crypt(1, handle, 0, nullptr, 16, nullptr), VXALG_E_BAD_FLAGS);
    EXPECT_EQ(VXALG_crypt_bytes(1, handle, 0, 16, nullptr), VXALG_E_BAD_FLAGS);
    EXPECT_EQ(VXALG_crypt_blocks(1, handle, 0, 512, 1, nullptr), VXALG_E_BAD_FLAGS);
    EXPECT_EQ(VXALG_get_interface(nullptr), VXALG_E_BAD_FLAGS);
    VXALG_get_info(nullptr);  // nothing to do, nothing to crash
}

TEST_F(AlgEntries, ReleasedKeyStaysUsableUntilItsLastUserEnds) {
    const DWORD handle = make_key();
    const Bytes plain = pattern(512 * 8, 2);
    Bytes expected = plain;
    // The reference result is made before the threads start, while nothing else uses the key.
    ASSERT_EQ(VXALG_crypt_blocks(1, handle, 0, 512, 8, expected.data()), VXALG_OK);

    std::atomic<bool> go{false};
    // Workers count their failures here, and the main thread checks the count after joining them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            // A worker stops only when the handle is refused. Until then each run must return OK
            // with the full, correct ciphertext, so a key cleansed or freed in the middle of a
            // transform shows up as a wrong result.
            for (;;) {
                Bytes data = plain;
                const DWORD status = VXALG_crypt_blocks(1, handle, 0, 512, 8, data.data());
                if (status == VXALG_E_BAD_HANDLE) return;
                if (status != VXALG_OK || data != expected) ++wrong;
            }
        });
    }
    go = true;
    // Gives the workers time to be inside transforms when the release comes. The release must
    // succeed although they still use the key, and joining them proves that each one saw the
    // handle refused afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(VXALG_release_key(handle), VXALG_OK);
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(VXALG_release_key(handle), VXALG_E_BAD_HANDLE);
}

TEST_F(AlgEntries, KeysAreCleansedWhenFreedAndAtShutDown) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the address sanitizer";
    const DWORD released = make_key();
    // The KeyRef is a temporary that ends with this statement, while the table keeps the key
    // alive. The address is noted now because the handle can't be resolved once it is released.
    const VXALG_key* object = &KeyRef(released).key();
    {
        FreedBlockWatch watch(object, sizeof *object);
        ASSERT_EQ(VXALG_release_key(released), VXALG_OK);
        EXPECT_TRUE(watch.freed_zeroed());
    }
    // This key is never released, so freeing and cleansing it is left to module_detach.
    const DWORD left = make_key();
    object = &KeyRef(left).key();
    FreedBlockWatch watch(object, sizeof *object);
    module_detach();
    EXPECT_TRUE(watch.freed_zeroed());
    // Length 0 lets the null buffer pass, so the status comes from the handle lookup: after the
    // detach the old handle no longer resolves.
    EXPECT_EQ(VXALG_crypt(1, left, 0, nullptr, 0, nullptr), VXALG_E_BAD_HANDLE);
    // Attaches again, so that the fixture gets the module back in the state it set up.
    ASSERT_TRUE(module_attach());
}

TEST_F(AlgEntries, InterfaceFillsNineEntriesAndTheBootImage) {
    VXALG_interface table;
    // The fill makes an entry that the call forgot differ from null, so the reserved entries pass
    // only if they were really cleared.
    std::memset(&table, 0xCC, sizeof table);
    ASSERT_EQ(VXALG_get_interface(&table), VXALG_OK);
    EXPECT_EQ(table.set_key, &VXALG_set_key);
    EXPECT_EQ(table.crypt_blocks, &VXALG_crypt_blocks);
    for (void* unused : table.reserved) EXPECT_EQ(unused, nullptr);
    DWORD size = 0;
    const auto* image = static_cast<const std::uint8_t*>(table.get_boot_image(&size));
    ASSERT_EQ(size, 22640u);
    // Compared as 16 raw bytes because the marker has a zero byte inside, where a string
    // comparison would stop.
    EXPECT_EQ(std::memcmp(image, "VxAlgBootImage\0\x12", 16), 0);
    // The 16 bytes include the terminating zero of the literal and start 20 bytes before the end,
    // at offset 22620.
    EXPECT_EQ(std::memcmp(image + size - 20, "VaultrixModSig1", 16), 0);
}

TEST(AlgStartUp, FailedSelfTestLeavesTheTableNullAndMakesNoKeys) {
    // The first test passes and the second fails, so one failure after a success must be enough to
    // stop the start.
    static constexpr SelfTest failing[] = {[]() noexcept { return true; },
                                           []() noexcept { return false; }};
    {
        // The forced list applies only within this block, so the later module_attach runs the
        // standard tests again.
        test::ScopedSelfTests forced(failing);
        EXPECT_FALSE(module_attach());
    }
    VXALG_interface table;
    std::memset(&table, 0xCC, sizeof table);
    EXPECT_NE(VXALG_get_interface(&table), VXALG_OK);
    // Reads the interface as a plain array of pointers to reach every entry, the reserved ones
    // included. After the 0xCC fill, null means that the failed call cleared it.
    for (std::size_t i = 0; i < VXALG_INTERFACE_ENTRIES; ++i) {
        EXPECT_EQ(reinterpret_cast<void* const*>(&table)[i], nullptr) << "entry " << i;
    }
    const Bytes key = pattern(32);
    DWORD handle = 7;
    // The key, length and flags are all valid, so the refusal comes from the module not being
    // started, and the handle must still go from 7 to 0.
    EXPECT_EQ(VXALG_set_key(0, 32, key.data(), &handle), VXALG_E_NO_MEMORY);
    EXPECT_EQ(handle, 0u);

    // A failed start must not block a later one.
    ASSERT_TRUE(module_attach());  // the standard tests pass
    EXPECT_EQ(VXALG_get_interface(&table), VXALG_OK);
    module_detach();
}

}  // namespace
}  // namespace vxalg
