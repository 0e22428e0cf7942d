// A plain user (uid 65533, no groups) on the activated demo machine, over
// kernel.sock: the README's table of what a plain user reaches, walked row
// by row from platform/machine/README.md itself, so the table cannot drift
// from what the kernel host does; and the user's whole attack on the key
// store, the volumes and the host files, after which the machine boots
// through pre-boot with the right password and every file is whole.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "machine/kernel_client.h"
#include "machine/kernel_connection.h"
#include "machine/machine.h"
#include "support/child_as_user.h"
#include "support/e2e_machine.h"
#include "support/host_file_tries.h"
#include "support/vault_tries.h"
#include "vxlx/error.h"
#include "vxlx/pipe_client.h"
#include "win32/files.h"
#include "win32/text.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
// One number serves as both ids: as_plain_user passes it twice to in_child_as.
constexpr std::uint32_t plain = 65533;

// ---- the README's table --------------------------------------------------

struct Row {
    // The cells stay as written in the README, backticks included. The walker matches on their
    // wording, so rewording a cell there can call for a change in names_of, read_clause or
    // Walker::walk.
    std::string what, names, open, controls;
};

// Cuts a table line at its pipes. The scan starts after the leading pipe, and a cell is stored
// only when its closing pipe is met, so "| a | b |" gives {"a", "b"} and text after the last pipe
// is dropped.
std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
            // A blank cell has no first non-space, and substr at npos would throw, so that case
            // yields an empty string instead.
            const auto first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

// The rows of the table under "## What a plain user reaches".
std::vector<Row> table_rows() {
    // If the file cannot be opened the loop reads nothing and the result is empty; the test's
    // lower bound on the row count turns that into a failure.
    std::ifstream in(fs::path(VX_SOURCE_DIR) / "platform/machine/README.md");
    std::vector<Row> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // Each level-two heading decides afresh, so the next one ends the section. A "### "
        // heading does not match, as its third character is not a space, and leaves the state as
        // it was.
        if (line.rfind("## ", 0) == 0) inside = line.rfind("## What a plain user reaches", 0) == 0;
        if (!inside || line.rfind("| ", 0) != 0) continue;
        const std::vector<std::string> cells = cells_of(line);
        // The header line and the dashes under it also start with a pipe and are dropped here. A
        // line that does not split into exactly four cells is not taken as a row.
        if (cells.size() != 4 || cells[0] == "what" || cells[0].rfind("---", 0) == 0) continue;
        rows.push_back({cells[0], cells[1], cells[2], cells[3]});
    }
    return rows;
}

// Pairs the backticks from the left and returns what each pair encloses: "`a` or `b`" gives {"a",
// "b"}. A last backtick without a partner ends the search and adds nothing.
std::vector<std::string> backticked(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t at = text.find('`'); at != std::string::npos;) {
        const std::size_t end = text.find('`', at + 1);
        if (end == std::string::npos) break;
        found.push_back(text.substr(at + 1, end - at - 1));
        at = text.find('`', end + 1);
    }
    return found;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at each position and the loop
// would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A name of the table as a path on the demo machine: disk 0, C:'s
// partition 1, the vault's datastore, a file and a folder the test laid
// down on C:; empty for a name the walker cannot make concrete.
std::string concrete(std::string name, const std::string& what) {
    // The demo machine loads its one algorithm driver under the plain name.
    if (name.rfind('\\', 0) != 0 || name.find("<nn>") != std::string::npos) return {};
    // This must come before the plain "<n>" below: volumes count from 1 here but the disk is 0, so
    // the other order would turn "HarddiskVolume<n>" into "HarddiskVolume0".
    replace_all(name, "HarddiskVolume<n>", "HarddiskVolume1");
    replace_all(name, "<n>", "0");
    replace_all(name, "<m>", "1");
    replace_all(name, "\\??\\X:", "\\??\\C:");
    // A name the demo machine does not have (a share the driver mounts under).
    if (name.find('<') != std::string::npos) return {};
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, "\\...") == 0) {
        name.resize(name.size() - 4);
        if (name == "\\??\\UNC") return {};  // where it leads is another row's
        if (name == "\\Registry") return "\\Registry\\Machine";
        if (what.find("VXFS") != std::string::npos) return name + "\\DataStore\\DATASTORE.DAT";
        return name + "\\walk\\walked.bin";
    }
    return name;
}

