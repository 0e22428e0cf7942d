// The pipe client over real pipe sockets against the stub server: whole
// replies around the 4096-byte first read, missing and busy servers with the
// last error kept for the caller, each method's reply length rule and request
// form, the 1 MiB cap both ways, and servers that answer badly or not at all.

#include "vxlx/pipe_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../../platform/win32/src/pipe_socket.h"
#include "support/call_outcome.h"
#include "support/stub_pipe_server.h"
#include "support/temp_machine.h"
#include "util/byte_buffer.h"
#include "util/trace_scope_sink.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "vxlx/user_list.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/pipes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Request = std::span<const std::uint8_t>;

constexpr std::uint32_t bad = VXLX_PIPE_ERR_BAD_MESSAGE;
const char16_t* const user_sid_text = u"S-1-5-21-1004336348-1177238915-682003330-1001";

std::uint32_t get_u32(Request bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

Bytes counting(std::size_t size, std::uint8_t first = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(first + i);
    return out;
}

// Changes the last error on every trace line, as a host's file sink may.
class ClobberingSink : public VXLX_trace_sink {
public:
    ClobberingSink() : previous_(VXLX_set_trace_sink(this)) {}
    ~ClobberingSink() { VXLX_set_trace_sink(previous_); }
    void trace(std::uint32_t, const char*, va_list) override {
        ++lines;
        SetLastError(ERROR_SUCCESS);
    }
    std::atomic<int> lines{0};

private:
    VXLX_trace_sink* previous_;
};

TEST(PipeClient, RepliesAroundTheFirstReadArriveWhole) {
    TempMachine machine;
    VXLX_user_list users;
    const VXLX_sid sid(user_sid_text);
    for (DWORD id = 1; id <= 120; ++id) {
        const std::u16string name = u"user" + std::u16string(1, char16_t(u'A' + id % 26));
        users.add_user_entry(id, name.c_str(), sid.get_sid(), sid.get_sid_length(), u"DOMAIN", 1);
    }
    VXLX_byte_buffer records;
    for (auto* e = users.next_user_entry(nullptr); e; e = users.next_user_entry(e))
        VXLX_write_user_record(records, *e);
    ASSERT_GT(records.length(), 6000u);

    StubPipeServer server([&](Request request) -> std::optional<Bytes> {
        const VXLX_pipe_request_view view = VXLX_accept_pipe_request(request);
        if (view.command == VXLX_PIPE_GET_USER_LIST) return StubPipeServer::reply(request, 0, records);
        // The crypt: every data byte turned over.
        const VXLX_pipe_crypt_fields crypt = VXLX_parse_crypt_request(view.payload);
        Bytes out(crypt.data.begin(), crypt.data.end());
        for (auto& b : out) b ^= 0x5A;
        return StubPipeServer::reply(request, 0, out);
    });
    const VXLX_pipe_client client;

    // A reply of exactly 4096 bytes: nothing is left after the first read.
    Bytes data = counting(4096 - 28);
    Bytes expected = data;
    for (auto& b : expected) b ^= 0x5A;
    EXPECT_EQ(thrown([&] { client.crypt_with_disk_key(0x12, 0, 0, data.data(), DWORD(data.size())); }), 0u);
    EXPECT_EQ(data, expected);
    EXPECT_EQ(server.failed_reads(), 0);

    VXLX_user_list got;
    EXPECT_EQ(thrown([&] { client.get_user_list(got); }), 0u);
    EXPECT_EQ(got.count_user_entries(), 120u);
    EXPECT_NE(got.find_user_by_id(120), nullptr);
    EXPECT_NE(got.find_user_by_id(1), nullptr);
}

// What earlier calls left on the stack below the caller's frame: the window
// is read without being written first, on purpose.
[[gnu::noinline]] bool stack_below_holds(const Bytes& marker) {
    std::uint8_t window[48 * 1024];
    asm volatile("" : : "r"(window) : "memory");
    return std::search(std::begin(window), std::end(window), marker.begin(), marker.end()) !=
           std::end(window);
}

// A decrypted reply reaches the caller's buffer and no copy of it stays on
// the stack the exchange ran on.
TEST(PipeClient, hardening_a_reply_leaves_no_copy_on_the_stack) {
    TempMachine machine;
    Bytes secret(1000);
    std::uint32_t seed = 0x9E3779B9;
    for (auto& b : secret) b = std::uint8_t((seed = seed * 1664525 + 1013904223) >> 24);
    StubPipeServer server([&](Request request) -> std::optional<Bytes> {
        return StubPipeServer::reply(request, 0, secret);
    });
    Bytes data(secret.size(), 0);
    EXPECT_EQ(thrown([&] {
                  VXLX_pipe_client().crypt_with_disk_key(0x12, 1, 0, data.data(),
                                                         DWORD(data.size()));
              }),
              0u);
    EXPECT_EQ(data, secret);
    const Bytes marker(secret.begin() + 100, secret.begin() + 164);
    EXPECT_FALSE(stack_below_holds(marker));
}

TEST(PipeClient, MissingServerKeepsLastErrorTwo) {
    TempMachine machine;
    ClobberingSink sink;
    SetLastError(12345);
    EXPECT_EQ(thrown([] { VXLX_pipe_client().get_activation_state(); }), VXLX_PIPE_ERR_NO_SERVER);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_GT(sink.lines.load(), 0);
}

TEST(PipeClient, BusyServerTimesOutWithLastError121) {
    TempMachine machine;
    StubPipeServer server([](Request request) { return StubPipeServer::reply(request, 0); }, 1);
    const HANDLE holder = CreateFileW(VXLX_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    {
        ClobberingSink sink;
        EXPECT_EQ(thrown([] { VXLX_pipe_client(100).get_boot_logon_user(); }), VXLX_PIPE_ERR_NO_SERVER);
        EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    }
    CloseHandle(holder);
    // Once the stub has made its one instance again, it serves the next client.
    for (int i = 0; i < 500 && !WaitNamedPipeW(VXLX_PIPE_NAME, 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(thrown([] { VXLX_pipe_client().deactivate_complete(); }), 0u);
}

// A server that greets the client's open and lets the connection go before
// the request is written (as the service lets a connection go that has sent
// nothing when it needs the room), then serves the pipe as the stub from
// then on: the call opens again within its wait and is answered.
TEST(PipeClient, fairness_AConnectionLetGoBeforeTheRequestIsOpenedAgain) {
    TempMachine machine;
    std::string dir;
    std::u16string folded;
    ASSERT_EQ(win32::pipe_dir(dir), 0u);
    ASSERT_TRUE(win32::pipe_name_of(VXLX_PIPE_NAME, folded));
    std::filesystem::create_directories(dir);
    const int listening = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = win32::socket_path(dir_fd, win32::pipe_stem(folded) + ".sock");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    std::unique_ptr<StubPipeServer> stub;
    std::thread greeter([&] {
        for (;;) {
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            win32::PipeHello hello{};
            if (fd < 0 || !win32::receive_record(fd, &hello, sizeof hello, 5000)) return;
            const bool open = hello.kind == win32::pipe_open;
            // Nothing the client writes is taken from here on; the stub takes
            // the pipe's name.
            if (open) {
                ::shutdown(fd, SHUT_RD);
                stub = std::make_unique<StubPipeServer>([](Request request) { return StubPipeServer::reply(request, 0); });
            }
            const win32::PipeWelcome welcome{win32::pipe_welcome_magic, 0, std::uint32_t(::getpid()),
                                             win32::default_pipe_message_cap, 0};
            win32::send_record(fd, &welcome, sizeof welcome);
            ::close(fd);
            if (open) return;
        }
    });
    EXPECT_EQ(thrown([] { VXLX_pipe_client(5000).deactivate_complete(); }), 0u);
    greeter.join();
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->requests().size(), 1u);
    ::close(listening);
    ::close(dir_fd);
}

// A service that takes the request and never answers: the call fails with
// the read error and the time-out as last error once the reply wait is over.
TEST(PipeClient, hostile_AServiceThatNeverAnswersFailsTheCallInTime) {
    TempMachine machine;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    StubPipeServer server([&](Request) -> std::optional<Bytes> {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        return std::nullopt;
    });
    {
        ClobberingSink sink;
        EXPECT_EQ(thrown([] { VXLX_pipe_client(5000, 200).get_activation_state(); }), VXLX_PIPE_ERR_READ);
        EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    }
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
}

// Each method against replies of its right length, one byte less and more,
// and a failed status: the status is thrown first, the length checked next,
// and nothing reaches the caller from a refused reply.
TEST(PipeClient, EachMethodChecksItsReplyLength) {
    TempMachine machine;
    std::size_t payload_size = 0;
    DWORD status = 0;
    StubPipeServer server([&](Request request) {
        return StubPipeServer::reply(request, status, counting(payload_size, 0x41));
    });
    const VXLX_pipe_client client;
    const VXLX_sid sid(user_sid_text);
    constexpr std::size_t any = SIZE_MAX;

    struct Row {
        const char* name;
        DWORD command;
        std::size_t right;  // payload bytes; `any`: not checked
        std::function<void()> call;
        std::function<void()> untouched;  // the caller's values after a refusal
    };
    DWORD factory = 0xEEEE;
    Bytes data = counting(16, 0x90);
    WCHAR root[VXLX_PIPE_ROOT_CHARS] = u"old";
    VXLX_crypt_letter letters[26]{};
    VXLX_user_list users;
    const Row rows[] = {
        {"get_activation_state", 1, 20, [&] { EXPECT_EQ(client.get_activation_state(), 0x44434241u); }, {}},
        {"get_machine_attribute", 6, 4, [&] { EXPECT_EQ(client.get_machine_attribute(), 0x44434241u); }, {}},
        {"crypt_with_disk_key", 8, 16,
         [&] { data = counting(16, 0x90); client.crypt_with_disk_key(0x12, 1, 0, data.data(), 16); EXPECT_EQ(data, counting(16, 0x41)); },
         [&] { EXPECT_EQ(data, counting(16, 0x90)); }},
        {"get_recovery_partition", 9, 69,
         [&] { factory = 0xEEEE; EXPECT_EQ(client.get_recovery_partition(&factory), 0x41); EXPECT_EQ(factory, 0x45444342u); },
         [&] { EXPECT_EQ(factory, 0xEEEEu); }},
        {"get_boot_logon_user", 10, 4, [&] { EXPECT_EQ(client.get_boot_logon_user(), 0x44434241u); }, {}},
        {"add_user", 5, 4,
         [&] { EXPECT_EQ(client.add_user(u"a", u"A", u"D", sid, 0x01008004, nullptr, 0, nullptr, 0, 0), 0x44434241u); },
         {}},
        {"remove_user", 13, any, [&] { client.remove_user(7); }, {}},
        {"edit_user", 14, any, [&] { client.edit_user(sid, u"b", nullptr, u"D"); }, {}},
        {"deactivate_complete", 15, any, [&] { client.deactivate_complete(); }, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = server.requests().size();
        status = 0;
        payload_size = row.right == any ? 3 : row.right;
        EXPECT_EQ(thrown(row.call), 0u);
        ASSERT_EQ(server.requests().size(), before + 1);
        const Bytes request = server.requests().back();
        EXPECT_EQ(get_u32(request, 0), 28u);
        EXPECT_EQ(get_u32(request, 4), row.command);
        EXPECT_TRUE(std::all_of(request.begin() + 8, request.begin() + 28, [](auto b) { return b == 0; }));

        status = 0xE0800009;  // also with the right length
        EXPECT_EQ(thrown(row.call), 0xE0800009u);
        if (row.untouched) row.untouched();
        if (row.right == any) continue;
        status = 0;
        for (const std::size_t wrong : {row.right - 1, row.right + 1}) {
            payload_size = wrong;
            EXPECT_EQ(thrown(row.call), bad) << wrong;
            if (row.untouched) row.untouched();
        }
    }

    // The variable-length replies.
    status = 0;
    payload_size = 1;
    EXPECT_EQ(thrown([&] { client.get_vxfs_root(root); }), bad);
    EXPECT_EQ(std::u16string(root), u"old");
    payload_size = 131;
    EXPECT_EQ(thrown([&] { client.get_crypt_letters(letters, 26); }), bad);
    EXPECT_EQ(letters[0].drive_letter, 0);
    payload_size = 0;
    client.get_user_list(users);
    EXPECT_EQ(users.count_user_entries(), 0u);
}

TEST(PipeClient, RequestsAreReadBackByTheSharedParsers) {
    TempMachine machine;
    StubPipeServer server([](Request request) {
        const VXLX_pipe_request_view view = VXLX_accept_pipe_request(request);
        const Bytes id = {5, 0, 0, 0};
        return StubPipeServer::reply(request, 0, view.command == VXLX_PIPE_ADD_USER ? Request(id) : Request());
    });
    const VXLX_pipe_client client;
    const VXLX_sid sid(user_sid_text);
    const BYTE key[] = {1, 2, 3, 4};
    EXPECT_EQ(client.add_user(u"alice", u"Alice", u"CORP", sid, 0x01008004, key, 4, nullptr, 0, 1), 5u);
    client.edit_user(sid, u"alicia", u"Alicia", nullptr);
    client.remove_user(42);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto payload = [](const Bytes& r) { return VXLX_accept_pipe_request(r).payload; };
    const VXLX_pipe_add_user_fields added = VXLX_parse_add_user_request(payload(requests[0]));
    EXPECT_EQ(added.logon_name, u"alice");
    EXPECT_EQ(added.credential_key, vxlx::SecureBytes(key, key + 4));
    EXPECT_TRUE(added.credential_blob.empty());
    EXPECT_EQ(added.tpm_flag, 1u);
    const VXLX_pipe_edit_user_fields edited = VXLX_parse_edit_user_request(payload(requests[1]));
    EXPECT_EQ(edited.new_name, u"alicia");
    EXPECT_EQ(edited.display_name, u"Alicia");
    EXPECT_EQ(edited.domain, u"");
    EXPECT_EQ(requests[2].size(), 36u);
    EXPECT_EQ(VXLX_parse_user_id_request(payload(requests[2])), 42u);
}

TEST(PipeClient, MessagesOverTheCapFailBothWays) {
    TempMachine machine;
    StubPipeServer server([](Request request) {
        return StubPipeServer::reply(request, 0, Bytes(VXLX_PIPE_MESSAGE_CAP, 1));
    });
    const VXLX_pipe_client client;
    Bytes data(VXLX_PIPE_MESSAGE_CAP, 7);
    EXPECT_EQ(thrown([&] { client.crypt_with_disk_key(1, 1, 0, data.data(), DWORD(data.size())); }),
              VXLX_PIPE_ERR_WRITE);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(data, Bytes(VXLX_PIPE_MESSAGE_CAP, 7));

    // The reply is 28 bytes over the cap: it never arrives.
    EXPECT_EQ(thrown([&] { client.get_machine_attribute(); }), VXLX_PIPE_ERR_READ);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PipeClient, ADriveListCountingPastItsTableIsRefused) {
    TempMachine machine;
    DWORD count = 0;
    StubPipeServer server([&](Request request) {
        Bytes payload = counting(sizeof(VXLX_drive_list), 0x41);
        std::memcpy(payload.data(), &count, sizeof count);
        return StubPipeServer::reply(request, 0, payload);
    });
    const VXLX_pipe_client client;
    for (const DWORD sent : {0u, 256u, 257u, 0x44434241u}) {
        SCOPED_TRACE(sent);
        count = sent;
        VXLX_drive_list drives{};
        drives.count = 0x77;
        const bool fits = sent <= 256;
        EXPECT_EQ(thrown([&] { client.get_drive_list(drives); }), fits ? 0u : bad);
        EXPECT_EQ(DWORD{drives.count}, fits ? sent : 0x77u);
    }
}

TEST(PipeClient, ServersThatAnswerBadlyOrNotAtAll) {
    TempMachine machine;
    std::function<std::optional<Bytes>(Request)> answer;
    StubPipeServer server([&](Request request) { return answer(request); });
    const VXLX_pipe_client client;
    struct Row {
        const char* name;
        std::function<std::optional<Bytes>(Request)> answer;
        std::uint32_t code;
    };
    const Row rows[] = {
        {"no reply", [](Request) { return std::nullopt; }, VXLX_PIPE_ERR_READ},
        {"empty reply", [](Request) { return Bytes{}; }, bad},
        {"27-byte reply", [](Request r) { return Bytes(r.begin(), r.begin() + 27); }, bad},
        {"bare header", [](Request r) { return Bytes(r.begin(), r.begin() + 28); }, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        answer = row.answer;
        EXPECT_EQ(thrown([&] { client.deactivate_complete(); }), row.code);
    }
}

}  // namespace
