// Running the stand-in's logon as a child and placing its record.

#include "preboot_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "machine_host.h"
#include "machine/preboot_disk.h"
#include "machine/preboot_output.h"
#include "machine/preboot_store.h"
#include "machine/preboot_writer.h"
#include "nt/image.h"
#include "vaultrix/handover_constants.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/file_syscalls.h"
#include "win32/registry_store.h"

#ifndef VXPREBOOT_LOGON_PATH
#define VXPREBOOT_LOGON_PATH "vxpreboot-logon"
#endif

namespace machine {
namespace {

// Where in the low-memory window the record goes: the highest place the
// driver looks at first.
constexpr std::size_t low_memory_kb = 60;
// The stand-in's exit codes the host acts on (tools/README.md).
constexpr int exit_ok = 0;
constexpr int exit_no_boot_record = 3;

struct Pending {
    std::uint8_t forms = 0;
    vxlx::SecureBytes record;
};

std::mutex pending_mutex;
std::optional<Pending> pending;
bool int13data_placed = false;   // under pending_mutex
std::size_t low_memory_placed = 0;  // the record's bytes there, under pending_mutex

void place(nt::Kernel& kernel, const Pending& p) {
    if (p.forms & preboot::form_image) {
        auto record = std::make_shared<vxlx::SecureBytes>(p.record);
        kernel.add_driver_image_hook([record](std::u16string_view, std::span<const nt::ImageRegion> regions) {
            if (record->empty()) return;
            if (const nt::ImageRegion* area = nt::find_region(regions, VXDRV_PATCH_AREA_REGION))
                preboot::write_image_form(area->data, *record);
            vxlx::secure_zero(record->data(), record->size());
            record->clear();
        });
    }
    if ((p.forms & preboot::form_low_memory) &&
        preboot::write_low_memory_form(kernel.low_memory(), low_memory_kb, p.record))
        low_memory_placed = p.record.size();
    if (p.forms & preboot::form_int13data) {
        DWORD error = 0;
        if (auto store = win32::machine_registry(error))
            int13data_placed = preboot::write_int13data_record(*store, p.record) == ERROR_SUCCESS;
    }
}

// Reads all of `fd` into `out` (at most `cap` bytes; more fails).
template <class Buffer>
bool read_all(int fd, Buffer& out, std::size_t cap) {
    out.reserve(cap + 1);  // no reallocation leaves a copy of a record behind
    std::uint8_t chunk[512];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() + std::size_t(n) > cap) {
            vxlx::secure_zero(chunk, sizeof chunk);
            return false;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    vxlx::secure_zero(chunk, sizeof chunk);
    return true;
}

std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

void install_preboot_handover() {
    set_preboot_step([](nt::Kernel& kernel, const Machine&, const std::filesystem::path&) {
        std::lock_guard lock(pending_mutex);
        if (!pending) return;
        place(kernel, *pending);
        pending.reset();  // the record's bytes are wiped as it goes
    });
}

void settle_preboot_boot(nt::Kernel& kernel) {
    std::lock_guard lock(pending_mutex);
    if (low_memory_placed != 0) {
        const std::span<std::byte> low = kernel.low_memory();
        if (low_memory_kb * 1024 + low_memory_placed <= low.size())
            vxlx::secure_zero(low.subspan(low_memory_kb * 1024, low_memory_placed));
        low_memory_placed = 0;
    }
    if (!int13data_placed) return;
    int13data_placed = false;
    // The driver's entry has overwritten the record with fresh marker
    // blocks; the log still holds the record's pages until this.
    DWORD error = 0;
    if (auto store = win32::machine_registry(error)) store->checkpoint();
}

void forget_preboot_record() {
    std::lock_guard lock(pending_mutex);
    pending.reset();
}

BootDiskStart look_at_boot_disk(const Machine& machine, std::string& error) {
    const auto& disks = machine.config().disks;
    if (disks.empty()) return BootDiskStart::plain;
    const std::filesystem::path& image = disks.begin()->second.image;
    preboot::SectorBytes sector0{};
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = -1;
    if (fd >= 0)
        do n = win32::file_syscalls().pread(fd, sector0.data(), sector0.size(), 0);
        while (n < 0 && errno == EINTR);
    const int failure = errno;
    if (fd >= 0) ::close(fd);
    if (n == static_cast<ssize_t>(sector0.size()))
        return preboot::read_boot_record(sector0).present ? BootDiskStart::asks_for_logon : BootDiskStart::plain;
    error = "the boot disk's sector 0 cannot be read: " + image.string() + ": " +
            (n < 0 ? std::strerror(failure) : "the image is shorter than one sector");
    return BootDiskStart::unreadable;
}

PrebootLogon run_preboot_logon(const Machine& machine, const std::string& user,
                               std::span<const std::uint8_t> password,
                               const std::filesystem::path& recovery) {
    PrebootLogon outcome;
    forget_preboot_record();
    const std::string& installation = machine.config().boot.installation;
    if (installation.empty()) {
        outcome.message = "machine.ini names no installation ([boot] Installation)";
        return outcome;
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return outcome.message = "no pipe", outcome;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return outcome.message = "no pipe", outcome;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return outcome.message = "no pipe", outcome;
    }
    const std::string root = machine.root().string();
    std::vector<std::string> args = {VXPREBOOT_LOGON_PATH, "--machine", root, "--install",
                                     installation};
    if (recovery.empty()) args.insert(args.end(), {"--user", user});
    else args.insert(args.end(), {"--recovery", recovery.string()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (child < 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        return outcome.message = "cannot start the pre-boot logon", outcome;
    }
    // The password, then end of input; the child reads no more than a line.
    if (recovery.empty()) {
        std::vector<std::uint8_t> line;
        line.reserve(password.size() + 1);
        line.assign(password.begin(), password.end());
        line.push_back('\n');
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(in[1], line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += std::size_t(n);
        }
        vxlx::secure_zero(line.data(), line.size());
    }
    ::close(in[1]);
    // stderr is small (one or two lines) and written before the record, so
    // reading stdout first cannot block the child on a full stderr pipe.
    vxlx::SecureBytes output;
    const bool whole = read_all(out[0], output, preboot::output_header_size + preboot::output_record_cap);
    std::vector<std::uint8_t> message;
    read_all(err[0], message, 4096);
    ::close(out[0]), ::close(err[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.message = last_line(std::string(message.begin(), message.end()));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == exit_no_boot_record) {
        outcome.result = PrebootLogon::Result::no_boot_record;
        return outcome;
    }
    Pending p;
    if (code != exit_ok || !whole || !preboot::parse_output(output, p.forms, p.record)) {
        if (code == exit_ok) outcome.message = "the pre-boot logon gave no record";
        return outcome;
    }
    std::lock_guard lock(pending_mutex);
    pending = std::move(p);
    outcome.result = PrebootLogon::Result::booting;
    return outcome;
}

}  // namespace machine
