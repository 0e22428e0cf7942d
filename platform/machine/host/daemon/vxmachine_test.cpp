// The vxmachine daemon from outside: malformed frames on its data socket,
// its admin commands (power cut, reboot, disk removal, status), a bug check
// and a bad machine.ini.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>
#include <fstream>
#include <sstream>

#include "machine/admin_client.h"
#include "machine/kernel_client.h"
#include "machine/kernel_connection.h"
#include "machine/kernel_frame.h"
#include "machine/unix_socket.h"
#include "probe_driver.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "support/process_counts.h"
#include "support/small_file_system.h"
#include "win32/errors.h"
#include "win32/eventlog.h"

namespace machine {
namespace {

constexpr std::uint64_t disk_sectors = 32 * 2048;

class Vxmachine : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PROBE_PATH; }
    std::string machine_ini() const override {
        return "[boot]\nAlg00 = builtin:test\n[disk.0]\nImage = disks/disk0.img\n";
    }
    void prepare(TempMachine& m) override {
        std::filesystem::create_directories(m.path("disks"));
        test_support::DiskImageBuilder(disk_sectors).primary(0x07, 2048, 16384).write_file(
            m.path("disks/disk0.img"));
    }

    std::unique_ptr<KernelConnection> connect() {
        std::unique_ptr<KernelConnection> c;
        EXPECT_EQ(KernelConnection::connect(machine().path("run/kernel.sock"), machine().root(), c),
                  STATUS_SUCCESS);
        return c;
    }

    static std::uint32_t open_probe(KernelConnection& c) {
        nt::OpenRequest request;
        request.path = u"\\??\\VXPROBE";
        std::uint32_t handle = 0;
        std::uint64_t information = 0;
        EXPECT_EQ(c.open(request, handle, information), STATUS_SUCCESS);
        return handle;
    }

    // A connection that still works: the probe answers who is asking.
    static bool serves(KernelConnection& c, std::uint32_t handle) {
        const ControlReply r = c.control(handle, ControlMajor::device, IOCTL_VXPROBE_CALLER, {},
                                         sizeof(VXPROBE_CALLER));
        return r.status == STATUS_SUCCESS && r.output.size() == sizeof(VXPROBE_CALLER);
    }

    // How many files the probe has open, as it counts them.
    static ULONG open_files(KernelConnection& c, std::uint32_t probe) {
        ULONG count = 0;
        const ControlReply r =
            c.control(probe, ControlMajor::device, IOCTL_VXPROBE_OPEN_COUNT, {}, sizeof(count));
        EXPECT_EQ(r.output.size(), sizeof(count));
        if (r.output.size() == sizeof(count)) std::memcpy(&count, r.output.data(), sizeof(count));
        return count;
    }

    // The probe fills `count` sectors of disk 0 from `first` below the filter.
    static ControlReply probe_write(KernelConnection& c, std::uint32_t probe, std::uint64_t first,
                                    std::uint32_t count, std::uint32_t fill) {
        const VXPROBE_WRITE write{0, count, first, fill};
        return c.control(probe, ControlMajor::device, IOCTL_VXPROBE_WRITE_SECTORS,
                         std::as_bytes(std::span(&write, 1)), 0);
    }

    std::vector<std::byte> sectors_of_image(std::uint64_t first, std::uint64_t count) {
        std::ifstream image(machine().path("disks/disk0.img"), std::ios::binary);
        image.seekg(static_cast<std::streamoff>(first * 512));
        std::vector<std::byte> out(count * 512);
        image.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        return out;
    }
};

std::vector<std::byte> frame(RequestHeader h, std::size_t payload_bytes = 0) {
    const auto head = encode(h);
    std::vector<std::byte> out(head.begin(), head.end());
    out.resize(out.size() + payload_bytes, std::byte{0x41});
    return out;
}

