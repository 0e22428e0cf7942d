#pragma once
// A software TPM 1.2 reached through tcsd, as the product reaches a real
// one. TpmStack makes a fresh TPM state as the tss user (swtpm_setup), runs
// swtpm on it and tcsd in front of it on free local ports, takes ownership
// through tcsd with the well-known secrets (so the storage root key is in
// tcsd's system store) and points this process's libtspi at it
// (TSS_TCSD_PORT). Both daemons are stopped by pid and the state folder is
// removed at the end. Starting takes about 3 s: keep the cases few.
// Needs root (the state belongs to tss; tcsd demands a root:tss config).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

enum class TpmOwnership { owned, not_owned_yet };

class TpmStack {
public:
    explicit TpmStack(TpmOwnership ownership = TpmOwnership::owned);
    ~TpmStack();
    TpmStack(const TpmStack&) = delete;
    TpmStack& operator=(const TpmStack&) = delete;

    // Empty when the stack is up; otherwise what failed, with the logs.
    const std::string& error() const { return error_; }
    int tcsd_port() const { return tcsd_port_; }

    // Stops tcsd (by pid) and leaves swtpm running: the machine has no stack.
    // True when tcsd was stopped and reaped.
    bool stop_tcsd();

private:
    bool start(TpmOwnership ownership);
    bool fail(const std::string& what);
    bool wait_for_port(int port, pid_t daemon);

    std::filesystem::path folder_;
    pid_t swtpm_ = -1, tcsd_ = -1;
    int tpm_port_ = 0, tcsd_port_ = 0;
    std::string error_;
};

// A test case with a TpmStack (owned unless ownership() says otherwise).
class TpmFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual TpmOwnership ownership() const { return TpmOwnership::owned; }

    TpmStack& stack() { return *stack_; }

private:
    std::unique_ptr<TpmStack> stack_;
};
