// Parsing and running admin commands. A malformed command changes nothing.

#include "admin_commands.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "machine/machine_config.h"

namespace machine {
namespace {

// Zeroes the bytes before dropping them, because clear() alone leaves the old contents in the
// buffer. explicit_bzero is used since a plain memset on memory about to be abandoned may be
// optimised away.
void wipe(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

// Splits on whitespace with no quoting, so a path holding a space arrives as two words:
// "ATTACH_DISK 1 my disk.img" yields "disk.img" as an option, which attach refuses.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool disk_number(const std::string& text, ULONG& out) {
    std::uint64_t n = 0;
    // The range is checked on the 64-bit value before it is narrowed: 65535 passes, 65536 does
    // not, and 0x100000001 cannot slip through as disk 1. A refusal leaves out untouched.
    if (!parse_number(text, n) || n > 0xFFFF) return false;
    out = static_cast<ULONG>(n);
    return true;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values, so a char above 0x7F must go through unsigned char
    // first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string status_text(NTSTATUS s) {
    char text[32];
    std::snprintf(text, sizeof(text), "status 0x%08X", static_cast<unsigned>(s));
    return text;
}

// NT_SUCCESS tests only the sign, so informational codes count as OK too and their value is not
// shown. STATUS_ACCESS_DENIED gives "ERROR status 0xC0000022".
std::string answer(NTSTATUS s) { return NT_SUCCESS(s) ? "OK\n" : "ERROR " + status_text(s) + "\n"; }

std::string status(MachineHost& host) {
    std::string disks;
    // Disks 0 and 2 read "0,2". While the machine waits at pre-boot the host is not asked for
    // disks, and the disks= line is still sent, with nothing after it.
    if (!host.waiting_at_preboot())
        for (ULONG n : host.disks()) disks += (disks.empty() ? "" : ",") + std::to_string(n);
    return "OK\nboot_count=" + std::to_string(host.boot_count()) +
           "\npid=" + std::to_string(::getpid()) + "\ndisks=" + disks + "\n" +
           (host.waiting_at_preboot() ? "state=preboot\n" : "") +
           (!host.waiting_at_preboot() && host.power_lost() ? "power=lost\n" : "") +
           (!host.waiting_at_preboot() && host.disk_full() ? "disk=full\n" : "");
}

std::string usage(const std::string& what) { return "ERROR usage: " + what + "\n"; }

// ATTACH_DISK <n> <image> [<letter>:] [removable|fixed]: a USB disk,
// removable unless it says fixed. A letter is checked before anything is
// attached, so a refused one leaves the machine as it was.
std::string attach(MachineHost& host, const std::vector<std::string>& w) {
    const std::string syntax = "ATTACH_DISK <n> <image> [<letter>:] [removable|fixed]";
    ULONG disk = 0;
    if (w.size() < 3 || w.size() > 5 || !disk_number(w[1], disk)) return usage(syntax);
    std::optional<char> letter;
    std::optional<bool> removable;
    // The options may come in either order, each at most once. The optionals tell "not given" from
    // a given value, so "fixed removable" is refused instead of the last word winning.
    for (std::size_t i = 3; i < w.size(); ++i) {
        const std::string word = upper(w[i]);
        if (word == "REMOVABLE" || word == "FIXED") {
            if (removable) return usage(syntax);
            removable = word == "REMOVABLE";
        } else if (!word.empty() && word.back() == ':') {
            if (letter) return usage(syntax);
            // Testing the length first keeps ":" and "EE:" out, so word[0] is the letter of a
            // two-character word such as "E:".
            if (word.size() != 2 || word[0] < 'A' || word[0] > 'Z')
                return "ERROR bad drive letter " + w[i] + " (A: to Z:)\n";
            letter = word[0];
        } else {
            return usage(syntax);
        }
    }
    if (letter && host.letter_in_use(*letter))
        return std::string("ERROR drive letter ") + *letter + ": is in use\n";
    return answer(host.attach_disk(disk, w[2], removable.value_or(true), letter));
}

// Shared end of the reboot paths. The after_reboot hook runs only on success; a failure goes to
// the fatal hook and is still returned as the answer text.
std::string booted(MachineHost& host, const AdminHooks& hooks, NTSTATUS s, const std::string& error) {
    if (!NT_SUCCESS(s)) {
        if (hooks.fatal) hooks.fatal("reboot failed: " + error);
        return "ERROR reboot failed: " + error + "\n";
    }
    if (hooks.after_reboot) hooks.after_reboot();
    return "OK\nboot_count=" + std::to_string(host.boot_count()) + "\n";
}

// The machine goes down (unless it already waits at pre-boot), the
// stand-in logs on, and the machine boots with its record; a refusal leaves
// it waiting at pre-boot. The password is wiped on every path.
std::string preboot(MachineHost& host, const AdminHooks& hooks, const std::string& user,
                    const std::filesystem::path& recovery) {
    std::vector<std::uint8_t> password;
    // Settled before the halt below, so a missing password is reported while the machine is still
    // as it was. With a recovery file no line is read and the password stays empty.
    if (recovery.empty() && (!hooks.read_secret || !hooks.read_secret(password)))
        return "ERROR the password must follow on the next line\n";
    if (!hooks.preboot_logon) {
        wipe(password);
        return "ERROR no pre-boot stand-in\n";
    }
    // On a retry from pre-boot the hook was already run by the command that halted the machine, so
    // both steps are skipped.
    if (!host.waiting_at_preboot()) {
        if (hooks.before_reboot) hooks.before_reboot(true);
        host.halt_to_preboot();
    }
    // The hook sees the password through a span over this vector, so the wipe has to come after
    // the call and the hook must not keep the span.
    const PrebootLogon logon = hooks.preboot_logon(user, password, recovery);
    wipe(password);
    if (logon.result == PrebootLogon::Result::refused)
        return "ERROR pre-boot logon refused: " + logon.message + "\n";
    std::string error;
    const NTSTATUS s = host.reboot({}, error);
    // Runs whatever the reboot's status, provided there is a kernel to settle, and before booted()
    // calls after_reboot.
    if (host.has_kernel()) settle_preboot_boot(host.kernel());
    return booted(host, hooks, s, error);
}

}  // namespace

// Tries the commands in order, and each branch checks its word count before indexing w. The order
// matters: pre-boot forms come first, then the gate for a waiting machine, then the commands
// behind it.
std::string run_admin_command(MachineHost& host, const std::string& line,
                              const AdminHooks& hooks) {
    const std::vector<std::string> w = words_of(line);
    if (w.empty()) return "ERROR empty command\n";
    const std::string command = upper(w[0]);
    ULONG disk = 0;
    std::uint64_t a = 0, b = 0;
    if (command == "STATUS" && w.size() == 1) return status(host);
    // Must precede the plain REBOOT branch, which would take "preboot" as the name of a hand-over
    // file.
    if (command == "REBOOT" && w.size() >= 2 && upper(w[1]) == "PREBOOT") {
        // Four words are needed for the recovery form; "REBOOT PREBOOT RECOVERY" alone is a logon
        // for a user of that name.
        if (w.size() == 4 && upper(w[2]) == "RECOVERY") return preboot(host, hooks, {}, w[3]);
        if (w.size() != 3) return usage("REBOOT PREBOOT <user> | REBOOT PREBOOT RECOVERY <file>");
        return preboot(host, hooks, w[2], {});
    }
    if (command == "PREBOOT") {
        if (w.size() != 2) return usage("PREBOOT <user>");
        if (!host.waiting_at_preboot()) return "ERROR the machine is not waiting at pre-boot\n";
        return preboot(host, hooks, w[1], {});
    }
    const bool anytime = command == "REBOOT" || command == "HALT" || command == "SERVICES";
    // Stops commands that need a running machine; STATUS and PREBOOT were handled above.
    if (host.waiting_at_preboot() && !anytime) return "ERROR the machine waits at pre-boot\n";
    if (command == "ATTACH_DISK") return attach(host, w);
    if (command == "REMOVE_DISK") {
        // Any word count but three gives ORDERLY here; the next test then refuses counts other
        // than two or three.
        const std::string how = w.size() == 3 ? upper(w[2]) : "ORDERLY";
        if (w.size() < 2 || w.size() > 3 || !disk_number(w[1], disk) ||
            (how != "ORDERLY" && how != "SURPRISE"))
            return usage("REMOVE_DISK <n> [orderly|surprise]");
        return answer(host.remove_disk(disk, how == "SURPRISE" ? Removal::surprise : Removal::orderly));
    }
    if (command == "POWER_CUT") {
        // "all" skips the disk number and reaches the host as nullopt. Without a seed, b stays 0.
        const bool all = w.size() >= 3 && upper(w[1]) == "ALL";
        if (w.size() < 3 || w.size() > 4 || (!all && !disk_number(w[1], disk)) ||
            !parse_number(w[2], a) || (w.size() == 4 && !parse_number(w[3], b)))
            return usage("POWER_CUT <n|all> <sectors> [<seed>]");
        return answer(host.power_cut(all ? std::nullopt : std::optional<ULONG>(disk), a, b));
    }
    if (command == "WRITE_CACHE") {
        const std::string mode = w.size() == 3 ? upper(w[2]) : "";
        if (w.size() != 3 || !disk_number(w[1], disk) || (mode != "VOLATILE" && mode != "OFF"))
            return usage("WRITE_CACHE <n> volatile|off");
        return answer(host.write_cache(disk, mode == "VOLATILE"));
    }
    if (command == "BAD_SECTORS") {
        if (w.size() != 4 || !disk_number(w[1], disk) || !parse_number(w[2], a) ||
            !parse_number(w[3], b))
            return usage("BAD_SECTORS <n> <first> <count>");
        return answer(host.bad_sectors(disk, a, b));
    }
    if (command == "REBOOT") {
        const bool hard = w.size() >= 2 && upper(w[1]) == "HARD";
        if (w.size() > (hard ? 3u : 2u)) return usage("REBOOT [hard] [<hand-over file>]");
        // After a power cut nothing may be flushed or told to shut down.
        if (!host.waiting_at_preboot() && hooks.before_reboot)
            hooks.before_reboot(hard || host.power_cut_armed());
        forget_preboot_record();
        const std::size_t file = hard ? 2 : 1;
        // Without a hand-over file standing in for it, an encrypted boot
        // disk's pre-boot asks for a logon first, as at a power-on.
        std::string error;
        const BootDiskStart start = w.size() == file && hooks.boot_disk ? hooks.boot_disk(error) : BootDiskStart::plain;
        if (start == BootDiskStart::asks_for_logon) {
            // after_reboot is not called here; it waits for a later command that boots the
            // machine.
            host.halt_to_preboot();
            return "OK\nstate=preboot\n";
        }
        if (start == BootDiskStart::unreadable) return booted(host, hooks, STATUS_DEVICE_DATA_ERROR, error);
        // booted() takes error by reference, so it sees the text host.reboot() wrote while the
        // arguments were being evaluated.
        return booted(host, hooks, host.reboot(w.size() > file ? w[file] : std::string(), error), error);
    }
    if (command == "DISK_FULL") {
        // A wrong word count becomes an empty word, so one test covers both mistakes.
        const std::string how = w.size() == 2 ? upper(w[1]) : "";
        if (how != "ON" && how != "OFF") return usage("DISK_FULL on|off");
        host.no_room(how == "ON");
        return "OK\n";
    }
    if ((command == "SUSPEND" || command == "RESUME") && w.size() == 1) {
        // The power events the services' handlers are told of.
        if (hooks.power_event) hooks.power_event(command == "SUSPEND" ? 0x4 : 0x12);
        return "OK\n";
    }
    if (command == "SERVICES" && w.size() == 1)
        return "OK\n" + (hooks.services ? hooks.services() : std::string());
    if (command == "HALT" && w.size() == 1) {
        if (hooks.halt) hooks.halt();
        return "OK\n";
    }
    // Also reached by known commands with surplus words, such as "HALT now", whose branches
    // require an exact count.
    return "ERROR unknown command " + w[0] + "\n";
}

}  // namespace machine