// A control code with the kind of request that carries it; read_clause picks the kind from the
// name's prefix.
struct Code {
    ULONG value;
    machine::ControlMajor major;
};

// The names the README may use in its controls column. A name missing here is reported by the walk
// as unknown, so a new code in the table needs an entry. IOCTL_VXDRV_ names are the exception:
// read_clause passes over them.
const std::map<std::string, ULONG>& code_values() {
    static const std::map<std::string, ULONG> codes = {
        {"IOCTL_DISK_GET_DRIVE_GEOMETRY", 0x00070000},
        {"IOCTL_DISK_GET_PARTITION_INFO", 0x00074004},
        {"IOCTL_DISK_GET_PARTITION_INFO_EX", 0x00070048},
        {"IOCTL_DISK_SET_PARTITION_INFO", 0x0007C008},
        {"IOCTL_DISK_GET_DRIVE_LAYOUT", 0x0007400C},
        {"IOCTL_DISK_GET_LENGTH_INFO", 0x0007405C},
        {"IOCTL_DISK_GET_CACHE_INFORMATION", 0x000740D4},
        {"IOCTL_STORAGE_QUERY_PROPERTY", 0x002D1400},
        {"IOCTL_STORAGE_GET_DEVICE_NUMBER", 0x002D1080},
        {"IOCTL_STORAGE_GET_HOTPLUG_INFO", 0x002D0C14},
        {"IOCTL_SCSI_GET_DUMP_POINTERS", 0x00041020},
        {"IOCTL_MOUNTDEV_QUERY_DEVICE_NAME", 0x004D0008},
        {"IOCTL_VXALG_GET_INTERFACE", 0x00222EE4},
        {"FSCTL_LOCK_VOLUME", 0x00090018},
        {"FSCTL_UNLOCK_VOLUME", 0x0009001C},
        {"FSCTL_DISMOUNT_VOLUME", 0x00090020},
        {"FSCTL_GET_RETRIEVAL_POINTERS", 0x00090073},
    };
    return codes;
}

// A file-system control code no file system knows.
constexpr ULONG unknown_fsctl = 0x00093FF8;

// "_GET_PARTITION_INFO" after "IOCTL_DISK_GET_DRIVE_LAYOUT" or
// "IOCTL_DISK_SET_PARTITION_INFO" is IOCTL_DISK_GET_PARTITION_INFO;
// "_UNLOCK_" after "FSCTL_LOCK_VOLUME" is FSCTL_UNLOCK_VOLUME.
std::string expanded(const std::string& short_name, const std::string& full) {
    // A name without a leading underscore is already complete, and without an earlier full name
    // there is nothing to complete a short one from; both come back unchanged.
    if (short_name.empty() || short_name[0] != '_' || full.empty()) return short_name;
    // An underscore at both ends replaces the middle: the full name gives its first word and its
    // last. "FSCTL" + "_UNLOCK_" + "VOLUME" makes FSCTL_UNLOCK_VOLUME.
    if (short_name.back() == '_')
        return full.substr(0, full.find('_')) + short_name + full.substr(full.rfind('_') + 1);
    // Else the short name follows the full one's own words, or its first two.
    const std::string first = short_name.substr(0, short_name.find('_', 1) + 1);
    // With "_GET_PARTITION_INFO" the first word is "_GET_". It occurs in
    // IOCTL_DISK_GET_DRIVE_LAYOUT right after "IOCTL_DISK", so the full name is cut there and the
    // short one appended.
    const std::size_t at = full.find(first);
    if (at != std::string::npos) return full.substr(0, at) + short_name;
    // IOCTL_DISK_SET_PARTITION_INFO holds no "_GET_", so the text before its second underscore,
    // "IOCTL_DISK", is kept instead.
    return full.substr(0, full.find('_', full.find('_') + 1)) + short_name;
}

