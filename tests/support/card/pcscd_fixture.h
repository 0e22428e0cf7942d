#pragma once
// A pcscd of the test's own with one vpcd entry, so smart card code meets the
// real PC/SC stack while the machine's daemon and its /run/pcscd stay as they
// are. pcscd listens only on /run/pcscd/pcscd.comm, so it runs in a mount
// namespace of its own over whose /run a temporary folder is bound; the test
// process reaches it through PCSCLITE_CSOCK_NAME, set once per process to a
// path that stays the same for every daemon the process starts (the client
// library reads it once). vpcd serves "Virtual PCD 00 00" and "Virtual PCD
// 00 01" on a free pair of ports (all addresses); VpcdTransport connects to
// them over 127.0.0.1. The daemon is started by fork and exec and stopped by
// its pid only; it dies with the thread that started it.
//
// PcscdFixture gives each test case its own daemon (about a second each:
// keep such cases few), label pcsc, RESOURCE_LOCK pcsc. Needs root; without
// it the cases skip and say so. A fixture deriving from it checks
// IsSkipped() after calling PcscdFixture::SetUp().

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class PrivatePcscd {
public:
    static constexpr std::array<const char*, 2> reader_names{"Virtual PCD 00 00",
                                                             "Virtual PCD 00 01"};

    // Why this process cannot run one (not root), or empty.
    static std::string unavailable_reason();

    // Starts the daemon and waits at most 10 s for its socket and both
    // readers; error() tells whether that worked.
    PrivatePcscd();
    ~PrivatePcscd();
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    // Empty once both readers are listed.
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }  // -1 once reaped
    // vpcd's port of reader slot 0 or 1.
    std::uint16_t vpcd_port(std::size_t slot) const { return static_cast<std::uint16_t>(port_ + slot); }
    // SIGTERM, at most 5 s to exit, then SIGKILL; reaps it and removes its
    // folders. The wait status, or nullopt when it was not running.
    std::optional<int> stop();
    // What the daemon wrote, for failure messages.
    std::string log() const;

private:
    void start();
    void wait_until_ready();

    std::string error_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

class PcscdFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // Stops the daemon; expects it reaped and the machine's /run/pcscd as
    // it was before SetUp.
    void TearDown() override;

    PrivatePcscd& pcscd() { return *pcscd_; }
    static const char* reader_name(std::size_t slot) { return PrivatePcscd::reader_names.at(slot); }
    std::uint16_t vpcd_port(std::size_t slot) const { return pcscd_->vpcd_port(slot); }

private:
    std::unique_ptr<PrivatePcscd> pcscd_;
    std::string machine_run_before_;
};
