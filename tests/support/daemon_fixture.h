#pragma once
// A vxmachine process for multi-process tests. DaemonProcess forks and
// execs the program on a machine directory, waits (at most 30 s) until its
// admin socket answers, and stops it by its pid only: SIGTERM, a bounded
// wait, SIGKILL, then reaps it. DaemonFixture gives each test a fresh
// TempMachine and a daemon on it, and fails the test when the daemon did
// not exit cleanly or was left unreaped.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "temp_machine.h"

class DaemonProcess {
public:
    // Starts `program --machine <root>`, its output and messages appended
    // to `output` when given; check ready() afterwards.
    DaemonProcess(const std::filesystem::path& program, const std::filesystem::path& root,
                  const std::filesystem::path& output = {});
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }
    bool reaped() const { return pid_ <= 0; }

    // The admin answer, or "NO ANSWER: <why>".
    std::string admin(const std::string& command) const;

    // SIGTERM, up to `grace` for it to exit, else SIGKILL; reaps. The
    // wait status (see waitpid), or nullopt when it was already reaped.
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
    // Waits (bounded) for an exit of its own (HALT, a bug check); reaps.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The daemon program to run (the product's or a test build).
    virtual std::filesystem::path program() const = 0;
    // machine.ini of the test's machine; prepare() may add images first.
    virtual std::string machine_ini() const { return {}; }
    virtual void prepare(TempMachine& machine) {}
    // Where in the machine the daemon's output goes, as the demo sends it
    // to eventlog/vxmachine.out; empty: the test's own.
    virtual std::string output_in_machine() const { return {}; }

    TempMachine& machine() { return *machine_; }
    DaemonProcess& daemon() { return *daemon_; }
    std::string admin(const std::string& command) { return daemon_->admin(command); }
    // Stops the daemon now and expects an exit status of 0.
    void stop_daemon();

private:
    std::unique_ptr<TempMachine> machine_;
    std::unique_ptr<DaemonProcess> daemon_;
};
