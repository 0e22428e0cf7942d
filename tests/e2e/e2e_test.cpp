// The whole system on the demo machine, every step one of the product's
// programs: activation through the suite's path (vxhost, the proxies, the
// domain service as a local server, the client manager), the service's
// background conversion of C:, power cuts in the middle of it, reboots
// through the pre-boot logon (a wrong password first, the recovery file),
// the files read back, and no secret left in any file of the machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/disk_manager.h"
#include "disk/driver_interface.h"
#include "fat_tools.h"
#include "machine/kernel_client.h"
#include "machine/kernel_connection.h"
#include "machine/machine.h"
#include "machine/preboot_disk.h"
#include "machine/unix_socket.h"
#include "manager/client_manager.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/e2e_machine.h"
#include "support/file_bytes.h"
#include "support/process_counts.h"
#include "support/process_memory.h"
#include "support/silent_pipes.h"
#include "support/small_file_system.h"
#include "support/status_load.h"
#include "support/vault_tries.h"
#include "vxlx/error.h"
#include "vxlx/pipe_client.h"
#include "vxlx/pipe_protocol.h"
#include "vxlx/environment.h"
#include "win32/disk_io.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/services.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr unsigned c_size_mib = 64;

E2ePrograms programs() {
    return {VXMACHINE_PATH, VXHOST_PATH, VXMKMACHINE_PATH, VXCRYPTSTATUS_PATH};
}

