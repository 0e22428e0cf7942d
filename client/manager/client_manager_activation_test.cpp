// Activation and deactivation of the client manager over the recording seams
// (disk manager, pipe, crypt events) with a real datastore in a temporary
// VXFS folder, the host double and a throw-away machine for the registry.

#include "manager/client_manager.h"
#include "manager/client_manager_activation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/call_outcome.h"
#include "support/client_manager_fakes.h"
#include "support/fake_installation.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vxlx/alg.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/machine_object.h"
#include "win32/identity_test_hooks.h"
#include "win32/registry.h"

namespace {

using Calls = std::vector<std::string>;

// Deactivation writes a DWORD 0 to the unnamed value of this key when the key exists, and does not
// create the key when it is missing.
constexpr char16_t lorexa_key[] = u"Software\\Lorexa\\Drive Encryption for LX Guardwell";

// Widens byte by byte, which is right for ASCII paths only: a character of several UTF-8 bytes
// would turn into several wrong units.
std::u16string to_wide(const std::filesystem::path& path) {
    const std::string text = path.string();
    return std::u16string(text.begin(), text.end());
}

// Binary mode keeps CRLF and zero bytes as they are on disk. A file that cannot be opened gives an
// empty string, so a search in it finds nothing and the caller's expectation fails.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A DWORD under HKLM; nullopt when the key or the value is missing.
std::optional<DWORD> registry_dword(const char16_t* key_path, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_QUERY_VALUE, &key) != 0) return {};
    // `size` goes in as the buffer's 4 bytes. A longer value makes the query fail rather than
    // overrun `value`, and so reads as missing.
    DWORD value = 0, size = sizeof value, type = 0;
    const LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A value of another type counts as missing too, even when it is four bytes long. The key is
    // already closed here, so neither return leaks it.
    if (status != 0 || type != REG_DWORD) return {};
    return value;
}

// Any failure to open the key reads as false, not only a missing key.
bool registry_key_exists(const char16_t* key_path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_QUERY_VALUE, &key) != 0) return false;
    RegCloseKey(key);
    return true;
}

// ASSERT_EQ needs a void function and only returns from this helper; the calling test records the
// failure but runs on.
void create_registry_key(const char16_t* key_path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    RegCloseKey(key);
}

// The letter is not folded to upper case, so a test can hand the manager lower-case entries and
// see whether they are kept.
VXLX_crypt_letter letter(char drive, DWORD mode) { return {BYTE(drive), mode}; }

// Each test scripts `fakes_`, drives the manager through manager(), and then checks up to three
// traces of the call: the log of seam calls, the datastore in the temporary VXFS folder, and the
// registry or the TPM policy file. Rows of a table share one fixture object, so each row has to
// put back whatever the row before it changed.
class ClientManagerActivation : public ::testing::Test {
protected:
    ClientManagerActivation() {
        installation_.add("VxAlgs/VXALG12.DLL").add("VxAlgs/VXALG12.DLM");
        installation_.write_file("VxTokens/VxTokenLx.DLM", "token module for the pre-boot side");
        // The 0409.Keyboard entry is the source of the "DefaultKeyboard=US" that a begun
        // activation is expected to leave in the copied Locale.ini.
        installation_.write_file("Locale/Locale.ini",
                                 "[LanguageIdMap]\r\n0409.Language=ENU\r\n0009.Language=ENU\r\n"
                                 "0409.Keyboard=US\r\n");
        std::filesystem::create_directories(vxfs());
        // Replacing `fakes_` loses this path, so a test that does so and still needs the VXFS
        // folder must set it again.
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
    }

    std::filesystem::path vxfs(const std::string& relative = {}) const {
        return machine_.path("vxfs") / relative;
    }
    // The same folder as vxfs("DataStore"), spelled as a wide path for the datastore calls.
    std::u16string store_folder() const { return machine_.wide("vxfs") + u"\\DataStore"; }

    // Built on first use, because construction already probes for local access: identity and fakes
    // can be set up before it. After manager_.reset() the next call builds a new manager over the
    // current fakes.
    VXLX_client_manager& manager() {
        if (!manager_) manager_ = std::make_unique<VXLX_client_manager>(host_, host_, fakes_);
        return *manager_;
    }