TEST_F(Vxmachine, MalformedFramesGetAnErrorOrACloseAndServingGoesOn) {
    auto other = connect();
    const std::uint32_t foreign = open_probe(*other);
    RequestHeader control;
    control.op = static_cast<std::uint16_t>(KernelOp::device_io_control);
    control.code = IOCTL_VXPROBE_CALLER;
    control.out_length = 16;
    auto with = [](RequestHeader h, auto change) { return change(h), h; };
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        std::optional<NTSTATUS> status;  // none: the server closes the connection
    };
    const Case cases[] = {
        {"short header", std::vector<std::byte>(10, std::byte{1}), std::nullopt},
        {"garbage", std::vector<std::byte>(64, std::byte{0xEE}), std::nullopt},
        {"flags set", frame(with(control, [](auto& h) { h.flags = 1; })), std::nullopt},
        {"over the cap", frame(with(control, [](auto& h) { h.in_length = kernel_frame_cap + 1; })),
         std::nullopt},
        {"lengths wrapping 32 bits",
         frame(with(control, [](auto& h) { h.in_length = h.out_length = 0xFFFFFFF0u; })),
         std::nullopt},
        {"vanishing mid-payload", frame(with(control, [](auto& h) { h.in_length = 100; }), 40),
         std::nullopt},
        {"unknown op", frame(with(control, [](auto& h) { h.op = 0x7777; })),
         STATUS_INVALID_PARAMETER},
        {"another connection's handle", frame(with(control, [&](auto& h) { h.handle = foreign; })),
         STATUS_INVALID_HANDLE},
        {"odd-length path",
         frame(with({}, [](auto& h) { h.op = 1, h.in_length = open_payload_size + 3; }),
               open_payload_size + 3),
         STATUS_OBJECT_NAME_INVALID},
        {"one-op open whose op's payload runs past the end",
         frame(with({}, [](auto& h) { h.op = 5, h.handle = 0x12, h.in_length = 8; }), 8),
         STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnixSocket raw = UnixSocket::connect(machine().path("run/kernel.sock"));
        ASSERT_TRUE(raw.valid());
        ASSERT_TRUE(raw.send_all(c.bytes));
        ::shutdown(raw.fd(), SHUT_WR);  // a client that sends nothing more
        std::array<std::byte, reply_header_size> reply;
        const bool answered = raw.recv_exact(reply);
        EXPECT_EQ(answered, c.status.has_value());
        if (answered && c.status) {
            EXPECT_EQ(decode_reply(reply).status, std::uint32_t(*c.status));
        }
        EXPECT_TRUE(serves(*other, foreign));  // the daemon serves on
    }
}

