// The user-mode device client end to end, run twice: against a kernel in
// this process and against a vxmachine process over its socket. Both boot
// the same machine (the disk encryption driver, the probe driver, one disk
// with a partition lettered D:) through the same host code.

#include "machine/kernel_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>

#include "disk/driver_interface.h"
#include "support/child_as_user.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "support/process_memory.h"
#include "support/secret_residue.h"
#include "boot_drivers.h"
#include "machine_host.h"
#include "nt/irp.h"
#include "probe_driver.h"
#include "support/temp_machine.h"
#include "vaultrix/driver_protocol.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/identity_test_hooks.h"
#include "vxlx/secure.h"
#include "win32/module.h"

namespace machine {
namespace {

// Runs each test body against one of two kernels and compares a short string that the body
// returns. SetUp picks the target from the test parameter: InProcess boots a MachineHost and
// registers its kernel, while InDaemon starts a process and installs the client that talks to it.
// Tests go through Target::run_as, so the same body and the same expected string serve both. The
// bodies pack results, error codes and byte counts into text, which makes one comparison cover a
// whole sequence of calls. Shutdown is tested too, because both target destructors hold
// expectations.
constexpr std::uint32_t admin_gid = 4242;
// Serves as both uid and gid of the ordinary user, so that user is neither root nor in the admin
// group unless a case gives it admin_gid.
constexpr std::uint32_t nobody = 65534;

// AdminGroup has to stay equal to admin_gid, or the admin-group cases lose their privilege. The
// image path has to match the file that make_disk writes.
const char machine_ini[] =
    "[identity]\nAdminGroup = 4242\n"
    "[boot]\nAlg00 = builtin:test\n"
    "[disk.0]\nImage = disks/disk0.img\n"
    "[letter.D]\nDisk = 0\nPartition = 1\n";

// Has to run before the kernel boots, since the configuration names this image as disk 0.
void make_disk(const TempMachine& m) {
    std::filesystem::create_directories(m.path("disks"));
    test_support::DiskImageBuilder(32 * 2048).primary(0x07, 2048, 16384).write_file(
        m.path("disks/disk0.img"));
}

// Where the kernel runs, and how a body runs as another user there.
class Target {
public:
    virtual ~Target() = default;
    // The body reports through its returned string alone: one target may run it in a child
    // process, where changes to captured variables would not reach the test.
    virtual std::string run_as(const win32::Identity& who,
                               const std::function<std::string()>& body) = 0;
    // The kernel's own process, when it is not this one.
    virtual pid_t kernel_process() const { return 0; }
};

class InProcess : public Target {
public:
    // By the time this body runs, the members below are already set up, so the disk is written and
    // the kernel booted under the root identity.
    InProcess() {
        make_disk(machine_);
        HostOptions options;
        options.drivers = vxmachine_boot_drivers();
        // The probe driver is loaded through this hook, in addition to the boot drivers, because
        // the tests open its device.
        options.extra_drivers = [](nt::Kernel& k) {
            return k.load_driver(u"VxProbe", vxprobe_driver_entry, u"");
        };
        std::string error;
        EXPECT_EQ(MachineHost::boot(*machine_.machine(), options, host_, error), STATUS_SUCCESS)
            << error;
        // EXPECT_EQ does not stop the constructor, so a failed boot can get here with no host to
        // register.
        if (host_) register_kernel(&host_->kernel());
    }
    // The registration is cleared first, while the kernel still exists, so that no pointer to it
    // remains once host_ is destroyed. A bug check recorded during the test fails it here, even if
    // the body's own results matched.
    ~InProcess() override {
        register_kernel(nullptr);
        if (host_) {
            EXPECT_FALSE(host_->kernel().bug_check_report().has_value());
        }
    }
    std::string run_as(const win32::Identity& who,
                       const std::function<std::string()>& body) override {
        // Holds for the length of the body and ends with this scope, even when the body throws.
        win32::ScopedProcessIdentity as(who);
        return body();
    }

private:
    // Member order matters: the machine directory and the root identity come before host_, and so
    // outlive it on destruction.
    TempMachine machine_{machine_ini};
    win32::ScopedProcessIdentity root_{win32::Identity{0, 0, {}, 1}};
    std::unique_ptr<MachineHost> host_;
};

class InDaemon : public Target {
public:
    // The comma expression writes the disk image before the daemon starts, and yields the root
    // directory as the argument. It relies on machine_ being declared before daemon_.
    InDaemon() : daemon_(VXMACHINE_PROBE_PATH, (make_disk(machine_), machine_.root())) {
        EXPECT_TRUE(daemon_.ready());
        // The client is installed and no local kernel is left registered, so the bodies exercise
        // the daemon and not a kernel in this process.
        install_kernel_client();
        register_kernel(nullptr);
    }
    ~InDaemon() override {
        // A daemon killed by a signal or leaving with a nonzero code fails the test here, even
        // when each reply it gave was right.
        const auto status = daemon_.stop();
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_TRUE(daemon_.reaped());
    }
    std::string run_as(const win32::Identity& who,
                       const std::function<std::string()>& body) override {
        // Root bodies run directly in the test process with whatever identity it has, so these
        // cases expect the test itself to run as root. Other users get a child process with their
        // uid and gid.
        if (who.uid == 0 && who.gid == 0) return body();
        return test_support::in_child_as(who.uid, who.gid, body);
    }
    pid_t kernel_process() const override { return daemon_.pid(); }

private:
    TempMachine machine_{machine_ini};
    DaemonProcess daemon_;
};

enum class Mode { in_process, daemon };

class DeviceClient : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        if (GetParam() == Mode::in_process) target_ = std::make_unique<InProcess>();
        else target_ = std::make_unique<InDaemon>();
    }
    // Destroying the target here runs its shutdown expectations as part of the test that used it.
    void TearDown() override { target_.reset(); }
    Target& target() { return *target_; }

private:
    std::unique_ptr<Target> target_;
};