    // An installed machine: a datastore in the VXFS folder whose machine
    // record carries `mark`, `version` and `letters`; the disk key it opens
    // with is what the fake disk manager hands out.
    // A fresh manager and fakes over a newly seeded installed machine, for
    // the next row of a table.
    void reseed_installed_machine(DWORD mark, DWORD version = VXLX_MACHINE_RECORD_VERSION,
                                  std::vector<VXLX_crypt_letter> letters = {}) {
        std::filesystem::remove_all(vxfs("DataStore"));
        // The manager goes before the fakes are replaced, so that whatever its destructor does
        // still meets the old script and log, not those of the next row.
        manager_.reset();
        fakes_ = {};
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
        seed_installed_machine(mark, version, std::move(letters));
    }

    void seed_installed_machine(DWORD mark, DWORD version = VXLX_MACHINE_RECORD_VERSION,
                                std::vector<VXLX_crypt_letter> letters = {}) {
        // Every seeding makes a new key. The same bytes go to the fake disk manager and stay in
        // `disk_key_`, so the manager and stored_record() open the same store.
        host_.generate_key(HostDouble::default_algorithm_id, &disk_key_);
        fakes_.disk.key.assign(disk_key_.get_data(), disk_key_.get_data() + disk_key_.get_length());
        fakes_.disk.installed = true;
        VXLX_datastore store(host_);
        store.create(store_folder().c_str());
        VXLX_machine_object machine(store);
        VXLX_machine_record record{};
        record.activated = mark;
        record.version = version;
        // The copy has no bound of its own: callers may pass at most VXLX_CRYPT_LETTER_COUNT
        // letters. Entries after the last one stay zero.
        std::copy(letters.begin(), letters.end(), record.crypt_table);
        machine.create_machine(u"PC", record, HostDouble::default_algorithm_id, &disk_key_);
    }

    // The stored record, read with the disk key.
    VXLX_machine_record stored_record() {
        // The store is opened afresh, so the result is what was written to disk and not what a
        // manager holds in memory.
        VXLX_datastore store(host_);
        store.open(store_folder().c_str(), false);
        VXLX_machine_object machine(store);
        machine.open_machine(false);
        // This is the key of the latest seeding. A store made by begin_activation() has a machine
        // key of its own and cannot be read this way.
        machine.set_machine_key(&disk_key_);
        VXLX_machine_record record{};
        machine.read_machine_record(record);
        return record;
    }

    // The log without the calls the TPM policy's own disk manager makes.
    Calls calls_matching(const std::string& prefix) const {
        Calls out;
        for (const std::string& call : fakes_.calls) {
            // rfind with position 0 tries only the start of the string, which makes it a prefix
            // test: "events." matches "events.pause_crypt_worker" but no call that merely contains
            // it.
            if (call.rfind(prefix, 0) == 0) out.push_back(call);
        }
        return out;
    }

    // Whether a trace line from the `from`-th on holds `fragment`.
    bool traced(const std::string& fragment, std::size_t from = 0) const {
        // `from` is capped at the number of lines: with 3 lines and `from` 5 the search starts at
        // the end and finds nothing, instead of stepping past the vector.
        const auto lines = host_.traces();
        return std::any_of(lines.begin() + std::ptrdiff_t(std::min(from, lines.size())),
                           lines.end(), [&](const std::string& line) {
                               return line.find(fragment) != std::string::npos;
                           });
    }

    // The policy holds UTF-16 text, so search the result with utf16(). When no policy was written
    // the result is empty and matches neither word.
    std::string tpm_policy() const {
        return file_text(installation_.root() / "LxPolicy" / "TpmPolicy.xml");
    }

    TempMachine machine_;
    FakeInstallation installation_;
    // Initialised from `installation_`, which therefore has to be declared before it.
    HostDouble host_{to_wide(installation_.root())};
    ClientManagerFakes fakes_;
    VXLX_auth_data disk_key_;
    // Declared last so that it is destroyed first: the manager's destructor can still call into
    // the host and the fakes.
    std::unique_ptr<VXLX_client_manager> manager_;
};