// Returns 0 for a name it does not know, and callers read 0 as "no status told". Since 0 is also
// STATUS_SUCCESS, success cannot be listed here as an expected status.
NTSTATUS status_named(const std::string& name) {
    static const std::map<std::string, NTSTATUS> statuses = {
        {"STATUS_ACCESS_DENIED", NTSTATUS(0xC0000022)},
        {"STATUS_INVALID_PARAMETER", NTSTATUS(0xC000000D)},
        {"STATUS_INVALID_DEVICE_REQUEST", NTSTATUS(0xC0000010)},
        {"STATUS_OBJECT_TYPE_MISMATCH", NTSTATUS(0xC0000024)},
        {"STATUS_BAD_NETWORK_PATH", NTSTATUS(0xC00000BE)},
        {"STATUS_SHARING_VIOLATION", NTSTATUS(0xC0000043)},
        {"STATUS_OBJECT_PATH_NOT_FOUND", NTSTATUS(0xC000003A)},
    };
    const auto it = statuses.find(name);
    return it == statuses.end() ? 0 : it->second;
}

// The names of a row's names cell, each with the status every open of it
// gets when the cell says so in the parenthesis that names it (0: the
// row's open column decides).
std::vector<std::pair<std::string, NTSTATUS>> names_of(const std::string& cell) {
    // Walks the cell in turns, first the text up to an opening parenthesis, then the text inside
    // it. "`A` (`B`: `STATUS_ACCESS_DENIED`)" gives A with 0 and B with 0xC0000022. Parentheses
    // are not expected to nest: the first closing one ends the group.
    std::vector<std::pair<std::string, NTSTATUS>> names;
    std::size_t at = 0;
    while (at < cell.size()) {
        const std::size_t open = cell.find('(', at);
        const std::string outside = cell.substr(at, open == std::string::npos ? std::string::npos : open - at);
        for (const std::string& name : backticked(outside)) names.push_back({name, 0});
        if (open == std::string::npos) break;
        const std::size_t close = cell.find(')', open);
        const std::string inside = cell.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        NTSTATUS told = 0;
        // The status is looked for in a pass of its own before the names are stored, so it applies
        // to names written ahead of it in the same parenthesis too. With several, the last one
        // counts.
        for (const std::string& q : backticked(inside))
            if (q.rfind("STATUS_", 0) == 0) told = status_named(q);
        for (const std::string& q : backticked(inside))
            if (q.rfind("STATUS_", 0) != 0) names.push_back({q, told});
        // A parenthesis that is never closed runs to the end of the cell, and this ends the loop.
        at = close == std::string::npos ? cell.size() : close + 1;
    }
    return names;
}

std::string hex(NTSTATUS status) { return test_support::hex_status(status); }

// How the walk judges a control's status: answered accepts success or a buffer overflow, refused
// wants STATUS_ACCESS_DENIED, status wants exactly the one named in the clause. With none, the
// clause's codes are not sent.
enum class Verdict { none, answered, refused, status };

// One statement of the controls column, parsed: the verdict, the codes it covers and the handles
// they go through. The status counts only with Verdict::status.
struct Clause {
    Verdict verdict = Verdict::none;
    NTSTATUS status = 0;
    bool through_files = false;  // a file's or folder's handle
    std::vector<std::pair<std::string, Code>> codes;
    // Names found in neither table; the walk reports them as failures, even when the clause has no
    // verdict.
    std::vector<std::string> unknown;
};

// Splits the controls column where one verdict ends and the next begins. "answered: `A` (x; y).
// refused: `B`" gives two clauses, as the semicolon inside the parentheses does not count. The
// rest is stored at the end, so an empty cell gives one empty clause, which read_clause leaves
// without a verdict.
std::vector<std::string> clauses_of(const std::string& text) {
    std::vector<std::string> clauses;
    std::string clause;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        // A full stop ends a clause only when a space follows it, so dots inside names do not
        // split; one that closes the whole text stays in the last clause.
        const bool ends = depth == 0 && (c == ';' || (c == '.' && i + 1 < text.size() && text[i + 1] == ' '));
        if (ends) {
            clauses.push_back(clause);
            clause.clear();
        } else {
            clause += c;
        }
    }
    clauses.push_back(clause);
    return clauses;
}