// Formats a call as success flag, error and byte count, such as "0 234 40". The error is written
// as 0 on success, because the last error may then be left over from an earlier call.
std::string text(BOOL ok, DWORD error, DWORD returned) {
    return std::to_string(ok) + " " + std::to_string(ok ? 0 : error) + " " +
           std::to_string(returned);
}

// Opens an existing device and never creates one. An access of 0 asks for no data rights, which
// the storage test uses to tell attribute opens from data opens.
HANDLE open_device(const char16_t* name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// Asks the probe driver how it sees the current caller and turns the answer into text. A reply of
// any size other than the full structure counts as a failure, so zeroed fields are not mistaken
// for an answer.
std::string probe_caller() {
    const HANDLE probe = open_device(u"\\\\.\\VXPROBE");
    if (probe == INVALID_HANDLE_VALUE) return "open failed " + std::to_string(GetLastError());
    VXPROBE_CALLER caller{};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(probe, IOCTL_VXPROBE_CALLER, nullptr, 0, &caller,
                                    sizeof(caller), &returned, nullptr);
    CloseHandle(probe);
    if (!ok || returned != sizeof(caller)) return "control failed " + std::to_string(GetLastError());
    return "system=" + std::to_string(caller.local_system) +
           " privileged=" + std::to_string(caller.privileged) +
           " mode=" + std::to_string(caller.requestor_mode) + " irql=" + std::to_string(caller.irql);
}

// Mode 1 is UserMode, expected even for root and even when the kernel shares the process; irql 0
// is PASSIVE_LEVEL. Root alone counts as local system, while membership of the admin group is
// enough to be privileged.
TEST_P(DeviceClient, DriversSeeTheCallerAsAUserModeRequest) {
    struct Case { const char* name; win32::Identity who; const char* seen; };
    const Case cases[] = {
        {"root", {0, 0, {}, 0}, "system=1 privileged=1 mode=1 irql=0"},
        {"unprivileged user", {nobody, nobody, {}, 0}, "system=0 privileged=0 mode=1 irql=0"},
        {"admin-group member", {nobody, admin_gid, {}, 0}, "system=0 privileged=1 mode=1 irql=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(target().run_as(c.who, probe_caller), c.seen);
    }
}

TEST_P(DeviceClient, ControlResultsReachTheCallerWithTheirWin32Codes) {
    const std::string seen = target().run_as({0, 0, {}, 0}, [] {
        const HANDLE probe = open_device(u"\\\\.\\VXPROBE");
        std::string out;
        char in[100];
        for (int i = 0; i < 100; ++i) in[i] = static_cast<char>(i);
        char back[100] = {};
        // Starts at a value that none of the calls should return, so a count left unwritten shows
        // up in the text.
        DWORD returned = 99;
        // Cut data comes back with ERROR_MORE_DATA.
        BOOL ok = DeviceIoControl(probe, IOCTL_VXPROBE_ECHO, in, 76, back, 40, &returned, nullptr);
        out += text(ok, GetLastError(), returned) + (std::memcmp(in, back, 40) ? " bad|" : " ok|");
        // Both echoes send the same bytes, so without this the second comparison could pass on
        // what the first call left behind.
        std::memset(back, 0, sizeof(back));
        ok = DeviceIoControl(probe, IOCTL_VXPROBE_ECHO_NEITHER, in, 76, back, 100, &returned,
                             nullptr);
        out += text(ok, GetLastError(), returned) + (std::memcmp(in, back, 76) ? " bad|" : " ok|");
        // Four bytes are too few for the caller record, so the expected result is error 122
        // (insufficient buffer) with a count of 0, not a cut record.
        ok = DeviceIoControl(probe, IOCTL_VXPROBE_CALLER, nullptr, 0, back, 4, &returned, nullptr);
        out += text(ok, GetLastError(), returned) + "|";
        ok = DeviceIoControl(probe, 0x0022FFFC, nullptr, 0, nullptr, 0, &returned, nullptr);
        out += text(ok, GetLastError(), returned) + "|";
        // NtFsControlFile through ntdll's export: status and IO_STATUS_BLOCK.
        using FsControl = NTSTATUS (*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, ULONG,
                                       PVOID, ULONG, PVOID, ULONG);
        // Looked up by name at run time. If the export is not found, STATUS_NOT_IMPLEMENTED goes
        // into the text and the comparison fails without a call through null.
        auto fs_control = reinterpret_cast<FsControl>(
            GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtFsControlFile"));
        IO_STATUS_BLOCK iosb{};
        const NTSTATUS s = fs_control ? fs_control(probe, nullptr, nullptr, nullptr, &iosb,
                                                   IOCTL_VXPROBE_ECHO, in, 8, back, 8)
                                      : STATUS_NOT_IMPLEMENTED;
        out += std::to_string(s) + " " + std::to_string(iosb.Information) + "|";
        out += std::to_string(CloseHandle(probe));
        out += std::to_string(CloseHandle(probe));  // closed already
        return out;
    });
    // Piece by piece: 76 bytes cut to 40 give error 234, the neither-method echo returns all 76,
    // the short buffer gives 122, and the unknown code gives 1 (invalid function). The native call
    // then gives status 0 with 8 bytes, and the two closes give 1 and 0.
    EXPECT_EQ(seen, "0 234 40 ok|1 0 76 ok|0 122 0|0 1 0|0 8|10");
}

TEST_P(DeviceClient, TheRealDriversControlDeviceRefusesUnknownCodes) {
    // An ordinary user may open this device. The unknown code is what gets refused, with error 87
    // (invalid parameter), and the handle still closes normally.
    const std::string seen = target().run_as({nobody, nobody, {}, 0}, [] {
        const HANDLE vaultrix = open_device(VXDRV_WIN32_DEVICE_NAME);
        if (vaultrix == INVALID_HANDLE_VALUE) return "open failed " + std::to_string(GetLastError());
        DWORD returned = 0;
        char buffer[16] = {};
        const BOOL ok = DeviceIoControl(vaultrix, 0x00222FFC, buffer, sizeof(buffer), buffer,
                                        sizeof(buffer), &returned, nullptr);
        std::string out = text(ok, GetLastError(), returned);
        out += " close=" + std::to_string(CloseHandle(vaultrix));
        // The text gets 1 if the open failed, then the error: 5 is access denied, for a device
        // that exists, and 2 is not found.
        const HANDLE lock = open_device(u"\\\\.\\RSVLOCK");
        out += " rsvlock=" + std::to_string(lock == INVALID_HANDLE_VALUE) + "/" +
               std::to_string(GetLastError());
        return out;
    });
    // The kernel host loads the file locker, whose switch is not a plain
    // user's; the bare in-process kernel has none.
    EXPECT_EQ(seen, GetParam() == Mode::daemon ? "0 87 0 close=1 rsvlock=1/5"
                                               : "0 87 0 close=1 rsvlock=1/2");
}

TEST_P(DeviceClient, StorageDevicesOpenForDataOnlyForAdministrators) {
    auto open_letter = [](DWORD access) {
        // Captures access by value, since the returned closure runs after open_letter has returned
        // and its parameter is gone.
        return [access] {
            const HANDLE volume = open_device(u"\\\\.\\D:", access);
            const DWORD error = GetLastError();
            if (volume == INVALID_HANDLE_VALUE) return "denied " + std::to_string(error);
            CloseHandle(volume);
            // Spelled as a std::string so that both returns of the lambda deduce the same type.
            return std::string("opened");
        };
    };
    struct Case { const char* name; win32::Identity who; DWORD access; const char* seen; };
    const Case cases[] = {
        {"user reading data", {nobody, nobody, {}, 0}, GENERIC_READ, "denied 5"},
        {"user asking attributes only", {nobody, nobody, {}, 0}, 0, "opened"},
        {"administrator reading data", {nobody, admin_gid, {}, 0}, GENERIC_READ, "opened"},
        {"root writing data", {0, 0, {}, 0}, GENERIC_READ | GENERIC_WRITE, "opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(target().run_as(c.who, open_letter(c.access)), c.seen);
    }
}

// The driver's key commands leave no copy of the key behind: none in a block
// this process frees (the client's reply, and in process the session's and
// the I/O manager's buffers), and the kernel's process holds no more copies
// after many key reads than once the key was set (the socket's frames, the
// session's and the I/O manager's buffers wiped after each request).
TEST_P(DeviceClient, residue_key_commands_leave_no_copy_behind) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    std::array<std::uint8_t, 32> key{};
    // The multiplier 29 is odd, so the 32 bytes all differ: the first is 0xA5 ^ 7 = 0xA2, the
    // second 0xA5 ^ 36 = 0x81. Such a run is unlikely to turn up in memory by chance.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0xA5 ^ (i * 29 + 7));
    const std::vector<SecretToFind> find = {{"the key", secret_forms(key)}};
    // In process there is no separate kernel to scan, so this gives 0 both times and the residue
    // hits carry the check.
    const auto copies_in_kernel = [&] {
        const pid_t kernel = target().kernel_process();
        return kernel ? read_process_memory(kernel, find).count("the key") : 0;
    };
    SecretResidue residue;
    residue.plant("the key", key);
    std::size_t once_set = 0;
    {
        // The inner scope destroys the driver object before the final checks, so blocks freed by
        // its destructor are searched as well.
        VXLX_driver_interface driver;
        std::array<DWORD, 4> algorithms{};
        ASSERT_GT(driver.get_algorithms(algorithms), 0u);
        driver.set_key(algorithms[0], key);
        // The baseline is taken after the key is set and need not be zero. A copy left by each of
        // the eight reads below would raise the later count above it.
        once_set = copies_in_kernel();
        for (int i = 0; i < 8; ++i) {
            std::array<std::uint8_t, 128> back{};
            ASSERT_EQ(driver.get_key(back, nullptr, nullptr), key.size());
            EXPECT_EQ(std::memcmp(back.data(), key.data(), key.size()), 0);
            // Wipes the test's own copy, so that the key does not stay behind in this buffer.
            vxlx::secure_zero(back.data(), back.size());
        }
    }
    const std::size_t after_reads = copies_in_kernel();
    EXPECT_EQ(after_reads, once_set);
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}

// The generator names the variants, so a failure reads as InProcess or Daemon and not as an index.
INSTANTIATE_TEST_SUITE_P(Kernels, DeviceClient, ::testing::Values(Mode::in_process, Mode::daemon),
                         [](const auto& info) {
                             return info.param == Mode::in_process ? "InProcess" : "Daemon";
                         });

}  // namespace
}  // namespace machine
