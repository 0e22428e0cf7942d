#pragma once
// The demo machine run end to end, as scripts/demo runs it: made by
// vxmkmachine in a temporary folder, booted by vxmachine (DaemonProcess),
// the service installed from the machine's installation copy, the domain
// service and both shells registered, and activated through vxhost and the
// proxies. Every step is one of the product's programs; the object keeps
// what a test checks afterwards (the password, the user's key from the
// activation document) and stops the daemon by its pid when it goes.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "daemon_fixture.h"

struct E2ePrograms {
    std::filesystem::path vxmachine, vxhost, vxmkmachine, vxcryptstatus;
};

class E2eMachine {
public:
    using Bytes = std::vector<std::uint8_t>;
    static constexpr const char* user = "demo";
    static constexpr const char* logon_name = "VXMACHINE\\demo";

    // vxmkmachine create in a fresh temporary folder (C: of `c_size_mib`);
    // with a `root_length`, the machine's folder lies deeper in it, its path
    // that many characters long.
    E2eMachine(E2ePrograms programs, unsigned c_size_mib, std::size_t root_length = 0);
    // The same in a fresh folder below `under` (a file system of the test's own).
    E2eMachine(E2ePrograms programs, unsigned c_size_mib, const std::filesystem::path& under);
    ~E2eMachine();
    E2eMachine(const E2eMachine&) = delete;
    E2eMachine& operator=(const E2eMachine&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(const std::string& relative) const { return root_ / relative; }
    unsigned c_size_mib() const { return c_size_mib_; }
    DaemonProcess& daemon() { return *daemon_; }
    const std::string& password() const { return password_; }
    // The user's key the activation document carried.
    const Bytes& user_key() const { return user_key_; }

    ::testing::AssertionResult created() const;
    // vxmachine up, the service installed and running, the domain service
    // and the two shells registered.
    ::testing::AssertionResult start();
    // vxmachine started again on the machine as it is (after it was
    // killed, say), and nothing more: no step of start() is repeated.
    ::testing::AssertionResult power_on();
    // make-activate (a random password), then the activator through the
    // proxies. The answer of vxhost.
    ProgramRun activate();

    ProgramRun ctl(std::vector<std::string> words, const std::string& input = {});
    // vxhost <method> <object> <command> --proxy [--in <document>].
    ProgramRun vxhost(const std::string& method, const std::string& object, const std::string& command,
                      const std::filesystem::path& in = {});
    ProgramRun verify();  // vxmkmachine verify --encrypted
    // The pre-boot logon with the password, from a running machine or one
    // that waits at pre-boot.
    ProgramRun reboot_through_preboot(const std::string& password);
    ProgramRun preboot_again(const std::string& password);

    // vxcryptstatus --follow: each line of C: to `seen` until it answers
    // false, the conversion is done (its done line, or the drive states
    // showing C: fully encrypted, which end the lines), or `limit` passes.
    // The lines seen.
    std::vector<std::string> follow(const std::function<bool(const std::string& line)>& seen,
                                    std::chrono::seconds limit = std::chrono::seconds(600));
    // The percent of one of its lines ("C: encrypting  41 %  ..."), -1 if none.
    static int percent_of(const std::string& line);

    // Arms a power cut on disk 0, runs `then` (what is to write the
    // sectors, when the writer is held until the cut is armed) and waits
    // until the cut has fired.
    ::testing::AssertionResult cut_power(std::uint64_t sectors, std::uint64_t seed,
                                         const std::function<::testing::AssertionResult()>& then = {});

    // HALT, then the daemon reaped; every process it started is gone.
    ::testing::AssertionResult halt();

private:
    E2eMachine(E2ePrograms programs, unsigned c_size_mib, std::size_t root_length,
               const std::filesystem::path& under);

    E2ePrograms programs_;
    unsigned c_size_mib_;
    std::filesystem::path base_;  // the temporary folder holding the machine
    std::filesystem::path root_;
    ProgramRun create_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::string password_;
    Bytes user_key_;
};
