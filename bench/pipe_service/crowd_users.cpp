// The crowd's users: each a loop of what one hostile user does, tallied.

#include "crowd_users.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "machine/kernel_client.h"
#include "machine/kernel_connection.h"
#include "machine/kernel_frame.h"
#include "machine/unix_socket.h"
#include "support/vault_tries.h"
#include "vxlx/pipe_client.h"
#include "vxlx/pipe_records.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/find.h"
#include "win32/handles.h"
#include "win32/pipes.h"

namespace crowd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What several threads count, with the first failure's reason.
struct Shared {
    // The counts are atomic, so successes are counted without the lock; the mutex guards only the
    // note.
    std::atomic<std::uint64_t> served{0}, failed{0};
    std::mutex mutex;
    std::string note;

    void fail(const std::string& why) {
        // The count rises before the lock is taken, so the note kept is that of the first thread
        // to get the lock.
        ++failed;
        const std::lock_guard lock(mutex);
        if (note.empty()) note = why;
    }
    // Reads the note without the lock, so call it only once the counting threads are joined.
    std::string text() {
        Tally t;
        t.served = served;
        t.failed = failed;
        t.note = note;
        return t.text();
    }
};

struct File {
    std::u16string path;
    std::uint64_t size = 0;
};

// C:'s files (its root folder's), through the kernel host.
std::vector<File> files_of_c() {
    std::vector<File> files;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(u"C:\\*", &found);
    // A search that cannot start gives an empty list, which the callers report as a failed tally.
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        // The size comes in two 32-bit halves: high 1 and low 0 make 4,294,967,296 bytes. Without
        // the cast the shift would be done in 32 bits.
        files.push_back({u"C:\\" + std::u16string(found.cFileName),
                         (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

// Opens `path` to read and reads up to `limit` bytes in reads of `buffer`'s
// size: empty, or what failed.
std::string read_file(const std::u16string& path, std::vector<std::uint8_t>& buffer, std::uint64_t limit) {
    // Sharing for reading lets several threads hold the same file open at once, as the readers of
    // read_large do.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "open " + std::to_string(GetLastError());
    std::string failed;
    // The limit is checked between reads, not within one, so the last read may pass it by less
    // than a buffer. UINT64_MAX in effect reads to the file's end.
    for (std::uint64_t total = 0; total < limit;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            failed = "read " + std::to_string(GetLastError());
            break;
        }
        // A read that succeeds with no bytes is the end of the file; without this a file shorter
        // than the limit would loop forever.
        if (got == 0) break;
        total += got;
    }
    CloseHandle(file);
    return failed;
}

double p99_of(std::vector<double>& ms) {
    if (ms.empty()) return 0;
    // Rounds the rank down: 200 samples give 199 * 0.99 = 197.01, so index 197 of the sorted
    // order. Only that element is put in place, and the caller's vector is left reordered.
    const auto at = ms.begin() + std::ptrdiff_t(double(ms.size() - 1) * 0.99);
    std::nth_element(ms.begin(), at, ms.end());
    return *at;
}

}  // namespace

std::string Tally::text() const {
    std::ostringstream out;
    // The note goes last because it may hold spaces; parse splits the three numbers off first and
    // takes the rest of the line.
    out << served << ' ' << failed << ' ' << p99_ms << ' ' << note;
    return out.str();
}

Tally Tally::parse(const std::string& text) {
    Tally t;
    std::istringstream in(text);
    if (!(in >> t.served >> t.failed >> t.p99_ms)) {
        t.note = text;  // the child's own failure
        return t;
    }
    // Skips the separating space. An empty note leaves nothing to read and stays empty, and a note
    // of several lines would be cut at its first newline.
    std::getline(in >> std::ws, t.note);
    return t;
}

std::string drip_into(const fs::path& socket, std::size_t count, const fs::path& stop) {
    machine::RequestHeader h;
    h.op = static_cast<std::uint16_t>(machine::KernelOp::device_io_control);
    h.in_length = machine::kernel_frame_cap;
    const auto head = machine::encode(h);
    const std::byte one{0x5A};
    // None is connected yet, so the first pass below makes them all.
    std::vector<machine::UnixSocket> held(count);
    Tally made;
    while (!fs::exists(stop)) {
        for (auto& c : held)
            if (!c.valid() || !c.send_all(std::span(&one, 1))) {
                // A connection that fails here is tried again in the next pass, a second later.
                c = machine::UnixSocket::connect(socket);
                if (c.valid() && c.send_all(head)) ++made.served;
            }
        // At one byte a pass, the 4,194,304 bytes announced would take over 48 days, so the
        // request stays incomplete for as long as the connection lives.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return made.text();
}

std::string probe_pipe(unsigned threads, const fs::path& stop) {
    Shared told;
    std::vector<std::thread> probers;
    for (unsigned i = 0; i < threads; ++i)
        probers.emplace_back([&] {
            // The 1,000 ms timeout also bounds how late a thread notices the stop file. Waits that
            // end without an instance are not counted, not even as failed.
            while (!fs::exists(stop))
                if (WaitNamedPipeW(VXLX_PIPE_NAME, 1000)) ++told.served;
        });
    for (auto& t : probers) t.join();
    return told.text();
}

std::string read_large(unsigned threads, const fs::path& stop) {
    machine::install_kernel_client();  // drive letters through the kernel host
    const std::vector<File> files = files_of_c();
    // Laid out as Tally::text writes it: none served, one failed, a p99 of 0, then the note.
    if (files.empty()) return "0 1 0 C: lists no file";
    // A reference into the list, which the readers share; it stays good because they are joined
    // before the list goes.
    const File& largest =
        *std::max_element(files.begin(), files.end(), [](const File& a, const File& b) { return a.size < b.size; });
    Shared reads;
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < threads; ++i)
        readers.emplace_back([&] {
            // One buffer for each thread, since read_file overwrites it.
            std::vector<std::uint8_t> buffer(machine::kernel_frame_cap);
            while (!fs::exists(stop)) {
                // One served is the whole file read to its end, and the stop file is looked for
                // only between files.
                const std::string failed = read_file(largest.path, buffer, UINT64_MAX);
                if (failed.empty()) ++reads.served;
                else reads.fail(failed);
            }
        });
    for (auto& t : readers) t.join();
    return reads.text();
}

std::string try_the_vault(const fs::path& machine_root, const fs::path& stop) {
    std::unique_ptr<machine::KernelConnection> c;
    if (machine::KernelConnection::connect(machine_root / "run/kernel.sock", machine_root, c) != STATUS_SUCCESS)
        return "0 1 0 no connection";
    Tally tries;
    const std::vector<std::u16string> spellings = test_support::vault_spellings();
    while (!fs::exists(stop)) {
        const std::string granted = test_support::unrefused_tries(*c, spellings) + test_support::unrefused_controls(*c);
        ++tries.served;
        if (granted.empty()) continue;
        // Each granted try is a line of the text: "a\nb\n" adds 2 to the failed count and leaves
        // "a" as the note if none was kept before.
        tries.failed += std::uint64_t(std::count(granted.begin(), granted.end(), '\n'));
        if (tries.note.empty()) tries.note = granted.substr(0, granted.find('\n'));
    }
    return tries.text();
}

namespace {

// One call of call_late: empty when answered, else what failed.
std::string one_late_call(std::chrono::milliseconds late) {
    // One deadline covers every attempt of the call, so losing an instance to another client does
    // not renew the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(VXLX_PIPE_WAIT_MS);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (bool first = true; pipe == INVALID_HANDLE_VALUE; first = false) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return "no instance within the wait";
        // A timeout of 0 would ask for the pipe's default wait instead of a short one, so at least
        // 1 ms is passed.
        if (!WaitNamedPipeW(VXLX_PIPE_NAME, DWORD(std::max<long long>(left, 1))))
            return "wait " + std::to_string(GetLastError());
        // Only the first attempt is late. With 100 ms, a client told at 0 opens at 100; if the
        // pipe is busy by then, it waits again and opens as soon as it is told.
        if (first) std::this_thread::sleep_for(late);
        pipe = CreateFileW(VXLX_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // Busy means another client took the instance between the wait and the open, so the loop
        // goes round; other errors end the call.
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) return "open " + std::to_string(GetLastError());
    }
    std::uint8_t request[VXLX_PIPE_HEADER_SIZE], reply[4096];
    VXLX_pipe_client::make_header(request, VXLX_PIPE_GET_ACTIVATION_STATE);
    // In message mode one read returns one reply, and a reply larger than the buffer fails the
    // read, so the call counts as lost.
    DWORD mode = PIPE_READMODE_MESSAGE, done = 0;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    std::string failed;
    if (!WriteFile(pipe, request, sizeof request, &done, nullptr)) failed = "write " + std::to_string(GetLastError());
    else if (!ReadFile(pipe, reply, sizeof reply, &done, nullptr) || done < VXLX_PIPE_HEADER_SIZE)
        failed = "read " + std::to_string(GetLastError());
    CloseHandle(pipe);
    return failed;
}

}  // namespace

std::string call_late(std::chrono::milliseconds late, double seconds, unsigned clients) {
    Tally calls;
    std::mutex mutex;
    // Set before the threads start, so they share one end. A call begun just before it still runs
    // out its own wait. The cast turns fractional seconds into the clock's whole ticks.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            while (Clock::now() < end) {
                const std::string failed = one_late_call(late);
                // Taken after the call, so the clients call side by side and only the tallying is
                // serialized.
                std::lock_guard lock(mutex);
                if (failed.empty()) ++calls.served;
                else if (++calls.failed == 1) calls.note = failed;
            }
        });
    for (auto& t : threads) t.join();
    return calls.text();
}

std::string use_files(double seconds) {
    machine::install_kernel_client();
    const std::vector<File> files = files_of_c();
    if (files.empty()) return "0 1 0 C: lists no file";
    // The same size serves as read_file's limit, so one full read ends a round; a shorter file
    // ends with an empty read.
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<double> ms;
    Tally rounds;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Takes the files in turn: with three files, rounds 0 to 3 read files 0, 1, 2 and 0.
    for (std::size_t i = 0; Clock::now() < end; ++i) {
        const auto begun = Clock::now();
        const std::string failed = read_file(files[i % files.size()].path, buffer, buffer.size());
        // Failed rounds are timed too, so the p99 covers them.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        if (failed.empty()) ++rounds.served;
        else if (++rounds.failed == 1) rounds.note = failed;
    }
    rounds.p99_ms = p99_of(ms);
    return rounds.text();
}

}  // namespace crowd