// "Enabled" or "Disabled" as UTF-16LE bytes inside the policy file.
std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        // The high byte of each ASCII character, in little-endian order: "En" becomes 45 00 6E 00.
        out.push_back(0);
    }
    return out;
}

}  // namespace

// ---- state

TEST_F(ClientManagerActivation, StateFollowsTheDiskManagerAndTheActivatedMark) {
    struct Case {
        const char* name;
        bool installed, partial;
        DWORD mark, version;
        bool empty_key;
        DWORD expected;  // a state, or the code thrown
    };
    // The third row sets both flags and an activated mark, and still expects INSTALLING: a pending
    // installation is decided before the record's mark counts. The last two rows show that an
    // installed machine whose record cannot be used throws instead of reporting a state.
    const Case cases[] = {
        {"none", false, false, 0, 2, false, VXLX_ACTIVATION_NONE},
        {"partial", false, true, 0, 2, false, VXLX_ACTIVATION_INSTALLING},
        {"partial counts as installed too", true, true, 1, 2, false, VXLX_ACTIVATION_INSTALLING},
        {"installed, mark 1", true, false, 1, 2, false, VXLX_ACTIVATION_ACTIVE},
        {"installed, mark 0", true, false, 0, 2, false, VXLX_ACTIVATION_DEACTIVATING},
        {"empty disk key", true, false, 1, 2, true, 0xE002001A},
        {"record version 3", true, false, 1, 3, false, 0xE0050013},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(vxfs("DataStore"));
        fakes_ = {};
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
        if (c.installed) seed_installed_machine(c.mark, c.version);
        fakes_.disk.installed = c.installed;
        fakes_.disk.partially_installed = c.partial;
        // Must follow the seeding, which fills the fake's key.
        if (c.empty_key) fakes_.disk.key.clear();
        EXPECT_EQ(outcome([&] { return manager().get_activation_state(); }), c.expected);
        EXPECT_FALSE(fakes_.called("pipe.get_activation_state"));
        manager_.reset();
    }
}