// Takes the verdict from the clause's opening words and the codes from its backticked names. Only
// the wordings tested here have an effect; other prose is ignored.
Clause read_clause(std::string text) {
    Clause clause;
    // Clauses after the first start with the space that followed the separator, and the prefix
    // tests below need the first word at position 0. A text of spaces alone is emptied.
    text.erase(0, text.find_first_not_of(' '));
    // "none" by itself means there is nothing to send; "none" in a clause that also says "refused"
    // is a claim to be checked.
    const bool none = text.rfind("none", 0) == 0;
    if (text.rfind("answered", 0) == 0) clause.verdict = Verdict::answered;
    else if (text.rfind("refused", 0) == 0 || (none && text.find("refused") != std::string::npos))
        clause.verdict = Verdict::refused;
    clause.through_files = text.find("file's or folder's handle") != std::string::npos;
    // The last name written out in full, from which later short names in the same clause are
    // completed.
    std::string full;
    for (const std::string& q : backticked(text)) {
        if (q.rfind("STATUS_", 0) == 0) {
            // A quoted status sets the verdict only when the opening words did not: after
            // "answered" or "refused" it changes nothing. Of several in an undecided clause, the
            // last one stands.
            if (clause.verdict == Verdict::none || clause.verdict == Verdict::status) {
                clause.verdict = Verdict::status;
                clause.status = status_named(q);
                if (!clause.status) clause.unknown.push_back(q);
            }
            continue;
        }
        // Control names have underscores and no spaces, so other quoted text, such as a path or a
        // phrase, is passed over here.
        if (q.find('_') == std::string::npos || q.find(' ') != std::string::npos) continue;
        const std::string name = expanded(q, full);
        // A short name does not become the new base, so several in a row are all completed from
        // the same full name.
        if (q[0] != '_') full = q;
        const auto it = code_values().find(name);
        if (it == code_values().end()) {
            if (name.rfind("IOCTL_VXDRV_", 0) != 0) clause.unknown.push_back(name);
            continue;
        }
        const bool fsctl = name.rfind("FSCTL_", 0) == 0;
        clause.codes.push_back(
            {name, {it->second, fsctl ? machine::ControlMajor::file_system : machine::ControlMajor::device}});
    }
    // This claim has no code name in the README, so its phrase is matched and one made-up code is
    // sent. Bits 14-15 of that code are clear, so it needs no access of the handle and is judged
    // by the clause's verdict.
    if (text.find("any other file-system control") != std::string::npos)
        clause.codes.push_back({"an unknown FSCTL", {unknown_fsctl, machine::ControlMajor::file_system}});
    return clause;
}


// Checks README rows over one connection. A mismatch becomes a line of text and the walk goes on,
// so a single run shows all that differs; an empty result means the row holds.
class Walker {
public:
    explicit Walker(machine::KernelConnection& c) : c_(c) {}

    // Shares everything, so its own opens do not shut each other out. On success the caller owns
    // the handle and has to close it; the handle is zeroed first, so a failed open leaves no old
    // value from here.
    NTSTATUS open(const std::string& path, ACCESS_MASK access, std::uint32_t& handle, ULONG options = 0) {
        nt::OpenRequest request;
        request.path = win32::utf8_to_utf16(path);
        request.access = access;
        request.share = test_support::share_all;
        request.options = options;
        std::uint64_t information = 0;
        handle = 0;
        return c_.open(request, handle, information);
    }
    // For checks that need only the open's status; closing at once keeps a granted handle from
    // affecting the next try.
    NTSTATUS open_and_close(const std::string& path, ACCESS_MASK access) {
        std::uint32_t handle = 0;
        const NTSTATUS status = open(path, access, handle);
        if (NT_SUCCESS(status)) c_.close(handle);
        return status;
    }