// The file's first `limit` bytes (all of it by default), in one read.
Bytes read_all(const fs::path& path, std::uintmax_t limit = UINTMAX_MAX) {
    std::error_code error;
    const std::uintmax_t size = std::min(fs::file_size(path, error), limit);
    if (error) return {};
    Bytes bytes(size);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

bool is_program_image(const fs::path& path) {
    const Bytes head = read_all(path, 4);
    return head.size() == 4 && std::memcmp(head.data(), "\x7f" "ELF", 4) == 0;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    if (needle.empty()) return false;
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    return std::search(haystack.begin(), haystack.end(), searcher) != haystack.end();
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A secret as it may sit in a file: raw, as hex either case (with or
// without spaces between bytes), and a text one also as UTF-16.
std::vector<std::pair<std::string, Bytes>> forms_of(const std::string& name, const Bytes& secret, bool text) {
    std::vector<std::pair<std::string, Bytes>> forms = {{name, secret}};
    for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
        std::string hex, spaced;
        for (const std::uint8_t b : secret) {
            const std::string pair = {digits[b >> 4], digits[b & 15]};
            hex += pair;
            spaced += (spaced.empty() ? "" : " ") + pair;
        }
        forms.push_back({name + " in hex", text_bytes(hex)});
        forms.push_back({name + " in spaced hex", text_bytes(spaced)});
    }
    if (text) {
        Bytes wide;
        for (const std::uint8_t b : secret) wide.insert(wide.end(), {b, 0});
        forms.push_back({name + " as UTF-16", wide});
    }
    return forms;
}

// The driver's view of the running machine from this process.
class MachineView {
public:
    explicit MachineView(const fs::path& root) {
        auto opened = machine::Machine::open(root);
        if (opened.machine) previous_ = machine::install_machine(std::move(opened.machine));
        machine::install_kernel_client();
    }
    ~MachineView() { machine::install_machine(std::move(previous_)); }

    Bytes disk_key() {
        VXLX_driver_interface driver;
        std::array<std::uint8_t, 128> key{};
        DWORD algorithm = 0;
        std::uint64_t check = 0;
        const DWORD length = driver.get_key(key, &algorithm, &check);
        return Bytes(key.begin(), key.begin() + std::min<DWORD>(length, key.size()));
    }

    // C:'s sectors as the driver reads them.
    bool plain_view_of_c(const fs::path& out, std::uint64_t bytes) {
        const HANDLE volume = CreateFileW(u"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        if (volume == INVALID_HANDLE_VALUE) return false;
        std::ofstream file(out, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        bool ok = true;
        for (std::uint64_t done = 0; ok && done < bytes; done += chunk.size()) {
            DWORD read = 0;
            ok = ReadFile(volume, chunk.data(), DWORD(chunk.size()), &read, nullptr) && read == chunk.size();
            file.write(chunk.data(), std::streamsize(read));
        }
        CloseHandle(volume);
        return ok && bool(file);
    }

    // The crypt service's start at boot: the Start value the machine's
    // service manager reads at every boot.
    bool set_crypt_service_start(DWORD start) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, crypt_service_key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
            return false;
        const bool set = RegSetValueExW(key, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start),
                                        sizeof start) == ERROR_SUCCESS;
        RegCloseKey(key);
        return set;
    }

    // A request the crypt service answers through the driver; its error, 0
    // when it answered.
    DWORD crypt_service_request() {
        try {
            VXLX_pipe_client().get_activation_state();
            return 0;
        } catch (const VXLX_error& e) {
            return e.code();
        }
    }

    // Starts or stops the crypt service and waits until it runs or has stopped.
    bool run_crypt_service(bool run) {
        const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        const SC_HANDLE service = manager ? OpenServiceW(manager, crypt_service, SERVICE_ALL_ACCESS) : nullptr;
        SERVICE_STATUS status{};
        bool asked = service && (run ? StartServiceW(service, 0, nullptr)
                                     : ControlService(service, SERVICE_CONTROL_STOP, &status));
        const DWORD wanted = run ? SERVICE_RUNNING : SERVICE_STOPPED;
        bool reached = false;
        for (int i = 0; asked && !reached && i < 600; ++i) {
            reached = QueryServiceStatus(service, &status) && status.dwCurrentState == wanted;
            if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        return reached;
    }

private:
    static constexpr char16_t crypt_service[] = u"LxIhCryptService";
    static constexpr char16_t crypt_service_key[] = u"SYSTEM\\CurrentControlSet\\Services\\LxIhCryptService";

    std::unique_ptr<machine::Machine> previous_;
};

// The machine's VXFS as the pre-boot code finds it on disk 0.
Bytes vxfs_of(const fs::path& disk0) {
    namespace pb = machine::preboot;
    const auto source = pb::image_file_source(disk0);
    pb::SectorBytes sector0{};
    if (!source(0, sector0)) return {};
    const auto info = pb::read_disk_information(source, pb::read_boot_record(sector0).info_sector);
    const auto map = pb::read_vxfs_map(source, info.map_sector, info.map_count);
    Bytes vxfs;
    for (const auto& run : map.runs) {
        for (std::uint32_t i = 0; i < run.count; ++i) {
            pb::SectorBytes sector{};
            if (source(run.disk_sector + i, sector)) vxfs.insert(vxfs.end(), sector.begin(), sector.end());
        }
    }
    return vxfs;
}

class E2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m.created());
        ASSERT_TRUE(m.start());
        ASSERT_NO_FATAL_FAILURE(before_activation());
        const ProgramRun activated = m.activate();
        ASSERT_EQ(activated.code, 0) << activated.out << activated.err;
        ASSERT_NE(activated.out.find("HRESULT 0x00000000 S_OK"), std::string::npos) << activated.out;
        ASSERT_NE(activated.out.find("<ActivationState>Activated</ActivationState>"), std::string::npos)
            << activated.out;
        MachineView view(m.root());
        disk_key_ = view.disk_key();
        ASSERT_EQ(disk_key_.size(), 32u);
    }

    virtual void before_activation() {}

    // Every file of the machine (logs, settings, registry, run/) and the
    // VXFS of the boot disk, with the daemon stopped.
    void expect_no_secret_left() {
        std::vector<std::pair<std::string, Bytes>> secrets;
        for (auto& form : forms_of("the disk key", disk_key_, false)) secrets.push_back(std::move(form));
        for (auto& form : forms_of("the user's key", m.user_key(), false)) secrets.push_back(std::move(form));
        for (auto& form : forms_of("the password", text_bytes(m.password()), true))
            secrets.push_back(std::move(form));
        std::vector<std::pair<std::string, Bytes>> files = {{"the VXFS", vxfs_of(m.path("disks/disk0.img"))}};
        ASSERT_GT(files[0].second.size(), 0u);
        // The program images of the installation copy are the build's; the
        // disk images are the VXFS above (and the recovery drive, whose
        // recovery file carries the machine key by design).
        for (const auto& entry : fs::recursive_directory_iterator(m.root())) {
            if (!entry.is_regular_file() || entry.path().parent_path().filename() == "disks") continue;
            if (is_program_image(entry.path())) continue;
            files.emplace_back(entry.path().string(), read_all(entry.path()));
        }
        for (const auto& [name, bytes] : files) {
            for (const auto& [secret, form] : secrets)
                EXPECT_FALSE(contains(bytes, form)) << name << " holds " << secret;
        }
    }

    // Follows the conversion to its end: the percent never falls.
    void expect_conversion_to_finish() {
        int last = 0;
        const auto lines = m.follow([&](const std::string& line) {
            const int percent = E2eMachine::percent_of(line);
            EXPECT_GE(percent, last) << line;
            last = percent;
            return true;
        });
        ASSERT_FALSE(lines.empty());
        const bool states_end = lines.back().rfind("drive states:", 0) == 0;
        EXPECT_TRUE(states_end || lines.back().find("100 %  done") != std::string::npos) << lines.back();
    }

    void expect_files_back(const char* where) {
        SCOPED_TRACE(where);
        const ProgramRun verified = m.verify();
        EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
        EXPECT_NE(verified.out.find("64/64 files match through C:; no plaintext needle"), std::string::npos)
            << verified.out << verified.err;
    }

    E2eMachine m{programs(), c_size_mib};
    Bytes disk_key_;
};

// Activation, the conversion to its end, the files, a reboot through
// pre-boot, the boot status (once), and no secret anywhere.
TEST_F(E2e, TheRoad) {
    ASSERT_NO_FATAL_FAILURE(expect_conversion_to_finish());
    expect_files_back("converted");

    const ProgramRun boot = m.reboot_through_preboot(m.password());
    ASSERT_EQ(boot.code, 0) << boot.out << boot.err;
    expect_files_back("after the reboot");
    const ProgramRun status = m.vxhost("get", "authentication", "eGET_AUTH_BOOT_STATUS");
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("<Name>VXMACHINE\\demo</Name>"), std::string::npos) << status.out;
    const ProgramRun again = m.vxhost("get", "authentication", "eGET_AUTH_BOOT_STATUS");
    EXPECT_NE(again.out.find("0x86510003"), std::string::npos) << again.out << again.err;

    ASSERT_TRUE(m.halt());
    expect_no_secret_left();
}