// A frame's head is read with what came after it: frames sent together get
// an answer each, in turn, and a payload longer than that first read is
// read whole before the next frame.
TEST_F(Vxmachine, FramesSentTogetherAndLongPayloadsAreEachAnsweredInTurn) {
    RequestHeader unknown;
    unknown.op = 0x7777;
    const std::size_t payloads[] = {0, 10000, 3, 0};
    std::vector<std::byte> bytes;
    for (const std::size_t n : payloads) {
        RequestHeader h = unknown;
        h.in_length = static_cast<std::uint32_t>(n);
        const auto f = frame(h, n);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    UnixSocket raw = UnixSocket::connect(machine().path("run/kernel.sock"));
    ASSERT_TRUE(raw.valid());
    ASSERT_TRUE(raw.send_all(bytes));
    ::shutdown(raw.fd(), SHUT_WR);
    for (std::size_t i = 0; i < std::size(payloads); ++i) {
        SCOPED_TRACE(i);
        std::array<std::byte, reply_header_size> reply;
        ASSERT_TRUE(raw.recv_exact(reply));
        const ReplyHeader r = decode_reply(reply);
        EXPECT_EQ(r.op, 0x7777);
        EXPECT_EQ(r.status, std::uint32_t(STATUS_INVALID_PARAMETER));
        EXPECT_EQ(r.length, 0u);
    }
    std::byte more{};
    EXPECT_EQ(::recv(raw.fd(), &more, 1, 0), 0) << "nothing answered that was not asked";
}

TEST_F(Vxmachine, ALostConnectionClosesItsHandles) {
    {
        auto lost = connect();
        for (int i = 0; i < 3; ++i) open_probe(*lost);
    }
    auto c = connect();
    const std::uint32_t probe = open_probe(*c);
    // The server notices the lost connection on its own thread: ask until
    // only this connection's file is left, for a bounded time.
    ULONG count = 0;
    for (int tries = 0; tries < 200; ++tries) {
        if ((count = open_files(*c, probe)) == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count, 1u);
}

// One request opens, runs its op on the new handle and closes it: the op's
// answer when the open succeeded, the open's when it failed; nothing stays
// open either way.
TEST_F(Vxmachine, AOneOpOpenAnswersForItsOpOrItsOpenAndLeavesNothingOpen) {
    auto c = connect();
    const std::uint32_t probe = open_probe(*c);
    nt::OpenRequest there, missing;
    there.path = u"\\??\\VXPROBE";
    there.access = FILE_READ_ATTRIBUTES;  // what the op asks of its handle
    missing.path = u"\\??\\VXNOSUCHDEVICE";
    struct Case {
        const char* what;
        const nt::OpenRequest& request;
        std::uint16_t op;
        NTSTATUS status;
    } const cases[] = {
        {"an op the probe does not serve", there, 0x12, STATUS_INVALID_DEVICE_REQUEST},
        {"a missing device", missing, 0x12, STATUS_OBJECT_NAME_NOT_FOUND},
        {"an op outside the file ops", there, 0x30, STATUS_INVALID_PARAMETER},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(c->once(k.request, k.op, FileBasicInformation, {}, 64).status, k.status) << k.what;
        EXPECT_EQ(open_files(*c, probe), 1u) << k.what;
    }
    EXPECT_TRUE(serves(*c, probe));
}

// 300 connections of one ordinary user that send nothing shut nobody else
// out and cost the daemon no thread; they are closed after the bound and
// the daemon's descriptors come back. A user holding all it may gets the
// reason on its own next connection (1816 to a Win32 caller).
TEST_F(Vxmachine, fairness_OneUsersConnectionsLockNobodyOut) {
    constexpr std::uint32_t nobody = 65534;
    const auto before = test_support::counts_of(daemon().pid());
    std::vector<UnixSocket> silent;
    for (const int fd : test_support::connections_as(nobody, nobody, machine().path("run/kernel.sock"), 300))
        silent.emplace_back(fd);
    ASSERT_EQ(silent.size(), 300u);
    auto root = connect();
    EXPECT_TRUE(serves(*root, open_probe(*root)));
    const auto held = test_support::counts_of(daemon().pid());
    std::cout << "vxmachine with 300 silent connections of one user: " << describe(held)
              << " (before: " << describe(before) << ")\n";
    EXPECT_LE(held.descriptors, before.descriptors + 64 + 4);
    EXPECT_LE(held.threads, before.threads + 4);
    silent.clear();

    // Connections that did send their first request count the same.
    const std::string told = test_support::in_child_as(nobody, nobody, [this] {
        std::vector<std::unique_ptr<KernelConnection>> mine;
        std::string out;
        for (int i = 0; i < 65; ++i) {
            std::unique_ptr<KernelConnection> c;
            if (KernelConnection::connect(machine().path("run/kernel.sock"), machine().root(), c))
                return out + "no connection";
            nt::OpenRequest request;
            request.path = u"\\??\\VXPROBE";
            std::uint32_t handle = 0;
            std::uint64_t information = 0;
            const NTSTATUS status = c->open(request, handle, information);
            if (status != STATUS_SUCCESS) out += std::to_string(i) + ": " + std::to_string(status) + "\n";
            mine.push_back(std::move(c));
        }
        return out;
    });
    EXPECT_EQ(told, "64: " + std::to_string(STATUS_QUOTA_EXCEEDED) + "\n");
    EXPECT_EQ(win32_error_of(STATUS_QUOTA_EXCEEDED), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_TRUE(serves(*root, open_probe(*root)));

    test_support::ProcessCounts after;
    for (int tries = 0; tries < 300; ++tries) {
        after = test_support::counts_of(daemon().pid());
        if (after.descriptors <= before.descriptors + 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(after.descriptors, before.descriptors + 1) << "root's own connection is the one more";
}

TEST(KernelConnectionTrust, AServerThatIsNeitherRootNorTheMachineOwnerIsRefused) {
    TempMachine m;
    std::filesystem::create_directories(m.path("run"));
    std::filesystem::permissions(m.path("run"), std::filesystem::perms::all);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        UnixSocket planted = UnixSocket::listen(m.path("run/kernel.sock"), 0666);
        [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
        ::sleep(5);  // killed by the parent long before
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::unique_ptr<KernelConnection> c;
    EXPECT_EQ(KernelConnection::connect(m.path("run/kernel.sock"), m.root(), c),
              STATUS_ACCESS_DENIED);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(Vxmachine, PowerCutPersistsExactlyTheBudgetAcrossAReboot) {
    EXPECT_EQ(admin("POWER_CUT 0 5"), "OK\n");
    auto c = connect();
    const std::uint32_t probe = open_probe(*c);
    const ControlReply r = probe_write(*c, probe, 10000, 8, 0xAB);
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(r.information, 5u);
    EXPECT_NE(admin("STATUS").find("power=lost\n"), std::string::npos);
    EXPECT_EQ(admin("REBOOT"), "OK\nboot_count=2\n");
    EXPECT_EQ(admin("STATUS").find("power="), std::string::npos);
    // The old connection belonged to the old boot; a new one works.
    EXPECT_FALSE(serves(*c, probe));
    auto after = connect();
    EXPECT_TRUE(serves(*after, open_probe(*after)));
    const auto bytes = sectors_of_image(10000, 8);
    for (std::size_t s = 0; s < 8; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(bytes[s * 512], std::byte{static_cast<unsigned char>(s < 5 ? 0xAB : 0)});
        EXPECT_EQ(bytes[s * 512 + 511], std::byte{static_cast<unsigned char>(s < 5 ? 0xAB : 0)});
    }
}

// A full machine disk refuses the host's own files too: what the host says
// meanwhile reaches its log and its output file (vxmachine.out, as the demo
// starts it) once there is room, in order, and nothing is lost.
class VxmachineOut : public Vxmachine {
protected:
    std::string output_in_machine() const override { return "eventlog/vxmachine.out"; }
};

TEST_F(VxmachineOut, faults_WhatTheHostSaysOnAFullDiskReachesItsOutputAndLogWhenThereIsRoom) {
    const auto text_of = [this](const char* file) {
        std::ifstream in(machine().path(file), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string full = "vxmachine: the machine's disk is full: the disks' writes fail until it has room\n",
                      room = "vxmachine: the machine's disk has room again\n";
    const std::string out_before = text_of("eventlog/vxmachine.out"), log_before = text_of("eventlog/kernel.log");
    auto c = connect();
    const std::uint32_t probe = open_probe(*c);
    ASSERT_EQ(admin("DISK_FULL on"), "OK\n");
    EXPECT_EQ(probe_write(*c, probe, 10000, 1, 0xAB).status, STATUS_DISK_FULL);
    EXPECT_NE(admin("STATUS").find("disk=full\n"), std::string::npos);  // said, and refused
    EXPECT_EQ(text_of("eventlog/vxmachine.out"), out_before);
    EXPECT_EQ(text_of("eventlog/kernel.log"), log_before);

    ASSERT_EQ(admin("DISK_FULL off"), "OK\n");
    EXPECT_EQ(probe_write(*c, probe, 10000, 1, 0xAB).status, STATUS_SUCCESS);
    EXPECT_EQ(admin("STATUS").find("disk=full"), std::string::npos);
    EXPECT_EQ(text_of("eventlog/vxmachine.out"), out_before + full + room);
    const std::string log = text_of("eventlog/kernel.log");
    const std::size_t said_full = log.find(full, log_before.size());
    EXPECT_NE(said_full, std::string::npos) << log;
    EXPECT_NE(log.find(room, said_full), std::string::npos) << log;
}

// A write cache switched on over the admin socket holds the probe's writes;
// the cut keeps some of them as its seed chooses, and the medium shows it.
TEST_F(Vxmachine, write_cache_from_the_admin_socket_loses_unflushed_writes_at_a_cut) {
    EXPECT_EQ(admin("WRITE_CACHE 0 volatile"), "OK\n");
    auto c = connect();
    EXPECT_EQ(probe_write(*c, open_probe(*c), 10000, 16, 0xAB).status, STATUS_SUCCESS);
    EXPECT_EQ(admin("POWER_CUT 0 0 5"), "OK\n");
    EXPECT_EQ(admin("REBOOT"), "OK\nboot_count=2\n");
    const auto bytes = sectors_of_image(10000, 16);
    std::size_t kept = 0;
    for (std::size_t s = 0; s < 16; ++s) {
        SCOPED_TRACE(s);
        const auto first = bytes[s * 512];
        EXPECT_TRUE(first == std::byte{0xAB} || first == std::byte{0});
        EXPECT_EQ(bytes[s * 512 + 511], first) << "a sector is kept or lost whole";
        kept += first == std::byte{0xAB};
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 16u);
}

// The kernel host says a full disk once when it fills and once when it has
// room again, however often it looks, and says once that its mark in run/
// could not be made (a folder stands where the mark's file goes).
TEST_F(Vxmachine, faults_AFullDiskIsSaidOnceEvenWhenItsMarkCannotBeMade) {
    std::filesystem::create_directory(machine().path("run/disk-full"));
    auto c = connect();
    const std::uint32_t probe = open_probe(*c);
    const auto looks = [this](bool full) {
        for (int look = 0; look < 5; ++look)
            EXPECT_EQ(admin("STATUS").find("disk=full\n") != std::string::npos, full);
    };
    EXPECT_EQ(admin("DISK_FULL on"), "OK\n");
    EXPECT_NE(probe_write(*c, probe, 10000, 8, 0xAB).status, STATUS_SUCCESS);
    looks(true);
    EXPECT_EQ(admin("DISK_FULL off"), "OK\n");
    EXPECT_EQ(probe_write(*c, probe, 10000, 8, 0xAB).status, STATUS_SUCCESS);
    looks(false);

    std::ifstream in(machine().path("eventlog/kernel.log"));
    std::map<std::string, int> said;
    for (std::string line; std::getline(in, line);) {
        if (line.find("the machine's disk") != std::string::npos) ++said[line];
        if (line.find("run/disk-full: ") != std::string::npos) ++said["the mark's failure"];
    }
    EXPECT_EQ(said, (std::map<std::string, int>{
                        {"the mark's failure", 1},
                        {"vxmachine: the machine's disk has room again", 1},
                        {"vxmachine: the machine's disk is full: the disks' writes fail until it has room", 1},
                    }));
}

// The disk's image on a file system of the test's own, which it fills: the
// daemon is started after the file system is made, so it sees it.
class VxmachineOnSmallDisk : public Vxmachine {
protected:
    void prepare(TempMachine& m) override {
        if (!small_.made()) return Vxmachine::prepare(m);  // the test skips
        const auto image = small_.path() / "disk0.img";
        test_support::DiskImageBuilder(disk_sectors).primary(0x07, 2048, 16384).write_file(image);
        std::filesystem::create_directories(m.path("disks"));
        std::filesystem::create_symlink(image, m.path("disks/disk0.img"));
    }
    SmallFileSystem small_{std::uint64_t{64} << 20};
};

// A full state the image saw itself (its file system refused a write and
// shows no room since) ends with DISK_FULL off, the owner's word; a write
// that finds no room after it marks the disk full again, and room ends
// that.
TEST_F(VxmachineOnSmallDisk, faults_DiskFullOffEndsAFullStateTheImageSaw) {
    if (!small_.made()) GTEST_SKIP() << small_.made().message();
    auto c = connect();
    const std::uint32_t probe = open_probe(*c);
    const auto full = [this] { return admin("STATUS").find("disk=full\n") != std::string::npos; };
    ASSERT_TRUE(small_.fill());
    constexpr std::uint64_t hole = 30000;  // never written: the image holds no block there
    EXPECT_EQ(probe_write(*c, probe, hole, 1, 0xAB).status, STATUS_DISK_FULL);
    EXPECT_TRUE(full());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the daemon's looks
    EXPECT_TRUE(full()) << "the file system shows no room";

    ASSERT_EQ(admin("DISK_FULL off"), "OK\n");
    EXPECT_FALSE(full());
    EXPECT_EQ(probe_write(*c, probe, hole, 1, 0xAB).status, STATUS_DISK_FULL);
    EXPECT_TRUE(full()) << "refused again";

    ASSERT_TRUE(small_.give_room());
    EXPECT_EQ(probe_write(*c, probe, hole, 1, 0xAB).status, STATUS_SUCCESS);
    EXPECT_FALSE(full());
}

TEST_F(Vxmachine, StatusFollowsDiskRemovalAndAttachment) {
    const std::string pid = std::to_string(daemon().pid());
    EXPECT_EQ(admin("status"), "OK\nboot_count=1\npid=" + pid + "\ndisks=0\n");
    EXPECT_EQ(admin("REMOVE_DISK 0 surprise"), "OK\n");
    EXPECT_EQ(admin("STATUS"), "OK\nboot_count=1\npid=" + pid + "\ndisks=\n");
    EXPECT_EQ(admin("REMOVE_DISK 0").rfind("ERROR", 0), 0u);
    test_support::DiskImageBuilder(disk_sectors).write_file(machine().path("disks/disk1.img"));
    EXPECT_EQ(admin("ATTACH_DISK 1 " + machine().path("disks/disk1.img").string()), "OK\n");
    EXPECT_EQ(admin("STATUS"), "OK\nboot_count=1\npid=" + pid + "\ndisks=1\n");
}

TEST_F(Vxmachine, MalformedAdminCommandsChangeNothing) {
    const char* const bad[] = {
        "", "FROB", "POWER_CUT x 5", "POWER_CUT 0", "POWER_CUT 0 -1", "BAD_SECTORS 0 1",
        "BAD_SECTORS 0 0 99999999", "REMOVE_DISK 0 sideways", "ATTACH_DISK", "STATUS now",
        "REBOOT a b", "POWER_CUT 0 5 x", "POWER_CUT 0 5 1 2", "WRITE_CACHE 0",
        "WRITE_CACHE 0 maybe", "WRITE_CACHE x volatile", "DISK_FULL", "DISK_FULL maybe", "DISK_FULL on now",
    };
    for (const char* command : bad) {
        SCOPED_TRACE(command);
        EXPECT_EQ(admin(command).rfind("ERROR", 0), 0u);
    }
    EXPECT_EQ(admin(std::string(8000, 'A')).rfind("NO ANSWER", 0), 0u);  // refused by the client
    EXPECT_EQ(admin("STATUS").rfind("OK\nboot_count=1\n", 0), 0u);
}

TEST_F(Vxmachine, ABugCheckStopsTheDaemonWithItsReportInTheLog) {
    auto c = connect();
    const std::uint32_t probe = open_probe(*c);
    c->control(probe, ControlMajor::device, IOCTL_VXPROBE_BUG_CHECK, {}, 0);
    const auto status = daemon().wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
    std::ifstream log(machine().path("eventlog/kernel.log"));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("bug check: *** STOP: 0x000000E2"), std::string::npos) << text.str();
}

TEST_F(Vxmachine, HaltPowersOffAndExits) {
    EXPECT_EQ(admin("HALT"), "OK\n");
    const auto status = daemon().wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(std::filesystem::exists(machine().path("run/kernel.sock")));
}

// A plain reboot reads the boot disk's sector 0 afresh: one that can no
// longer be read fails the reboot, saying why, instead of booting the disk
// as a plain one.
TEST_F(Vxmachine, hold_ARebootWhoseBootSectorCannotBeReadFailsSayingSo) {
    std::filesystem::resize_file(machine().path("disks/disk0.img"), 100);
    EXPECT_EQ(admin("REBOOT").rfind("ERROR reboot failed: the boot disk's sector 0 cannot be read: " +
                                        machine().path("disks/disk0.img").string() + ": ",
                                    0),
              0u);
    const auto status = daemon().wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string refusal(const TempMachine& m, pid_t running) {
    return "vxmachine: cannot start: the machine at " + m.root().string() + " is running (pid " +
           std::to_string(running) + "); `vxmachine ctl HALT` stops it\n";
}

// A second start of a running machine is refused before it touches run/ or
// a disk: the first host serves on with its sockets and disks as they were.
// Two started at once: one runs, the other is refused. A host killed
// outright stops no later start.
TEST_F(Vxmachine, paths_ASecondStartOfARunningMachineIsRefusedAndTheFirstServesOn) {
    ASSERT_TRUE(daemon().ready());
    const std::string program = VXMACHINE_PROBE_PATH, root = machine().root().string();
    const std::string image = file_bytes(machine().path("disks/disk0.img"));
    struct stat kernel_sock{}, admin_sock{}, now{};
    ASSERT_EQ(::lstat(machine().path("run/kernel.sock").c_str(), &kernel_sock), 0);
    ASSERT_EQ(::lstat(machine().path("run/admin.sock").c_str(), &admin_sock), 0);
    const ProgramRun second = run_program({program, "--machine", root}, {}, {}, std::chrono::seconds(60));
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, refusal(machine(), daemon().pid()));
    ASSERT_EQ(::lstat(machine().path("run/kernel.sock").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, kernel_sock.st_ino);
    ASSERT_EQ(::lstat(machine().path("run/admin.sock").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, admin_sock.st_ino);
    auto c = connect();
    ASSERT_TRUE(c);
    EXPECT_TRUE(serves(*c, open_probe(*c)));
    c.reset();
    EXPECT_EQ(admin("STATUS").rfind("OK", 0), 0u);
    stop_daemon();
    EXPECT_EQ(file_bytes(machine().path("disks/disk0.img")), image);

    const std::filesystem::path log = machine().path("starts.log");
    pid_t started[2];
    for (pid_t& pid : started) pid = spawn_child({program, "--machine", root}, {}, log);
    int refused = -1;
    for (int look = 0; look < 600 && refused < 0; ++look) {
        for (int i = 0; i < 2; ++i)
            if (const auto status = reap_within(started[i], std::chrono::milliseconds(0))) {
                EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
                refused = i;
            }
        if (refused < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(refused, 0) << file_bytes(log);
    const pid_t runs = started[1 - refused];
    EXPECT_NE(file_bytes(log).find(refusal(machine(), runs)), std::string::npos) << file_bytes(log);
    std::optional<std::string> answer;
    for (int look = 0; look < 600 && !(answer = admin_request(machine().root(), "STATUS")); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answer.value_or("").rfind("OK", 0), 0u);
    ::kill(runs, SIGKILL);  // killed outright: its pid file stays
    reap_within(runs, std::chrono::seconds(20));
    EXPECT_TRUE(std::filesystem::exists(machine().path("run/vxmachine.pid")));
    DaemonProcess after(program, machine().root());
    EXPECT_TRUE(after.ready());
    EXPECT_EQ(after.admin("HALT").rfind("OK", 0), 0u);
    const auto halted = after.wait_exit();
    EXPECT_TRUE(halted && WIFEXITED(*halted) && WEXITSTATUS(*halted) == 0);
    EXPECT_EQ(file_bytes(machine().path("disks/disk0.img")), image);
}

TEST(VxmachineStart, ABadMachineIniStopsItNamingFileAndLine) {
    const auto root = std::filesystem::temp_directory_path() / ("vxm-bad-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    std::ofstream(root / "machine.ini") << "[boot]\nSafeMode = 7\n";
    const std::string err = (root / "err.txt").string();
    const std::string command = std::string(VXMACHINE_PATH) + " --machine " + root.string() +
                                " 2>" + err;
    const int status = std::system(command.c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove_all(root);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_NE(text.str().find("machine.ini:2: bad value for safemode"), std::string::npos)
        << text.str();
}

TEST(VxmachineStart, hold_AStartWhoseBootSectorCannotBeReadStopsSayingSo) {
    const auto root = std::filesystem::temp_directory_path() / ("vxm-sector0-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "disks");
    std::ofstream(root / "machine.ini") << "[boot]\nAlg00 = builtin:test\n[disk.0]\nImage = disks/disk0.img\n";
    std::ofstream(root / "disks/disk0.img") << std::string(100, '\0');
    const std::string err = (root / "err.txt").string();
    const int status = std::system((std::string(VXMACHINE_PATH) + " --machine " + root.string() + " 2>" + err).c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove_all(root);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(text.str().find("vxmachine: cannot start: the boot disk's sector 0 cannot be read: " +
                              (root / "disks/disk0.img").string() + ": the image is shorter than one sector"),
              std::string::npos)
        << text.str();
}

TEST(VxmachineEventlog, PrintsTheRecordsOfOneSourceDecoded) {
    TempMachine m;
    for (const char16_t* source : {u"Wanted", u"Other"}) {
        HANDLE h = RegisterEventSourceW(nullptr, source);
        LPCWSTR texts[] = {u"first line\nsecond\t%s", source};
        ASSERT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 1, 1000, nullptr, 2, 0, texts, nullptr));
        DeregisterEventSource(h);
    }
    const std::string command =
        std::string(VXMACHINE_PATH) + " --machine " + m.root().string() + " eventlog --source wanted";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_NE(out.find(" error Wanted category=1 id=1000 user=-\n  first line\nsecond\t%s\n  Wanted\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Other"), std::string::npos) << out;
}

}  // namespace
}  // namespace machine