    // What of the row does not hold, a line each.
    std::string walk(const Row& row) {
        // Works in three stages: names with a status of their own, then the open column for the
        // remaining names, then each clause of the controls column through fresh handles.
        std::string wrong;
        const auto note = [&](const std::string& what) { wrong += row.what + ": " + what + "\n"; };
        std::vector<std::string> paths;
        // The access the controls are later sent with. It stays 0 where the open column gives no
        // handle to use, and then only clauses about a file's or folder's handle send anything.
        ACCESS_MASK handle_access = 0;
        const std::string& open = row.open;
        for (const auto& [name, told] : names_of(row.names)) {
            const std::string path = concrete(name, row.what);
            if (path.empty()) continue;
            // A name with its own status is settled here and kept out of the paths, so neither the
            // open column nor the controls column is applied to it.
            if (told) {
                for (const test_support::OpenTry& t : test_support::open_tries)
                    if (const NTSTATUS got = open_and_close(path, t.access); got != told)
                        note(path + " " + t.name + ": " + hex(got) + ", not " + hex(told));
                continue;
            }
            paths.push_back(path);
        }
        for (const std::string& path : paths) {
            const auto expect = [&](ACCESS_MASK access, NTSTATUS wanted, const char* how) {
                const NTSTATUS got = open_and_close(path, access);
                if (got != wanted) note(path + " opened " + how + ": " + hex(got) + ", not " + hex(wanted));
            };
            // The open column is recognised by how it begins, or for the type mismatch by the
            // status it contains. A new wording in the README needs a branch here, or the last one
            // reports it.
            if (open.rfind("attributes only", 0) == 0) {
                expect(FILE_READ_ATTRIBUTES | SYNCHRONIZE, STATUS_SUCCESS, "for attributes");
                expect(GENERIC_READ, STATUS_ACCESS_DENIED, "to read");
                handle_access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            } else if (open.rfind("refused", 0) == 0) {
                // Each try must give exactly STATUS_ACCESS_DENIED; another failure, such as a path
                // not found, is noted as well, since it would not show that access was refused.
                for (const test_support::OpenTry& t : test_support::open_tries) {
                    std::uint32_t handle = 0;
                    const NTSTATUS got = this->open(path, t.access, handle, t.options);
                    if (NT_SUCCESS(got)) c_.close(handle);
                    if (got != STATUS_ACCESS_DENIED) note(path + " " + t.name + ": " + hex(got));
                }
            } else if (open.rfind("any", 0) == 0) {
                expect(GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS, "to read and write");
                handle_access = GENERIC_READ | GENERIC_WRITE;
            } else if (open.rfind("all FAT allows", 0) == 0) {
                expect(GENERIC_READ | GENERIC_WRITE | DELETE, STATUS_SUCCESS, "to read, write and delete");
                handle_access = GENERIC_READ | GENERIC_WRITE;
            } else if (open.rfind("to read and for attributes; every change refused", 0) == 0) {
                expect(GENERIC_READ, STATUS_SUCCESS, "to read");
                expect(FILE_WRITE_ATTRIBUTES, STATUS_ACCESS_DENIED, "to set attributes");
                expect(DELETE, STATUS_ACCESS_DENIED, "to delete");
            } else if (open.find("`STATUS_OBJECT_TYPE_MISMATCH`") != std::string::npos) {
                expect(FILE_READ_ATTRIBUTES, STATUS_OBJECT_TYPE_MISMATCH, "for attributes");
            } else if (open.rfind("decided where the reparse leads", 0) != 0) {
                note("the open \"" + open + "\" is not one the walker knows");
            }
        }
        for (const std::string& text : clauses_of(row.controls)) {
            const Clause clause = read_clause(text);
            for (const std::string& unknown : clause.unknown) note("names " + unknown + ", which the walker does not know");
            if (clause.verdict == Verdict::none) continue;
            for (const std::string& path : paths) {
                // What was asked for at the open is kept with the handle, because it decides below
                // whether a code can get past the access check.
                struct Held {
                    const char* how;
                    std::uint32_t handle;
                    bool reads, writes;  // FILE_READ_DATA, FILE_WRITE_DATA granted
                };
                std::vector<Held> handles;
                // The row has said that this open works, so a failure is noted rather than passed
                // over; otherwise the controls would go unchecked without a trace.
                const auto take = [&](const std::string& p, ACCESS_MASK access, ULONG options, const char* how) {
                    std::uint32_t handle = 0;
                    if (NT_SUCCESS(this->open(p, access, handle, options)))
                        handles.push_back({how, handle, bool(access & (GENERIC_READ | FILE_READ_DATA)),
                                           bool(access & (GENERIC_WRITE | FILE_WRITE_DATA))});
                    else
                        note(p + " does not open " + how);
                };
                if (clause.through_files) {
                    take(path, GENERIC_READ | GENERIC_WRITE, FILE_NON_DIRECTORY_FILE, "read-write");
                    take(path, GENERIC_READ, FILE_NON_DIRECTORY_FILE, "read-only");
                    take(path.substr(0, path.rfind('\\')), FILE_READ_DATA | SYNCHRONIZE, FILE_DIRECTORY_FILE,
                         "as its folder");
                } else if (handle_access) {
                    take(path, handle_access, 0, "as the row grants");
                }
                for (const Held& held : handles) {
                    for (const auto& [name, code] : clause.codes) {
                        // The same request goes out for each code: 64 zero bytes in and room for
                        // 4096 out.
                        const NTSTATUS got =
                            c_.control(held.handle, code.major, code.value, std::vector<std::byte>(64), 4096).status;
                        // The I/O manager refuses first a code whose access (bits 14-15) the handle lacks.
                        const ULONG needs = (code.value >> 14) & 3;
                        // Bit 0 of the need is read, bit 1 is write. For 0x0007C008 both are set,
                        // so a read-only handle must get STATUS_ACCESS_DENIED whatever the clause
                        // says; for 0x00070000 neither is, so the clause decides.
                        const bool lacks = ((needs & 1) && !held.reads) || ((needs & 2) && !held.writes);
                        // STATUS_BUFFER_OVERFLOW is a warning and fails NT_SUCCESS, but it means
                        // data came back that did not all fit, so it counts as answered.
                        const bool holds = lacks ? got == STATUS_ACCESS_DENIED
                                           : clause.verdict == Verdict::answered
                                               ? NT_SUCCESS(got) || got == STATUS_BUFFER_OVERFLOW
                                           : clause.verdict == Verdict::refused ? got == STATUS_ACCESS_DENIED
                                                                                : got == clause.status;
                        if (!holds) note(name + " on " + path + " " + held.how + ": " + hex(got));
                    }
                    c_.close(held.handle);
                }
            }
        }
        return wrong;
    }

private:
    // Borrowed: the connection has to outlive the walker.
    machine::KernelConnection& c_;
};