// The conversion held until a power cut is armed: the crypt service is
// stopped before the activation and, left to be started by hand at boot,
// started only once the cut is armed. However fast the conversion runs, a
// cut armed while it already ran could come after it had ended.
class E2ePowerCuts : public E2e {
protected:
    void before_activation() override {
        MachineView view(m.root());
        ASSERT_TRUE(view.set_crypt_service_start(SERVICE_DEMAND_START));
        ASSERT_TRUE(view.run_crypt_service(false));
    }

    ::testing::AssertionResult start_the_conversion() {
        MachineView view(m.root());
        if (view.run_crypt_service(true)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the crypt service did not start";
    }

    // After the last reboot: the crypt service back to starting at boot and
    // running, the conversion followed to its end and every file read back.
    void finish_the_conversion(const char* where) {
        {
            MachineView view(m.root());
            ASSERT_TRUE(view.set_crypt_service_start(SERVICE_AUTO_START));
            ASSERT_TRUE(view.run_crypt_service(true));
        }
        ASSERT_NO_FATAL_FAILURE(expect_conversion_to_finish());
        expect_files_back(where);
    }
};

// Two cuts at seeded points of the conversion, each followed by a hard
// reboot through pre-boot (the first with a wrong password before the
// right one): the conversion ends without any client, the files read back,
// the plain view of C: is a clean FAT, and the recovery file boots the
// machine as an emergency boot.
TEST_F(E2ePowerCuts, RecoverAndTheRecoveryFileBoots) {
    struct Cut {
        std::uint64_t sectors, seed;
    };
    // Each cut is armed before the conversion goes on (after the activation,
    // then after the reboot that followed the first cut), with a budget of
    // about a fifth of C:. The conversion writes every sector of C: at least
    // once, so the cuts come at about 20 % and 40 %.
    constexpr std::uint64_t c_sectors = std::uint64_t{c_size_mib} * 2048;
    for (const Cut& cut : {Cut{c_sectors * 20 / 100, 7}, Cut{c_sectors * 21 / 100, 11}}) {
        SCOPED_TRACE("cut after " + std::to_string(cut.sectors) + " sectors");
        ASSERT_TRUE(m.cut_power(cut.sectors, cut.seed, [this] { return start_the_conversion(); }));
        if (cut.seed == 7) {
            const ProgramRun wrong = m.reboot_through_preboot("not the password");
            EXPECT_EQ(wrong.code, 1);
            EXPECT_EQ(wrong.out.rfind("ERROR pre-boot logon refused", 0), 0u) << wrong.out << wrong.err;
            EXPECT_NE(m.daemon().admin("STATUS").find("state=preboot"), std::string::npos);
            const ProgramRun right = m.preboot_again(m.password());
            ASSERT_EQ(right.code, 0) << right.out << right.err;
        } else {
            const ProgramRun boot = m.reboot_through_preboot(m.password());
            ASSERT_EQ(boot.code, 0) << boot.out << boot.err;
        }
    }
    ASSERT_NO_FATAL_FAILURE(finish_the_conversion("after two cuts"));
    {
        MachineView view(m.root());
        const fs::path plain = m.path("c-plain.img");
        ASSERT_TRUE(view.plain_view_of_c(plain, std::uint64_t{c_size_mib} << 20));
        const auto fsck = test_support::fsck_fat(plain, 0, std::uint64_t{c_size_mib} * 2048);
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        fs::remove(plain);
    }

    // The recovery file the activation wrote on E:, read off the USB disk.
    const fs::path recovery = m.path("recovery.dat");
    const ProgramRun copied = run_program({"mcopy", "-n", "-i", m.path("disks/usb.img").string() + "@@1M",
                                           "::/LxDriveEncryptionBackup.dat", recovery.string()},
                                          {}, {"MTOOLS_SKIP_CHECK=1"});
    ASSERT_EQ(copied.code, 0) << copied.err;
    EXPECT_EQ(fs::file_size(recovery), 636u);
    const ProgramRun boot = m.ctl({"reboot", "--preboot-recovery", recovery.string()});
    ASSERT_EQ(boot.code, 0) << boot.out << boot.err;
    fs::remove(recovery);
    expect_files_back("after the recovery-file boot");
    {
        MachineView view(m.root());
        VXLX_environment env(win32::windows_form_of(m.path("install").string()), nullptr, nullptr);
        VXLX_disk_manager disks(env);
        EXPECT_TRUE(disks.is_emergency_boot_active());
        EXPECT_EQ(view.disk_key(), disk_key_);
    }
    ASSERT_TRUE(m.halt());
}

// The kernel host killed in the middle of the conversion and started
// again: the start stops at pre-boot and says how to log on, so no C: is
// served half encrypted, and vxcryptstatus says C: waits for the logon;
// the logon boots, the conversion ends and every file reads back.
TEST_F(E2ePowerCuts, faults_AHostKilledMidConversionStartsAgainAtPreboot) {
    ASSERT_TRUE(start_the_conversion());
    m.follow([](const std::string& line) { return E2eMachine::percent_of(line) < 10; },
             std::chrono::seconds(120));
    ASSERT_EQ(::kill(m.daemon().pid(), SIGKILL), 0);
    ASSERT_TRUE(m.daemon().wait_exit());
    ASSERT_TRUE(m.power_on());

    const std::string status = m.daemon().admin("STATUS");
    EXPECT_NE(status.find("boot_count=0\n"), std::string::npos) << status;
    EXPECT_NE(status.find("state=preboot\n"), std::string::npos) << status;
    std::ifstream log(m.path("eventlog/kernel.log"), std::ios::binary);
    const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("vxmachine: log on with: vxmachine --machine " + m.root().string() +
                        " ctl reboot --preboot-user USER --password-stdin"),
              std::string::npos) << said;
    const ProgramRun waits = run_program({programs().vxcryptstatus.string()}, {}, {"VX_MACHINE=" + m.root().string()});
    EXPECT_EQ(waits.code, 0) << waits.err;
    EXPECT_EQ(waits.out, "C: waits for the pre-boot logon (vxmachine ctl reboot --preboot-user USER --password-stdin)\n");

