// Event sources and the one writer of the machine's event logs. A record is
// one line, written with one write() under an OFD lock on the whole file, so
// writers in several processes never interleave; a log that reached its size
// limit is renamed to ".1" under that lock and writers waiting on the old
// file reopen the new one.

#include "win32/eventlog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "machine/machine.h"
#include "security_internal.h"
#include "win32/errors.h"
#include "win32/file_syscalls.h"
#include "win32/handles.h"
#include "win32/identity.h"
#include "win32/system.h"
#include "win32/text.h"
#include "win32/time.h"

namespace win32 {
namespace {

constexpr std::size_t max_source_length = 256;
constexpr WORD max_strings = 256;

class EventSource : public HandleObject {
public:
    explicit EventSource(std::u16string name) : name_(std::move(name)) {}
    const std::u16string& name() const { return name_; }

private:
    std::u16string name_;
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string utc_now() {
    SYSTEMTIME t{};
    GetSystemTime(&t);
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

// A new log file belongs to root and the Administrators' group, 0664, so
// other users cannot write records.
int open_log(const std::filesystem::path& path, DWORD& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
    if (fd >= 0) {
        const auto& identity = machine::current_config().identity;
        if (::geteuid() == 0 && identity.has_admin_group)
            (void)::fchown(fd, 0, static_cast<gid_t>(identity.admin_group));
        (void)::fchmod(fd, 0664);
        return fd;
    }
    if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool lock_whole(int fd) {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0)
        if (errno != EINTR) return false;
    return true;
}

// The file `path` names, made when missing, locked whole and still under
// that name once the lock is held: a writer that waited while another
// rotated the file away or said and unlinked it opens the one the name
// leads to now. `held` gets the file's facts; -1 with `error` set when it
// cannot.
Descriptor open_locked(const std::filesystem::path& path, struct stat& held, DWORD& error) {
    for (int pass = 0; pass < 64; ++pass) {
        Descriptor fd(open_log(path, error));
        if (fd.get() < 0) return fd;
        if (!lock_whole(fd.get()) || ::fstat(fd.get(), &held) != 0) {
            error = error_from_errno(errno);
            return Descriptor(-1);
        }
        struct stat by_path{};
        if (::stat(path.c_str(), &by_path) == 0 && same_file(held, by_path)) return fd;
    }
    error = ERROR_SHARING_VIOLATION;
    return Descriptor(-1);
}

DWORD append_line(const std::filesystem::path& path, const std::string& line) {
    // Each pass either writes, or rotates the file away and opens the new
    // one; a rotation happens at most once per pass of some writer.
    for (int pass = 0; pass < 64; ++pass) {
        DWORD error = 0;
        struct stat by_fd{};
        const Descriptor fd = open_locked(path, by_fd, error);
        if (fd.get() < 0) return error;
        const auto size = static_cast<std::uint64_t>(by_fd.st_size);
        if (size > 0 && size + line.size() > event_log_rotate_size) {
            std::filesystem::path rotated = path;
            rotated += ".1";
            if (::rename(path.c_str(), rotated.c_str()) != 0) return error_from_errno(errno);
            continue;
        }
        const ssize_t written = file_syscalls().pwrite(fd.get(), line.data(), line.size(), -1);
        if (written == static_cast<ssize_t>(line.size())) return ERROR_SUCCESS;
        const int e = errno;
        (void)::ftruncate(fd.get(), by_fd.st_size);  // no partial record stays behind
        return written < 0 ? error_from_errno(e) : ERROR_DISK_FULL;
    }
    return ERROR_SHARING_VIOLATION;
}

bool is_known_type(WORD type) { return event_type_name(type) != nullptr; }

// The records of this process a full disk refused, by log file, oldest
// first; and how many more there were than the wait holds.
struct HeldLog {
    std::deque<std::string> lines;
    std::uint64_t lost = 0;
};
struct HeldRecords {
    std::mutex mutex;
    std::map<std::filesystem::path, HeldLog> logs;  // under mutex
};

// A forked child starts with none: what waits is its parent's to write
// (written by both, it would be there twice), and the lock may have been
// held by a thread the child does not have. The child makes its own afresh
// in place, allocating nothing, and leaves the parent's copy as it lay.
HeldRecords& held_records() {
    static HeldRecords* now = [] {
        ::pthread_atfork(nullptr, nullptr, [] { new (now) HeldRecords; });
        return new HeldRecords;
    }();
    return *now;
}

std::string lost_record_line(std::uint64_t lost) {
    EventRecord record;
    record.time = utc_now();
    record.source = u"EventLog";
    record.type = EVENTLOG_WARNING_TYPE;
    const std::string text = std::to_string(lost) + " event records were lost: the disk was full";
    record.strings.emplace_back(text.begin(), text.end());
    return encode_event_record(record) + "\n";
}

// Writes what waits for `path`, in order, then the count of the lost ones;
// ERROR_DISK_FULL while there is still no room.
DWORD write_held(const std::filesystem::path& path, HeldLog& log) {
    while (!log.lines.empty()) {
        if (const DWORD error = append_line(path, log.lines.front())) return error;
        log.lines.pop_front();
    }
    if (log.lost == 0) return ERROR_SUCCESS;
    if (const DWORD error = append_line(path, lost_record_line(log.lost))) return error;
    log.lost = 0;
    return ERROR_SUCCESS;
}

// Records still waiting when their process ended are counted beside the
// log, in "<log>.lost", whose size is the count: growing a file's size
// takes no room on the disk, which is full. The next writer with room says
// the count in the log, first.
std::filesystem::path lost_count_path(const std::filesystem::path& log) {
    std::filesystem::path path = log;
    return path += ".lost";
}

void count_lost_at_end(const std::filesystem::path& log, std::uint64_t lost) {
    DWORD error = 0;
    struct stat st{};
    const Descriptor fd = open_locked(lost_count_path(log), st, error);
    if (fd.get() >= 0) (void)file_syscalls().ftruncate(fd.get(), st.st_size + off_t(lost));
}

DWORD write_lost_of_ended_processes(const std::filesystem::path& log) {
    const std::filesystem::path path = lost_count_path(log);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return ERROR_SUCCESS;  // the usual case: none
    const Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || !lock_whole(fd.get()) || ::fstat(fd.get(), &st) != 0) return ERROR_SUCCESS;
    if (st.st_size == 0) return ERROR_SUCCESS;  // said by another writer
    if (const DWORD error = append_line(log, lost_record_line(std::uint64_t(st.st_size)))) return error;
    (void)file_syscalls().ftruncate(fd.get(), 0);
    (void)file_syscalls().unlink(path.c_str());
    return ERROR_SUCCESS;
}

// At the process's end: what still waits gets one more try, and is counted
// beside its log when there is still no room. A forked child has its own
// records (none of its parent's) to write.
void write_held_at_end() {
    HeldRecords& held = held_records();
    std::lock_guard lock(held.mutex);
    for (auto& [path, log] : held.logs) {
        if (write_held(path, log) == ERROR_SUCCESS) continue;
        count_lost_at_end(path, log.lines.size() + log.lost);
        log = {};
    }
}

}  // namespace

DWORD append_event_record(std::string_view log, EventRecord record) {
    const machine::Machine* m = machine::current_machine();
    if (!m) return ERROR_FILE_NOT_FOUND;
    if (record.time.empty()) record.time = utc_now();
    const std::string line = encode_event_record(record) + "\n";
    if (line.size() > max_event_line) return ERROR_INVALID_PARAMETER;
    const std::filesystem::path path = m->eventlog_dir() / (std::string(log) + ".log");
    HeldRecords& held = held_records();
    std::lock_guard lock(held.mutex);
    HeldLog& waiting = held.logs[path];
    DWORD error = write_lost_of_ended_processes(path);
    if (error == ERROR_SUCCESS) error = write_held(path, waiting);
    if (error == ERROR_SUCCESS) error = append_line(path, line);
    if (error != ERROR_DISK_FULL) return error;
    static std::once_flag at_end;
    std::call_once(at_end, [] { std::atexit(write_held_at_end); });
    // Past the wait's room the record is counted, and so is every later one
    // until the count is written, so the count stands where the gap is.
    if (waiting.lost == 0 && waiting.lines.size() < held_event_records) waiting.lines.push_back(line);
    else ++waiting.lost;
    return ERROR_SUCCESS;
}

std::vector<EventRecord> read_event_log(const std::filesystem::path& eventlog_dir,
                                        std::string_view log, std::size_t* bad_lines) {
    std::vector<EventRecord> records;
    std::size_t bad = 0;
    const std::filesystem::path current = eventlog_dir / (std::string(log) + ".log");
    std::filesystem::path rotated = current;
    rotated += ".1";
    for (const auto& path : {rotated, current}) {
        std::ifstream in(path, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (auto r = decode_event_record(line)) records.push_back(std::move(*r));
            else ++bad;
        }
    }
    if (bad_lines) *bad_lines = bad;
    return records;
}

}  // namespace win32

using namespace win32;

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
    if (!machine::current_machine()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!is_local_computer(server)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    const std::size_t length = source ? text_length(source, max_source_length + 1) : 0;
    if (length == 0 || length > max_source_length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return insert_handle(std::make_shared<EventSource>(std::u16string(source, length)));
}

BOOL DeregisterEventSource(HANDLE event_log) {
    if (!lookup_handle_as<EventSource>(event_log)) return fail(ERROR_INVALID_HANDLE);
    remove_handle(event_log);
    return TRUE;
}

BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCWSTR* strings, LPVOID raw_data) {
    const auto source = lookup_handle_as<EventSource>(event_log);
    if (!source) return fail(ERROR_INVALID_HANDLE);
    if (!is_known_type(type) || num_strings > max_strings || (num_strings && !strings) ||
        (data_size && !raw_data))
        return fail(ERROR_INVALID_PARAMETER);
    EventRecord record;
    record.source = source->name();
    record.type = type;
    record.category = category;
    record.event_id = event_id;
    if (user_sid) {
        const auto sid = checked_sid(user_sid);
        if (!sid) return fail(ERROR_INVALID_PARAMETER);
        record.sid = sid->text();
    }
    for (WORD i = 0; i < num_strings; ++i) {
        if (!strings[i]) return fail(ERROR_INVALID_PARAMETER);
        // Bounded: a string longer than a line can hold fails below anyway.
        record.strings.emplace_back(strings[i], text_length(strings[i], max_event_line));
    }
    const auto* data = static_cast<const BYTE*>(raw_data);
    if (data_size > max_event_line) return fail(ERROR_INVALID_PARAMETER);
    record.data.assign(data, data + data_size);
    const DWORD error = append_event_record("Application", std::move(record));
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}
