#pragma once
// What the hostile users of the crowd rows do, each the body of a child
// that became another plain user, and what the victim does besides its
// status requests. The attackers go on until the file `stop` exists; each
// returns its tally as text ("served failed ..."), read with Tally::parse.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace crowd {

struct Tally {
    std::uint64_t served = 0, failed = 0;
    double p99_ms = 0;
    std::string note;  // the first failure's reason, where one is kept

    std::string text() const;
    static Tally parse(const std::string& text);
};

// Connections to one of the kernel host's sockets, kept at `count`: each
// sends the head of a request announcing the most a request may carry and
// then a byte a second; a connection the host closes is made again.
// `served`: connections made.
std::string drip_into(const std::filesystem::path& socket, std::size_t count, const std::filesystem::path& stop);

// `threads` threads waiting for the service's pipe in a loop, never opening
// it. `served`: waits told of a free instance.
std::string probe_pipe(unsigned threads, const std::filesystem::path& stop);

// `threads` threads each opening C:'s largest file and reading it with
// 4 MiB buffers, over and over, through the kernel host. `failed`: opens or
// reads that failed (the first one's error as the note).
std::string read_large(unsigned threads, const std::filesystem::path& stop);

// The vault's files in every spelling and way of opening, and the controls
// that change a disk or volume, over and over through kernel.sock. `served`:
// rounds; `failed`: tries not refused (the first as the note).
std::string try_the_vault(const std::filesystem::path& machine_root, const std::filesystem::path& stop);

// A program of `clients` threads whose told clients run `late` behind,
// calling for `seconds`: each call waits for the pipe as the product's
// client does (10 s in all), opens it `late` after being told (asking again
// at once when another took the instance first), asks the activation state
// and reads the answer. `served`: calls answered; `failed`: calls lost (the
// first's reason).
std::string call_late(std::chrono::milliseconds late, double seconds, unsigned clients = 1);

// What a user does with its files for `seconds`: each of C:'s files in turn
// opened, its first 64 KiB read, closed. `served`: rounds that went through.
std::string use_files(double seconds);

}  // namespace crowd