// ---- the machine -----------------------------------------------------------

E2ePrograms programs() {
    return {VXMACHINE_PATH, VXHOST_PATH, VXMKMACHINE_PATH, VXCRYPTSTATUS_PATH};
}

// Reads the first sector straight from the host's disk image, not through the machine. Bytes 446
// to 511 are the four 16-byte partition entries and the two-byte boot signature; the boot code
// before them is left out of the comparison.
Bytes partition_table(const fs::path& disk0) {
    std::ifstream in(disk0, std::ios::binary);
    Bytes sector(512);
    in.read(reinterpret_cast<char*>(sector.data()), 512);
    return Bytes(sector.begin() + 446, sector.end());
}

class PlainUserE2e : public ::testing::Test {
protected:
    // The order matters: the machine must run and be activated before it is opened and installed
    // here, and the Win32 calls that lay down the files on C: come after the install.
    void SetUp() override {
        ASSERT_TRUE(m.created());
        ASSERT_TRUE(m.start());
        const ProgramRun activated = m.activate();
        ASSERT_EQ(activated.code, 0) << activated.out << activated.err;
        ::chmod(m.root().parent_path().c_str(), 0755);  // the user reaches the machine's sockets
        auto opened = machine::Machine::open(m.root());
        ASSERT_TRUE(opened.machine);
        // The machine installed before is kept and put back by TearDown.
        previous_ = machine::install_machine(std::move(opened.machine));
        machine::install_kernel_client();
        // What the user's own file on C: and its folder are.
        ASSERT_TRUE(CreateDirectoryW(u"C:\\walk", nullptr));
        // Share mode 0 shuts out other opens until the handle is closed, so it is closed before
        // the tests use the file.
        const HANDLE file = CreateFileW(u"C:\\walk\\walked.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // 8192 bytes, so the 4096-byte read at the end of the attack test can be filled
        // completely.
        const std::vector<char> bytes(8192, 'w');
        DWORD done = 0;
        WriteFile(file, bytes.data(), DWORD(bytes.size()), &done, nullptr);
        CloseHandle(file);
        const std::u16string decoy_path = std::u16string(u"C:\\") + test_support::decoy_name;
        const HANDLE decoy = CreateFileW(decoy_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(decoy, INVALID_HANDLE_VALUE);
        CloseHandle(decoy);
    }
    void TearDown() override { machine::install_machine(std::move(previous_)); }

    // Runs the body in a child under the plain user's ids and returns its text. The connection is
    // made inside the child, so it is the user's own and not one the test opened earlier.
    std::string as_plain_user(const std::function<std::string(machine::KernelConnection&)>& body) {
        const fs::path socket = m.path("run/kernel.sock"), root = m.root();
        return test_support::in_child_as(plain, plain, [&] {
            std::unique_ptr<machine::KernelConnection> c;
            // Any text counts as a failure in the tests, so a child that cannot connect does not
            // pass for one that found nothing wrong.
            if (machine::KernelConnection::connect(socket, root, c) != STATUS_SUCCESS)
                return std::string("no connection");
            return body(*c);
        });
    }

    // Returns an empty vector when the open or the read fails, so a caller has to check for that
    // before using the bytes as a reference.
    static Bytes read_as_root(const char16_t* path) {
        const HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return {};
        // One read of at most 1 MiB (1 << 20 bytes); the buffer is then cut to what was read, and
        // a longer file would be compared by its beginning only.
        Bytes bytes(1 << 20);
        DWORD done = 0;
        if (!ReadFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr)) done = 0;
        bytes.resize(done);
        CloseHandle(h);
        return bytes;
    }

    // The 64 is the number of files that verify reports on at the end of the attack test, "64/64
    // files match"; the two have to change together.
    E2eMachine m{programs(), 64};
    std::unique_ptr<machine::Machine> previous_;
};

TEST_F(PlainUserE2e, access_TheReadmeTableOfWhatAPlainUserReachesHoldsRowByRow) {
    const std::vector<Row> rows = table_rows();
    // Without this bound, a moved or renamed section would give no rows, and a walk over none
    // would pass.
    ASSERT_GE(rows.size(), 8u) << "the table was not found in platform/machine/README.md";
    const std::string wrong = as_plain_user([&](machine::KernelConnection& c) {
        Walker walker(c);
        std::string found;
        for (const Row& row : rows) found += walker.walk(row);
        return found;
    });
    EXPECT_EQ(wrong, "");
    ASSERT_TRUE(m.halt());
}

// Opens `path` as `t` says through `c`, and when it opened, sends `code`
// through the handle; the open's status, else the control's.
NTSTATUS open_and_send(machine::KernelConnection& c, const char16_t* path, ACCESS_MASK access, ULONG share,
                       ULONG disposition, ULONG options, machine::ControlMajor major = machine::ControlMajor::device,
                       ULONG code = 0) {
    nt::OpenRequest request;
    request.path = path;
    request.access = access;
    request.share = share;
    request.disposition = disposition;
    request.options = options;
    std::uint32_t handle = 0;
    std::uint64_t information = 0;
    NTSTATUS status = c.open(request, handle, information);
    // Returning here means the code is not sent when the open fails, so a success from this
    // function says that the open worked and so did the control, if one was given.
    if (!NT_SUCCESS(status)) return status;
    if (code) status = c.control(handle, major, code, std::vector<std::byte>(64), 4096).status;
    // Closing is part of the try: with FILE_DELETE_ON_CLOSE, it is the close that would carry out
    // the deletion.
    c.close(handle);
    return status;
}

// The plain user's whole attack: the vault by every spelling with an open
// that asks for nothing and deletes on close, overwrites, supersedes or
// creates; the volumes through its own file's handles (retyped, locked,
// dismounted); a file root holds shared for reading alone, deleted on
// close past the share mode; and the host files of the key store and the
// boot image changed in every way. Each try is refused; then the key store
// and the partition table hold their bytes, root's held handle on C:
// reads, the service answers, the pre-boot logon with the right password
// boots, and every file matches.
TEST_F(PlainUserE2e, access_APlainUsersWholeAttackChangesNothingAndTheMachineBoots) {
    const fs::path disk0 = m.path("disks/disk0.img");
    const Bytes table = partition_table(disk0);
    const Bytes store = read_as_root(u"\\\\.\\VaultrixFs\\DataStore\\DATASTORE.DAT");
    // The store is compared with this copy after the attack, and two failed reads would compare
    // equal, so an empty one stops the test.
    ASSERT_FALSE(store.empty());
    // Opened before the attack and kept open throughout: it sets the share mode that the
    // delete-on-close try runs into, and its read afterwards shows that C: still serves an old
    // handle.
    const HANDLE held = CreateFileW(u"C:\\walk\\walked.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const std::string granted = as_plain_user([](machine::KernelConnection& c) {
        using machine::ControlMajor;
        std::string found;
        // Unlike the table walk, any failure status will do here; only a success is recorded.
        const auto expect_refused = [&](const std::string& what, NTSTATUS got) {
            if (NT_SUCCESS(got)) found += what + ": " + hex(got) + "\n";
        };
        // These opens ask for no access at all, so the change lies in the disposition or the
        // option alone. Each of the four is tried on each spelling of the vault.
        const struct {
            const char* name;
            ULONG disposition, options;
        } nothing_asked[] = {{"delete on close", FILE_OPEN, FILE_DELETE_ON_CLOSE},
                             {"overwrite", FILE_OVERWRITE, 0},
                             {"supersede", FILE_SUPERSEDE, 0},
                             {"create", FILE_CREATE, 0}};
        for (const std::u16string& path : test_support::vault_spellings())
            for (const auto& t : nothing_asked)
                expect_refused(std::string("access 0, ") + t.name + ", " + win32::utf16_to_utf8(path),
                               open_and_send(c, path.c_str(), 0, test_support::share_all, t.disposition, t.options));
        found += test_support::unrefused_tries(c, test_support::vault_spellings());
        // The access fits the code: 0x0007C008 has both access bits set, so its handle asks for
        // read and write, while the other two codes have neither and a reading handle is enough.
        const struct {
            const char* name;
            ACCESS_MASK access;
            ControlMajor major;
            ULONG code;
        } through_file[] = {
            {"C: retyped through a file", GENERIC_READ | GENERIC_WRITE, ControlMajor::device, 0x0007C008},
            {"C: locked through a file", GENERIC_READ, ControlMajor::file_system, 0x00090018},
            {"C: dismounted through a file", GENERIC_READ, ControlMajor::file_system, 0x00090020},
        };
        for (const auto& t : through_file)
            expect_refused(t.name, open_and_send(c, u"\\??\\C:\\walk\\walked.bin", t.access,
                                                 test_support::share_all, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                                                 t.major, t.code));
        expect_refused("root's file deleted on close past its share mode",
                       open_and_send(c, u"\\??\\C:\\walk\\walked.bin", 0, test_support::share_all, FILE_OPEN,
                                     FILE_DELETE_ON_CLOSE));
        // The helper supplies the paths and the changes; the callback carries each one out over
        // the user's connection and hands back the result.
        found += test_support::unrefused_host_file_changes(
            [&](const std::u16string& path, const test_support::HostFileChange& change) {
                return test_support::try_through_handle<machine::KernelConnection>(c, path, change,
                                                                                    test_support::connection_op);
            },
            {0, 1});
        return found;
    });
    EXPECT_EQ(granted, "");