    const ProgramRun boot = m.reboot_through_preboot(m.password());
    ASSERT_EQ(boot.code, 0) << boot.out << boot.err;
    ASSERT_NO_FATAL_FAILURE(finish_the_conversion("after the kill"));
    ASSERT_TRUE(m.halt());
}

// The live check: every process of the machine read as a memory dump would
// read it, after the activation, the conversion and a pre-boot logon, and
// again after each of two more. The password and the user's key are in
// none; the disk key only in the kernel host, where the driver keeps it
// live (its key table and the engine's schedules), as many times after
// every logon: each boot's transport, IRP and hand-over buffers wiped.
class residue_e2e : public E2e {
protected:
    std::vector<SecretToFind> secrets() const {
        const std::string& password = m.password();
        return {{"the password", password_forms(std::u16string(password.begin(), password.end()))},
                {"the user's key", secret_forms(m.user_key())},
                {"the disk key", secret_forms(disk_key_)}};
    }

    // The machine read until it is settled: the service's pass after the
    // boot has ended (no process but the kernel host holds the disk key) and
    // two reads in a row find the same. The last read.
    std::vector<ProcessMemory> settled_read(const std::vector<SecretToFind>& secrets) {
        std::vector<ProcessMemory> last;
        std::size_t previous = SIZE_MAX;
        for (int i = 0; i < 20; ++i) {
            last.clear();
            for (const pid_t pid : machine_processes(m.root()))
                last.push_back(read_process_memory(pid, secrets));
            const std::size_t in_host = host_copies(last);
            const bool others_clean = other_copies(last) == 0;
            if (others_clean && in_host == previous) break;
            previous = in_host;
            if (!others_clean) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return last;
    }

    std::size_t host_copies(const std::vector<ProcessMemory>& read) {
        std::size_t n = 0;
        for (const ProcessMemory& p : read) n += p.pid == m.daemon().pid() ? p.count("the disk key") : 0;
        return n;
    }
    std::size_t other_copies(const std::vector<ProcessMemory>& read) {
        std::size_t n = 0;
        for (const ProcessMemory& p : read) {
            n += p.count("the password") + p.count("the user's key");
            n += p.pid == m.daemon().pid() ? 0 : p.count("the disk key");
        }
        return n;
    }
};

TEST_F(residue_e2e, TheKernelHostAloneHoldsTheDiskKeyAndNoMoreCopiesAfterEachLogon) {
    ASSERT_NO_FATAL_FAILURE(expect_conversion_to_finish());
    const std::vector<SecretToFind> find = secrets();
    std::size_t after_first = 0;
    for (int logon = 1; logon <= 3; ++logon) {
        SCOPED_TRACE("after pre-boot logon " + std::to_string(logon));
        const ProgramRun boot = m.reboot_through_preboot(m.password());
        ASSERT_EQ(boot.code, 0) << boot.out << boot.err;
        const std::vector<ProcessMemory> read = settled_read(find);
        const std::string seen = memory_summary(read, find) + "\n" + memory_details(read);
        ASSERT_GE(read.size(), 2u) << seen;  // the kernel host and the service at least
        for (const ProcessMemory& p : read) EXPECT_TRUE(p.read) << p.program << " could not be read";
        EXPECT_EQ(other_copies(read), 0u) << seen;
        // A read that finds the live key is one that would find a copy.
        const std::size_t in_host = host_copies(read);
        EXPECT_GT(in_host, 0u) << seen;
        if (logon == 1) after_first = in_host;
        else EXPECT_EQ(in_host, after_first) << seen;
        std::cout << "[ memory   ] logon " << logon << ": " << memory_summary(read, find) << std::endl;
    }
    ASSERT_TRUE(m.halt());
}

// A clone in an ordinary but deep folder: every socket of the machine (the
// kernel host's, the service manager's, the domain service's class) lies
// past what a socket address holds, and the machine works all the same.
TEST(newcomer_e2e, AMachineInA150CharacterFolderActivatesThroughTheLocalServer) {
    E2eMachine m(programs(), c_size_mib, 150);
    ASSERT_EQ(m.root().string().size(), 150u) << m.root();
    ASSERT_GT((m.root() / "run" / "com" / "{00000000-0000-0000-0000-000000000000}").string().size(),
              sizeof(sockaddr_un::sun_path));
    ASSERT_TRUE(m.created());
    ASSERT_TRUE(m.start());
    const ProgramRun activated = m.activate();
    EXPECT_EQ(activated.code, 0) << activated.out << activated.err;
    EXPECT_NE(activated.out.find("<ActivationState>Activated</ActivationState>"), std::string::npos)
        << activated.out << activated.err;
    ASSERT_TRUE(m.halt());
}

// What the machine tells of its disk, as each of its tellers has it.
struct DiskTold {
    bool status = false;  // STATUS's disk=full
    bool mark = false;    // run/disk-full
    bool line = false;    // vxcryptstatus: C: paused for it
    bool trying = false;  // vxcryptstatus: a pass under way (the worker's try every 2 s)
    bool all(bool full) const { return status == full && mark == full && line == full; }
};

std::ostream& operator<<(std::ostream& out, const DiskTold& told) {
    return out << "STATUS " << told.status << ", run/disk-full " << told.mark << ", vxcryptstatus paused "
               << told.line << ", a pass under way " << told.trying;
}

DiskTold disk_told(E2eMachine& m) {
    DiskTold told;
    told.status = m.daemon().admin("STATUS").find("disk=full\n") != std::string::npos;
    told.mark = fs::exists(m.path("run/disk-full"));
    const ProgramRun status = run_program({programs().vxcryptstatus.string()}, {}, {"VX_MACHINE=" + m.root().string()});
    told.line = status.out.find("C: paused: the machine's disk is full\n") != std::string::npos;
    told.trying = status.out.find("C: encrypting") != std::string::npos;
    return told;
}

// Looks until every teller says `full`, within `first` of asking for the
// first of them and a second for the rest: false, with what was told last,
// when they did not.
::testing::AssertionResult told_within(E2eMachine& m, bool full, std::chrono::seconds first) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + first;
    bool some = false;
    DiskTold told;
    while (clock::now() < until) {
        told = disk_told(m);
        if (told.all(full)) return ::testing::AssertionSuccess();
        if (!some && (told.status == full || told.mark == full || told.line == full)) {
            some = true;
            until = std::min(until, clock::now() + std::chrono::seconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionFailure() << "told " << (full ? "full" : "room") << ": " << told;
}

// The machine on a file system of the test's own, which fills a third of
// the way through C:'s conversion: the images' refused writes are told in
// STATUS, run/disk-full and vxcryptstatus's paused line, and stay told while
// the file system is full (the paused line giving way only to the worker's
// try every 2 s while it runs), though the file system still takes writes
// into blocks the images hold; room again is told within a second, the
// conversion goes on within a few, the kernel host's log says both once it
// can write, and every file reads back.
TEST(door_e2e, AReallyFullFileSystemDuringAConversionIsToldAndSoIsItsRoomAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file system of the test's own is mounted by root";
    SmallFileSystem small(std::uint64_t{2} << 30);
    ASSERT_TRUE(small.made());
    E2eMachine m(programs(), c_size_mib, small.path());
    ASSERT_TRUE(m.created());
    ASSERT_TRUE(m.start());
    {
        // The conversion held until it can be followed: it may end before
        // the activation has returned.
        MachineView view(m.root());
        ASSERT_TRUE(view.set_crypt_service_start(SERVICE_DEMAND_START));
        ASSERT_TRUE(view.run_crypt_service(false));
    }
    const ProgramRun activated = m.activate();
    ASSERT_EQ(activated.code, 0) << activated.out << activated.err;
    ASSERT_TRUE(MachineView(m.root()).run_crypt_service(true));
    const auto lines = m.follow([](const std::string& line) { return E2eMachine::percent_of(line) < 10; },
                                std::chrono::seconds(120));
    ASSERT_TRUE(small.fill());
    ASSERT_FALSE(lines.empty());
    ASSERT_GE(E2eMachine::percent_of(lines.back()), 10) << lines.back() << ": filled after the conversion";
    EXPECT_TRUE(told_within(m, true, std::chrono::seconds(120)));
    // It stays told; vxcryptstatus shows the worker's try while it runs, and
    // the paused line again once the try has found no room.
    for (int look = 0; look < 10; ++look) {
        const DiskTold told = disk_told(m);
        EXPECT_TRUE(told.status && told.mark && (told.line || told.trying)) << "look " << look << ": " << told;
        if (!told.line) {
            EXPECT_TRUE(told_within(m, true, std::chrono::seconds(5))) << "look " << look;
        }
    }

    ASSERT_TRUE(small.give_room());
    const auto room_given = std::chrono::steady_clock::now();
    EXPECT_TRUE(told_within(m, false, std::chrono::seconds(1)));
    // The conversion goes on by itself within the worker's 2 s and a pass's start.
    const auto going = m.follow([](const std::string& line) { return E2eMachine::percent_of(line) < 0; },
                                std::chrono::seconds(30));
    ASSERT_FALSE(going.empty());
    EXPECT_TRUE(E2eMachine::percent_of(going.back()) >= 0 || going.back().rfind("drive states:", 0) == 0)
        << going.back();
    EXPECT_LT(std::chrono::steady_clock::now() - room_given, std::chrono::seconds(8)) << "the conversion waited";
    const std::string full = "vxmachine: the machine's disk is full: the disks' writes fail until it has room\n",
                      room = "vxmachine: the machine's disk has room again\n";
    std::string log;
    for (int i = 0; i < 50 && log.find(room) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(m.path("eventlog/kernel.log"), std::ios::binary);
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t said_full = log.find(full);
    ASSERT_NE(said_full, std::string::npos) << log;
    EXPECT_NE(log.find(room, said_full), std::string::npos) << log;

    const ProgramRun verified = run_program({programs().vxmkmachine.string(), "verify", m.root().string()});
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("64/64 files match through C:"), std::string::npos) << verified.out << verified.err;
    ASSERT_TRUE(m.halt());
}

// The crypt service's process, from the machine's service list.
pid_t crypt_service_pid(E2eMachine& m) {
    const std::string list = m.daemon().admin("SERVICES");
    const std::string running = "LxIhCryptService state=running pid=";
    const auto at = list.find(running);
    return at == std::string::npos ? -1 : std::stoi(list.substr(at + running.size()));
}

// One ordinary user (uid 65534) holding 300 silent connections to each of
// the kernel host's sockets and 2000 hello-then-silent connections to the
// crypt service's pipe shuts nobody else out: root's status read, a request
// to the crypt service, the files through C:, and stopping and starting the
// service all work, while the kernel host's and the service's threads and
// descriptors stay bounded.
TEST(fairness_e2e, OneUserHoldingConnectionsLocksNobodyOut) {
    constexpr std::uint32_t nobody = 65534;
    E2eMachine m(programs(), c_size_mib);
    ASSERT_TRUE(m.created());
    ASSERT_TRUE(m.start());
    ::chmod(m.root().parent_path().c_str(), 0755);  // the user reaches the machine's sockets
    MachineView view(m.root());
    ASSERT_EQ(view.crypt_service_request(), 0u);
    const pid_t vxmachine = m.daemon().pid();
    const auto machine_before = test_support::counts_of(vxmachine);

    std::vector<machine::UnixSocket> silent;
    for (const char* socket : {"run/kernel.sock", "run/scm.sock"})
        for (const int fd : test_support::connections_as(nobody, nobody, m.path(socket), 300))
            silent.emplace_back(fd);
    ASSERT_EQ(silent.size(), 600u);
    const auto machine_held = test_support::counts_of(vxmachine);
    const ProgramRun status = run_program({programs().vxcryptstatus.string()}, {},
                                          {"VX_MACHINE=" + m.root().string()}, std::chrono::seconds(60));
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_EQ(view.crypt_service_request(), 0u);
    const ProgramRun files = run_program({programs().vxmkmachine.string(), "verify", m.root().string()});
    EXPECT_EQ(files.code, 0) << files.out << files.err;
    EXPECT_NE(files.out.find("64/64 files match through C:"), std::string::npos) << files.out << files.err;
    EXPECT_TRUE(view.run_crypt_service(false));
    EXPECT_TRUE(view.run_crypt_service(true));
    std::cout << "vxmachine with 300 silent connections on kernel.sock and 300 on scm.sock: "
              << describe(machine_held) << " (before: " << describe(machine_before) << ")\n";
    EXPECT_LE(machine_held.descriptors, machine_before.descriptors + 64 + 16 + 8);
    silent.clear();

    // The service's pipe: hello, then nothing, 2000 times.
    const pid_t service = crypt_service_pid(m);
    ASSERT_GT(service, 0);
    ASSERT_EQ(view.crypt_service_request(), 0u);
    const auto service_before = test_support::counts_of(service);
    const fs::path flags = m.root().parent_path() / "flags";
    fs::create_directory(flags);
    fs::permissions(flags, fs::perms::all);
    const fs::path held = flags / "held", release = flags / "release";
    test_support::ChildAs hostile(nobody, nobody, [&] {
        std::vector<HANDLE> pipes;
        const std::string failed = test_support::open_silent_pipes(VXLX_PIPE_NAME, 2000, pipes);
        if (!failed.empty()) return failed;
        std::ofstream(held) << "x";
        while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const HANDLE pipe : pipes) CloseHandle(pipe);
        return std::string("held");
    });
    while (!fs::exists(held) && !hostile.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto service_held = test_support::counts_of(service);
    EXPECT_EQ(view.crypt_service_request(), 0u);
    std::ofstream(release) << "x";
    EXPECT_EQ(hostile.result(), "held");
    std::cout << "crypt service with 2000 hello-then-silent pipe connections of one user: "
              << describe(service_held) << " (before: " << describe(service_before) << ")\n";
    // The service keeps at most this many connections without a handler,
    // whoever's they are, each with its worker; one more thread than those:
    // the platform's reaper of ended threads.
    constexpr int unhandled = 128;
    EXPECT_LE(service_held.threads, service_before.threads + unhandled + 8 + 1);
    EXPECT_LE(service_held.descriptors, service_before.descriptors + unhandled + 8);
    ASSERT_TRUE(m.halt());
}

// The partition entries of disk 0's MBR as the image holds them.
Bytes partition_entries(const fs::path& disk0) {
    Bytes sector = read_all(disk0, 512);
    return sector.size() == 512 ? Bytes(sector.begin() + 446, sector.begin() + 510) : Bytes{};
}

// A plain user (uid 65533) on the activated machine tries what would read,
// lock, delete or overwrite the key store and retype or take the volumes,
// straight through the kernel host: every try is refused. The service still
// answers, the key store is whole, nothing was made, the partition table is
// as it was, and the pre-boot logon with the right password boots.
TEST_F(E2e, access_APlainUsersAttackChangesNothingAndTheMachineBoots) {
    ::chmod(m.root().parent_path().c_str(), 0755);  // the user reaches the machine's sockets
    const fs::path disk0 = m.path("disks/disk0.img");
    const Bytes entries = partition_entries(disk0);
    ASSERT_EQ(entries.size(), 64u);
    const fs::path socket = m.path("run/kernel.sock");
    const fs::path root = m.root();

    test_support::ChildAs attacker(65533, 65533, [&] {
        std::unique_ptr<machine::KernelConnection> c;
        if (machine::KernelConnection::connect(socket, root, c) != STATUS_SUCCESS) return std::string("no connection");
        const std::string granted = test_support::unrefused_tries(*c, test_support::vault_spellings()) +
                                    test_support::unrefused_controls(*c);
        return granted.empty() ? std::string("all refused") : granted;
    });
    EXPECT_EQ(attacker.result(), "all refused");

    {
        MachineView view(m.root());
        EXPECT_EQ(view.crypt_service_request(), 0u);
        const HANDLE store = CreateFileW(u"\\\\.\\VaultrixFs\\DataStore\\DATASTORE.DAT", GENERIC_READ, 0,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(store, INVALID_HANDLE_VALUE) << GetLastError();
        if (store != INVALID_HANDLE_VALUE) CloseHandle(store);
        EXPECT_EQ(GetFileAttributesW(u"\\\\.\\VaultrixFs\\DataStore\\NEW.DAT"), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_EQ(partition_entries(disk0), entries);

    const ProgramRun boot = m.reboot_through_preboot(m.password());
    ASSERT_EQ(boot.code, 0) << boot.out << boot.err;
    const ProgramRun status = m.vxhost("get", "authentication", "eGET_AUTH_BOOT_STATUS");
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("<Name>VXMACHINE\\demo</Name>"), std::string::npos) << status.out;
    ASSERT_TRUE(m.halt());
}

// Two ordinary users (uids 65534 and 65533), 8 clients each, send 300
// read-only status requests a client to the crypt service of the activated
// machine while root rewrites the machine record over and over: the clients
// and the service reach the kernel host through the machine's own kernel
// connections, bounded per user. Every request is answered with status 0 and
// every rewrite succeeds.
TEST_F(E2e, load_PlainUsersStatusRequestsBesideAMachineRecordWriterAreAllAnswered) {
    constexpr unsigned clients = 8, per_client = 300;
    ::chmod(m.root().parent_path().c_str(), 0755);  // the users reach the machine's sockets
    MachineView view(m.root());  // the children below are the machine's processes too
    ASSERT_EQ(view.crypt_service_request(), 0u);
    const fs::path flags = m.root().parent_path() / "load";
    fs::create_directory(flags);
    fs::permissions(flags, fs::perms::all);
    const fs::path written = flags / "written", done = flags / "done";

    // Every child is forked from this thread, none while another allocates.
    test_support::ChildAs writer(0, 0, [&] {
        VXLX_environment env(win32::windows_form_of(m.path("install").string()), nullptr, nullptr);
        VXLX_client_manager manager(env, env);
        DWORD writes = 0;
        std::string failures;
        for (; !fs::exists(done) || writes == 0; ++writes) {
            try {
                manager.store_machine_id(writes + 1, writes + 1);
            } catch (const VXLX_error& e) {
                failures += " " + std::to_string(e.code());
            }
            if (writes == 0) std::ofstream(written) << "x";
        }
        return failures.empty() ? std::string("rewritten") : "failed:" + failures;
    });
    while (!fs::exists(written) && !writer.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::unique_ptr<test_support::ChildAs>> users;
    for (const std::uint32_t uid : {65534u, 65533u}) {
        users.push_back(std::make_unique<test_support::ChildAs>(uid, uid, [] {
            test_support::StatusLoad load;
            load.clients = clients;
            load.per_client = per_client;
            return test_support::run_status_load(load).text();
        }));
    }
    std::vector<test_support::StatusLoadResult> results;
    for (auto& user : users) results.push_back(test_support::StatusLoadResult::parse(user->result()));
    std::ofstream(done) << "x";
    EXPECT_EQ(writer.result(), "rewritten");
    for (const auto& result : results) {
        std::cout << "one user's " << clients << " clients beside the writer: " << result.text() << "\n";
        EXPECT_EQ(result.successes, std::uint64_t{clients} * per_client) << result.text();
        EXPECT_EQ(result.error_count(), 0u) << result.text();
        EXPECT_EQ(result.refused, 0u) << result.text();
        EXPECT_EQ(result.unanswered, 0u) << result.text();
    }
    ASSERT_TRUE(m.halt());
}

}  // namespace

// What a newcomer runs: the demo script over this build, with its own C:
// (a smaller one could be converted before the script arms its power cut),
// and then again, as anyone would. The first run leaves its machine up
// (--keep): the next stops at once with the line that halts it, and so does
// --clean; halted by that line, the machine is replaced by the run after.
TEST(newcomer_demo, RunsTwiceInARow) {
    const std::vector<std::string> demo = {"bash", VX_SOURCE_DIR "/scripts/demo", "--no-setup", "--no-build",
                                           "--build-dir", VX_BUILD_DIR};
    auto with = [&](const char* option) {
        std::vector<std::string> command = demo;
        command.push_back(option);
        return command;
    };
    ASSERT_EQ(run_program(with("--clean")).code, 0);
    const auto passes = [](const ProgramRun& run) {
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Demo passed."), std::string::npos) << run.out << run.err;
        for (const char* line : {"[5/9] activation for user \"demo\"", "[7/9] power cut after",
                                 "wrong password refused, right password accepted",
                                 "[8/9] data: 64/64 files match through C:; no plaintext needle",
                                 "[9/9] reboot through pre-boot: 64/64 files match; boot status names user \"demo\""})
            EXPECT_NE(run.out.find(line), std::string::npos) << line;
    };
    const std::string halt = "VX_MACHINE=" VX_BUILD_DIR "/demo/machine " VXMACHINE_PATH " ctl HALT";
    // A machine left up by a failure here is halted all the same.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> halted_at_end(
        &halt, [](const std::string* line) { run_program({"bash", "-c", *line + " >/dev/null 2>&1 || true"}); });
    const ProgramRun kept = run_program(with("--keep"), {}, {}, std::chrono::minutes(20));
    passes(kept);
    EXPECT_NE(kept.out.find("  " + halt + "\n"), std::string::npos) << kept.out;

    const ProgramRun refused = run_program(demo, {}, {}, std::chrono::minutes(2));
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("FAILED at [3/9]: the machine of an earlier run is still running (vxmachine pid "),
              std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("      " + halt + "\n"), std::string::npos) << refused.err;
    // Nor does --clean pull the running machine from under its processes.
    const ProgramRun kept_clean = run_program(with("--clean"));
    EXPECT_EQ(kept_clean.code, 1) << kept_clean.out << kept_clean.err;
    EXPECT_NE(kept_clean.err.find("    " + halt + "\n"), std::string::npos) << kept_clean.err;
    EXPECT_TRUE(fs::exists(VX_BUILD_DIR "/demo/machine/machine.ini"));
    EXPECT_EQ(run_program({"bash", "-c", halt}).code, 0);

    // Run from a shell that has the machine's variable set, as after the
    // line above: the script's own shells are not the machine's processes.
    const ProgramRun again = run_program(demo, {}, {"VX_MACHINE=" VX_BUILD_DIR "/demo/machine"},
                                         std::chrono::minutes(20));
    passes(again);
    EXPECT_NE(again.out.find("/demo/machine\n      replaced the halted machine of an earlier run\n"),
              std::string::npos) << again.out;
    EXPECT_EQ(run_program(with("--clean")).code, 0);
}

// A failed activation names its reason: the line the server COM started
// wrote above vxhost's HRESULT, not the HRESULT alone. The demo runs over
// this build's programs, but for a vxhost that first makes the machine's
// domain service one that fails at its start, saying why.
TEST(newcomer_demo, AFailedActivationNamesTheServersReason) {
    std::string folder = (fs::temp_directory_path() / "vx-demo-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const fs::path build = folder;
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removed_at_end(&build, [](const fs::path* path) {
        std::error_code ignored;
        fs::remove_all(*path, ignored);
    });
    for (const auto& [place, program] : {std::pair{"tools/vxmachine/vxmachine", VXMACHINE_PATH},
                                         {"tools/mkmachine/vxmkmachine", VXMKMACHINE_PATH},
                                         {"tools/cryptstatus/vxcryptstatus", VXCRYPTSTATUS_PATH},
                                         {"tests/support/memory_scan/vxmemscan",
                                          VX_BUILD_DIR "/tests/support/memory_scan/vxmemscan"}}) {
        fs::create_directories((build / place).parent_path());
        fs::create_symlink(program, build / place);
    }
    const std::string reason = "VxLxAuthenticatorService: the class store could not be opened, as the test asked";
    fs::create_directories(build / "platform/host");
    std::ofstream(build / "platform/host/vxhost")
        << "#!/bin/sh\n"
           "if [ \"$1 $2\" = 'set activator' ]; then\n"
           "    image=$VX_MACHINE/install/VxLxAuthenticatorService.exe\n"
           "    rm -f \"$image\" && printf '#!/bin/sh\\necho \"%s\" >&2\\nexit 1\\n' '" << reason << "' >\"$image\" &&\n"
           "        chmod 755 \"$image\" || exit 1\n"
           "fi\n"
           "exec " VXHOST_PATH " \"$@\"\n";
    fs::permissions(build / "platform/host/vxhost", fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec | fs::perms::others_read |
                                                         fs::perms::others_exec);
    const ProgramRun run = run_program({"bash", VX_SOURCE_DIR "/scripts/demo", "--no-setup", "--no-build",
                                        "--build-dir", build.string(), "--c-size", "64"},
                                       {}, {}, std::chrono::minutes(5));
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    const std::size_t failed = run.err.find("FAILED at [5/9]: the activation failed (vxhost exit 3):\n");
    ASSERT_NE(failed, std::string::npos) << run.out << run.err;
    for (const std::string& line : {reason, std::string("HRESULT 0x80080005")})
        EXPECT_NE(run.err.find("\n      " + line + "\n", failed), std::string::npos) << line << "\n" << run.err;
}