TEST_F(ClientManagerActivation, WithoutLocalAccessTheStateIsTheServicesAnswer) {
    // Has to be in force before the first manager() call, since that call builds the manager and
    // with it the access probe.
    win32::ScopedProcessIdentity user(win32::Identity{1000, 1000, {}, 0});
    fakes_.pipe.activation_state = VXLX_ACTIVATION_DEACTIVATING;
    ASSERT_FALSE(manager().has_local_access());
    // Drops the calls of the access probe, so the log below holds the state query alone.
    fakes_.calls.clear();
    EXPECT_EQ(manager().get_activation_state(), VXLX_ACTIVATION_DEACTIVATING);
    EXPECT_EQ(fakes_.seam_calls(), Calls{"pipe.get_activation_state"});

    // Every other operation of the section refuses before touching anything.
    VXLX_auth_data machine_key, recovery_key;
    // A well-formed table, so the refusal below cannot be confused with the 87 that a null pointer
    // with a count gives.
    const VXLX_crypt_letter one = letter('C', 2);
    fakes_.calls.clear();
    EXPECT_EQ(thrown([&] { manager().begin_activation(u"a", u"", machine_key, recovery_key); }),
              VXLX_ERROR_NO_LOCAL_ACCESS);
    EXPECT_EQ(thrown([&] { manager().finalise_activation(); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    EXPECT_EQ(thrown([&] { manager().abandon_activation(); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    EXPECT_EQ(thrown([&] { manager().deactivate(); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    EXPECT_EQ(thrown([&] { manager().reactivate(); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    EXPECT_EQ(thrown([&] { manager().set_crypt_letters(&one, 1); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    // One empty log covers all six calls: a refusal that came after pausing the worker or asking
    // the disk manager would show here.
    EXPECT_TRUE(fakes_.calls.empty());
}

// ---- begin_activation

TEST_F(ClientManagerActivation, ADriverWithoutTheAlgorithmBeginsNothing) {
    fakes_.disk.algorithm_available = false;
    VXLX_auth_data machine_key, recovery_key;
    EXPECT_EQ(thrown([&] { manager().begin_activation(u"a", u"", machine_key, recovery_key); }),
              0xE0020005u);
    EXPECT_FALSE(fakes_.called("disk.begin_install"));
    // init_machine_config throws before begin_install, so nothing is pending and there is nothing
    // to abandon.
    EXPECT_FALSE(fakes_.called("disk.abandon_install"));
    EXPECT_EQ(manager().get_activation_state(), VXLX_ACTIVATION_NONE);
    EXPECT_FALSE(std::filesystem::exists(vxfs("DataStore")));
}

TEST_F(ClientManagerActivation, ALaterFailureAbandonsOnceAndThrowsTheFirstError) {
    struct Case {
        const char* name;
        const char* blocker;  // a file where the step needs a folder
        DWORD code;
        bool abandon_fails;
    };
    // The blockers stop init_machine_config at three depths, in the order it works: copying the
    // algorithm modules, creating the store, writing the machine object. All three lie after
    // begin_install, so each leaves a pending installation to be undone.
    const Case cases[] = {
        {"module copy", "VxAlgs", 0xE0060002, false},
        {"datastore create", "DataStore", 0xE0050024, false},
        {"machine write", "DataStore/00000002", 0xE0050035, false},
        {"machine write, failing abandon", "DataStore/00000002", 0xE0050035, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(vxfs());
        // Makes just enough folders for the blocker. For "DataStore/00000002" the DataStore folder
        // itself exists, so creating the store gets through and the machine write is the step that
        // fails.
        std::filesystem::create_directories(vxfs(c.blocker).parent_path());
        std::ofstream(vxfs(c.blocker)) << "in the way";
        fakes_ = {};
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
        // A code unlike that of the failing step, so the test can tell which of the two errors
        // reaches the caller.
        if (c.abandon_fails) fakes_.fail("disk.abandon_install", 0xE0050003);

        VXLX_auth_data machine_key, recovery_key;
        EXPECT_EQ(thrown([&] { manager().begin_activation(u"a", u"", machine_key, recovery_key); }),
                  c.code);
        EXPECT_EQ(fakes_.count("disk.begin_install"), 1u);
        EXPECT_EQ(fakes_.count("disk.abandon_install"), 1u);
        // An abandon that fails leaves the installation pending. Its error goes only to the trace,
        // and the caller gets the error of the step that failed first.
        EXPECT_EQ(fakes_.disk.partially_installed, c.abandon_fails);
        if (c.abandon_fails) {
            EXPECT_TRUE(traced("Error [e0050003]"));
        }
        fakes_.disk.partially_installed = false;  // the destructor would abandon again
        manager_.reset();
    }
}

TEST_F(ClientManagerActivation, EmergencyBootRecoversInsteadOfInstallingAndStillCreatesTheStore) {
    fakes_.disk.emergency_boot = true;
    VXLX_auth_data machine_key, recovery_key;
    manager().begin_activation(u"a", u"", machine_key, recovery_key);
    EXPECT_EQ(fakes_.count("disk.begin_emergency_boot_recovery"), 1u);
    EXPECT_FALSE(fakes_.called("disk.begin_install"));
    // Only the disk manager call differs between recovery and installation; the module copy and
    // the store creation come after that choice and run for both.
    EXPECT_TRUE(std::filesystem::is_regular_file(vxfs("DataStore/DATASTORE.DAT")));
    EXPECT_EQ(manager().get_activation_state(), VXLX_ACTIVATION_INSTALLING);
}

TEST_F(ClientManagerActivation, BeginLaysOutTheMachineInTheVxfsVolume) {
    VXLX_auth_data machine_key, recovery_key;
    manager().begin_activation(u"First text", u"", machine_key, recovery_key);

    // Both keys go in empty and are filled by begin_activation(). They must have the algorithm's
    // key size and differ from each other, as the recovery key is what seals the machine key.
    const DWORD key_bytes = host_.get_algorithm_key_size(HostDouble::default_algorithm_id);
    EXPECT_EQ(machine_key.get_length(), key_bytes);
    EXPECT_EQ(recovery_key.get_length(), key_bytes);
    EXPECT_NE(std::memcmp(machine_key.get_data(), recovery_key.get_data(), key_bytes), 0);

    // The driver got the machine key as the disk key, with ids still 0.
    EXPECT_EQ(fakes_.last_install.algorithm_id, HostDouble::default_algorithm_id);
    EXPECT_EQ(fakes_.last_install.dbid, 0u);
    EXPECT_EQ(fakes_.last_install.mid, 0u);
    EXPECT_FALSE(fakes_.last_install.upgrade);
    EXPECT_EQ(fakes_.last_install.key,
              std::vector<std::uint8_t>(machine_key.get_data(), machine_key.get_data() + key_bytes));

    VXLX_datastore store(host_);
    store.open(store_folder().c_str(), false);
    VXLX_machine_object machine(store);
    machine.open_machine(false);
    WCHAR name[256] = {};
    machine.get_name(name);
    // The first text passed to begin_activation() is not what the machine is called in the store.
    EXPECT_EQ(std::u16string(name), u"VXMACHINE");
    EXPECT_EQ(machine.get_attribute_u32(VXDS_ATTR_PLAIN_VALUE), 0u);
    // The name and the plain value above were read with no key set; the record is read once the
    // machine key is in place.
    machine.set_machine_key(&machine_key);
    VXLX_machine_record record{};
    machine.read_machine_record(record);
    // The record counts bits where the host counts bytes: a 32-byte key would be stored as 256.
    EXPECT_EQ(record.key_bits, 8 * key_bytes);
    EXPECT_EQ(record.activated, 1u);
    EXPECT_EQ(record.version, VXLX_MACHINE_RECORD_VERSION);

    VXLX_auth_record recovery{};
    machine.read_attribute(VXDS_ATTR_RECOVERY_KEY, &recovery, sizeof recovery, true);
    EXPECT_EQ(std::memcmp(&recovery, recovery_key.get_record(), sizeof recovery), 0);

    // The database auth data opens with the recovery key to the machine key.
    VXLX_auth_record sealed{};
    machine.read_attribute(VXDS_ATTR_AUTH_DATA, &sealed, sizeof sealed, true);
    // Decrypts in place: `sealed` arrives as stored and afterwards holds the plain auth record,
    // whose length and data must be those of the machine key.
    host_.crypt_with_key(HostDouble::default_algorithm_id, VXALG_MODE_DECRYPT, 0, &recovery_key,
                         &sealed, sizeof sealed);
    EXPECT_EQ(sealed.length, key_bytes);
    EXPECT_EQ(std::memcmp(sealed.data, machine_key.get_data(), key_bytes), 0);

    // What the pre-boot side reads: the modules and the locale.
    EXPECT_TRUE(std::filesystem::is_regular_file(vxfs("VxAlgs/VXALG12.DLM")));
    EXPECT_TRUE(std::filesystem::is_regular_file(vxfs("VxTokens/VxTokenLx.DLM")));
    EXPECT_NE(file_text(vxfs("Locale/Locale.ini")).find("DefaultKeyboard=US"), std::string::npos);

    EXPECT_TRUE(traced("Starting boot protection installation"));
    // Some failures are swallowed and show up only as a trace line, so this scan catches a step
    // that failed without throwing.
    for (const std::string& line : host_.traces()) {
        EXPECT_EQ(line.find("Error ["), std::string::npos) << line;
    }
}

// ---- finalise and abandon

TEST_F(ClientManagerActivation, FinaliseCommitsWhatIsPendingAndRefusesWhenNothingIsInstalled) {
    struct Case {
        const char* name;
        bool installed, partial;
        DWORD code;
        Calls calls;
    };
    // The order of the calls is part of the check. The pending flag is asked first, and
    // is_installed only when nothing is pending. The commit comes before the worker is paused and
    // resumed, and the refused row never reaches the worker.
    const Case cases[] = {
        {"pending",
         false,
         true,
         0,
         {"disk.is_partially_installed", "disk.commit_install", "events.pause_crypt_worker",
          "events.resume_crypt_worker"}},
        {"installed",
         true,
         false,
         0,
         {"disk.is_partially_installed", "disk.is_installed", "events.pause_crypt_worker",
          "events.resume_crypt_worker"}},
        {"neither", false, false, 0xE0050001, {"disk.is_partially_installed", "disk.is_installed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the row an empty registry. Otherwise the "Activated" value written by the first
        // two rows would still be there when the last row expects none.
        TempMachine fresh_registry;
        manager_.reset();
        fakes_ = {};
        manager();  // the access probe is not part of the log below
        fakes_.calls.clear();
        fakes_.disk.installed = c.installed;
        fakes_.disk.partially_installed = c.partial;
        EXPECT_EQ(thrown([&] { manager().finalise_activation(); }), c.code);
        EXPECT_EQ(fakes_.seam_calls(), c.calls);
        // A refused call must leave the value absent, not set it to 0.
        EXPECT_EQ(registry_dword(VXLX_PRODUCT_KEY, u"Activated"),
                  c.code == 0 ? std::optional<DWORD>(1) : std::nullopt);
    }
}

TEST_F(ClientManagerActivation, AbandonDropsOnlyAPendingInstallationAndSwallowsItsFailure) {
    manager().abandon_activation();
    EXPECT_FALSE(fakes_.called("disk.abandon_install"));

    fakes_.disk.partially_installed = true;
    fakes_.fail("disk.abandon_install", 0xE0050003);
    // Called without thrown(): an error that escaped would fail the test by itself.
    manager().abandon_activation();
    EXPECT_EQ(fakes_.count("disk.abandon_install"), 1u);
    EXPECT_TRUE(traced("Error [e0050003]"));
    // The failed abandon left the pending flag set, so the failure is replaced by code 0 before
    // the fixture destroys the manager.
    fakes_.fail("disk.abandon_install", 0);
}

// ---- deactivate

TEST_F(ClientManagerActivation, DeactivateWithCryptWorkOnlyClearsTheMarkAndWakesTheWorker) {
    seed_installed_machine(1, VXLX_MACHINE_RECORD_VERSION, {letter('C', 2), letter('D', 1)});
    // Set to 1 first, so that the 0 expected below shows that deactivate() wrote it.
    manager().set_activated_flag(1);
    fakes_.disk.crypt_work = true;
    manager().deactivate();

    const VXLX_machine_record record = stored_record();
    EXPECT_EQ(record.activated, 0u);
    EXPECT_EQ(record.crypt_table[0].drive_letter, 'C');
    EXPECT_EQ(DWORD(record.crypt_table[0].crypt_mode), 2u) << "the stored table is kept";
    EXPECT_EQ(registry_dword(VXLX_PRODUCT_KEY, u"Activated"), std::optional<DWORD>(0));
    EXPECT_NE(tpm_policy().find(utf16("Disabled")), std::string::npos);

    // The disk manager is asked about a table with the stored letters but every mode set to none:
    // C with mode 2 and D with mode 1 go out as C and D with none. The answer tells whether any
    // drive still has to be decrypted, while the stored table keeps its modes.
    ASSERT_EQ(fakes_.last_crypt_work_table.size(), VXLX_CRYPT_LETTER_COUNT);
    EXPECT_EQ(fakes_.last_crypt_work_table[0].drive_letter, 'C');
    EXPECT_EQ(fakes_.last_crypt_work_table[1].drive_letter, 'D');
    for (const VXLX_crypt_letter& entry : fakes_.last_crypt_work_table) {
        EXPECT_EQ(DWORD(entry.crypt_mode), VXLX_CRYPT_MODE_NONE);
    }
    EXPECT_EQ(calls_matching("events."),
              (Calls{"events.pause_crypt_worker", "events.resume_crypt_worker"}));
    // Removal and the notice to the service belong to the path without crypt work. Here the
    // protection stays installed with the mark at 0, which is what get_activation_state() reports
    // as DEACTIVATING.
    EXPECT_FALSE(fakes_.called("disk.remove"));
    EXPECT_FALSE(fakes_.called("pipe.deactivate_complete"));
    EXPECT_EQ(manager().get_activation_state(), VXLX_ACTIVATION_DEACTIVATING);
}

TEST_F(ClientManagerActivation, DeactivateWithoutWorkRemovesProtectionAndTellsEveryone) {
    struct Case {
        const char* name;
        bool lorexa_key;
        const char* failing;  // a notice scripted to fail, or null
        DWORD code;           // what it throws
    };
    // The last two rows fail a notice, not the removal. A failed notice is traced and swallowed,
    // so the expected end state is the same in every row.
    const Case cases[] = {
        {"suite key present", true, nullptr, 0},
        {"no suite key", false, nullptr, 0},
        {"service down", true, "pipe.deactivate_complete", 0x5C00000C},
        {"pulse refused", true, "events.pulse_slot_state", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry for each row, so the key made for the first row is gone when the second
        // expects none.
        TempMachine fresh_registry;
        reseed_installed_machine(1);
        if (c.lorexa_key) create_registry_key(lorexa_key);
        if (c.failing) fakes_.fail(c.failing, c.code);

        // `host_` outlives the rows and keeps its traces, so only lines from this count on belong
        // to this row.
        const std::size_t before = host_.traces().size();
        EXPECT_EQ(thrown([&] { manager().deactivate(); }), 0u);
        EXPECT_EQ(fakes_.count("disk.remove"), 1u);
        EXPECT_EQ(fakes_.count("pipe.deactivate_complete"), 1u);
        // This path neither pauses nor resumes the worker; the pulse is the only event call.
        EXPECT_EQ(calls_matching("events."), Calls{"events.pulse_slot_state"});
        // A null name reads the key's unnamed value.
        EXPECT_EQ(registry_dword(lorexa_key, nullptr),
                  c.lorexa_key ? std::optional<DWORD>(0) : std::nullopt);
        EXPECT_EQ(registry_key_exists(lorexa_key), c.lorexa_key);
        char trace[32];
        std::snprintf(trace, sizeof trace, "Error [%08x]", unsigned(c.code));
        // A failing row looks for its exact code, so 5 is searched as "Error [00000005]". The
        // other rows look for the bare prefix and must not find it.
        EXPECT_EQ(traced(c.failing ? trace : "Error [", before), c.failing != nullptr);
        EXPECT_EQ(manager().get_activation_state(), VXLX_ACTIVATION_NONE);
    }
}

TEST_F(ClientManagerActivation, DeactivateChangesNothingUnlessInstalledAndSettled) {
    struct Case {
        const char* name;
        bool installed, partial;
    };
    // The second row has both flags set: a machine that counts as installed is still left alone
    // while an installation is pending.
    const Case cases[] = {{"not installed", false, false}, {"pending", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset();
        fakes_ = {};
        fakes_.disk.installed = c.installed;
        fakes_.disk.partially_installed = c.partial;
        manager().deactivate();
        // Only the two questions about the state are allowed, in any order and number. A call that
        // removes, pauses or notifies fails the row.
        for (const std::string& call : fakes_.seam_calls()) {
            EXPECT_TRUE(call == "disk.is_installed" || call == "disk.is_partially_installed")
                << call;
        }
        EXPECT_FALSE(registry_dword(VXLX_PRODUCT_KEY, u"Activated").has_value());
        // The folder appears when a TPM policy is written, so its absence shows that the policy
        // was not touched.
        EXPECT_FALSE(std::filesystem::exists(installation_.root() / "LxPolicy"));
        fakes_.disk.partially_installed = false;
    }
}

// ---- reactivate

TEST_F(ClientManagerActivation, ReactivateSetsTheMarkWithTheWorkerPaused) {
    seed_installed_machine(0);
    manager().reactivate();
    EXPECT_EQ(stored_record().activated, 1u);
    // No user lacks TPM protection, so the policy is on again.
    EXPECT_NE(tpm_policy().find(utf16("Enabled")), std::string::npos);
    // The exact log also proves the order: one pause, then one resume, with the mark already
    // stored when the call returns.
    EXPECT_EQ(calls_matching("events."),
              (Calls{"events.pause_crypt_worker", "events.resume_crypt_worker"}));
    EXPECT_FALSE(registry_dword(VXLX_PRODUCT_KEY, u"Activated").has_value())
        << "reactivation leaves \"Activated\" alone";
    EXPECT_EQ(manager().get_activation_state(), VXLX_ACTIVATION_ACTIVE);
}

TEST_F(ClientManagerActivation, ReactivateResumesTheWorkerOnEveryPath) {
    struct Case {
        const char* name;
        DWORD version;
        const char* failing;  // a seam call scripted to fail, or null
        DWORD code;
    };
    // Every row logs one pause and one resume, so the record and the disk key are read inside the
    // pause. When the pause itself throws, the destructor of CryptWorkerPause does not run, as its
    // object was never completed; the catch in the constructor resumes instead.
    const Case cases[] = {
        {"record of another version", 3, nullptr, 0xE0050013},
        {"the pause times out", 2, "events.pause_crypt_worker", 0xE0050011},
        {"the disk key cannot be read", 2, "disk.get_disk_key", 0xE0020021},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reseed_installed_machine(0, c.version);
        if (c.failing) fakes_.fail(c.failing, c.code);
        EXPECT_EQ(thrown([&] { manager().reactivate(); }), c.code);
        const Calls events = calls_matching("events.");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "events.resume_crypt_worker");
        EXPECT_EQ(std::count(events.begin(), events.end(), "events.pause_crypt_worker"), 1);
        EXPECT_EQ(std::count(events.begin(), events.end(), "events.resume_crypt_worker"), 1);
        // The row with version 3 is skipped, because a record of that version is refused with
        // 0xE0050013 rather than read.
        if (c.version == VXLX_MACHINE_RECORD_VERSION) {
            EXPECT_EQ(stored_record().activated, 0u);
        }
    }
}

// ---- crypt letters

TEST_F(ClientManagerActivation, CryptLettersStoreAtMost26EntriesAsGivenThenWakeTheWorker) {
    // Ten entries, A to J, so that a shorter new table shows whether old entries are left behind
    // it.
    std::vector<VXLX_crypt_letter> old_table;
    for (int i = 0; i < 10; ++i) old_table.push_back(letter(char('A' + i), 2));

    struct Case {
        const char* name;
        std::vector<VXLX_crypt_letter> given;
        std::size_t stored;
    };
    std::vector<VXLX_crypt_letter> thirty;
    // Entries 26 to 29 repeat the letters a to d with modes 26 to 29. If the manager merged
    // duplicates instead of cutting the table at 26, the first four entries would no longer have
    // modes 0 to 3.
    for (int i = 0; i < 30; ++i) thirty.push_back(letter(char('a' + i % 26), DWORD(i)));
    // The second row is unsorted, mixes upper and lower case and uses mode 7, so sorting, case
    // folding or a correction of the mode would show up as a difference.
    const Case cases[] = {
        {"30 entries: the first 26", thirty, 26},
        {"3 over 10 old: 3 and zeros", {letter('E', 1), letter('c', 2), letter('Z', 7)}, 3},
        {"none: a zeroed table", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reseed_installed_machine(1, VXLX_MACHINE_RECORD_VERSION, old_table);

        // For the empty row data() may be null, which is accepted because the count is 0.
        manager().set_crypt_letters(c.given.data(), DWORD(c.given.size()));
        const VXLX_machine_record record = stored_record();
        for (std::size_t i = 0; i < VXLX_CRYPT_LETTER_COUNT; ++i) {
            // Past the given entries a zeroed one is expected: with three given, indexes 3 to 25
            // must be zero although the old table had letters up to index 9.
            const VXLX_crypt_letter expected = i < c.stored ? c.given[i] : VXLX_crypt_letter{};
            EXPECT_EQ(record.crypt_table[i].drive_letter, expected.drive_letter) << i;
            EXPECT_EQ(DWORD(record.crypt_table[i].crypt_mode), DWORD(expected.crypt_mode)) << i;
        }
        // Only the table changes; the activated mark in the same record has to survive the
        // rewrite.
        EXPECT_EQ(record.activated, 1u);
        EXPECT_EQ(calls_matching("events."),
                  (Calls{"events.pause_crypt_worker", "events.resume_crypt_worker"}));
    }

    // A null table with a count above 0 is refused with 87, the Win32 ERROR_INVALID_PARAMETER.
    EXPECT_EQ(thrown([&] { manager().set_crypt_letters(nullptr, 2); }), 87u);
}