    Bytes first(4096);
    DWORD done = 0;
    EXPECT_TRUE(ReadFile(held, first.data(), DWORD(first.size()), &done, nullptr)) << GetLastError();
    EXPECT_EQ(done, first.size());
    CloseHandle(held);
    // Asked only after the held handle is closed, because a pending deletion takes effect when the
    // last handle goes; checking earlier could miss it.
    EXPECT_NE(GetFileAttributesW(u"C:\\walk\\walked.bin"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(read_as_root(u"\\\\.\\VaultrixFs\\DataStore\\DATASTORE.DAT"), store);
    // The exception is turned into a non-fatal failure, so the partition table and the boot are
    // still checked when the service does not answer.
    try {
        VXLX_pipe_client().get_activation_state();
    } catch (const VXLX_error& e) {
        ADD_FAILURE() << "the service does not answer: " << std::hex << e.code();
    }
    EXPECT_EQ(partition_table(disk0), table);

    // A failed boot ends the test here, as the checks below query the booted machine.
    const ProgramRun boot = m.reboot_through_preboot(m.password());
    ASSERT_EQ(boot.code, 0) << boot.out << boot.err;
    const ProgramRun status = m.vxhost("get", "authentication", "eGET_AUTH_BOOT_STATUS");
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("<Name>VXMACHINE\\demo</Name>"), std::string::npos) << status.out;
    const ProgramRun verified = m.verify();
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("64/64 files match through C:"), std::string::npos) << verified.out;
    // Compared a second time because the machine has since been through pre-boot and a full start,
    // which the first comparison could not cover.
    EXPECT_EQ(partition_table(disk0), table);
    ASSERT_TRUE(m.halt());
}

}  // namespace
