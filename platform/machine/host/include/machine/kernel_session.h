#pragma once
// The request executor: what one client (a socket connection, or a process
// using the in-process kernel) may ask of the live Kernel. It owns the
// kernel handles the client opened, under small numbers of its own, and
// closes whatever is left when it goes. Every request runs with the
// client's caller context and, as the I/O manager does for another process,
// RequestorMode UserMode at PASSIVE_LEVEL: opens are checked against the
// devices' DACLs (nt/device_security.h) and controls against the handle's
// access (nt/control_access.h), both STATUS_ACCESS_DENIED. Between requests
// a session keeps its handles and nothing of its requests: a control's
// copies of the caller's buffers go, wiped, with its answer.
//
// A session belongs to the boot that was live when it was made; once that
// kernel is halted or replaced every request fails with
// STATUS_DEVICE_NOT_READY and nothing is sent. One thread at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "nt/caller.h"
#include "nt/file_object.h"
#include "nt/kernel.h"

namespace machine {

struct ControlReply {
    NTSTATUS status = STATUS_SUCCESS;
    std::uint64_t information = 0;
    std::vector<std::byte> output;  // min(information, out_length) bytes
};

enum class ControlMajor { device, file_system };

class KernelSession {
public:
    // `caller` is used for every request; its previous_mode is forced to UserMode.
    explicit KernelSession(nt::CallerContext caller);
    ~KernelSession();
    KernelSession(const KernelSession&) = delete;
    KernelSession& operator=(const KernelSession&) = delete;

    // The caller context of a local user-mode process with that identity.
    static nt::CallerContext caller_of(const win32::Identity& identity);
    const nt::CallerContext& caller() const { return caller_; }

    // `request.mode` is ignored (always UserMode). On success `handle` is a
    // new number of this session and `information` the create's.
    NTSTATUS open(nt::OpenRequest request, std::uint32_t& handle, std::uint64_t& information);
    // STATUS_INVALID_HANDLE for a number this session does not own.
    NTSTATUS close(std::uint32_t handle);
    ControlReply control(std::uint32_t handle, ControlMajor major, ULONG code,
                         std::span<const std::byte> input, ULONG out_length);
    // Runs `body` with the kernel handle behind `handle`, as this session's
    // caller (the file ops); STATUS_INVALID_HANDLE or STATUS_DEVICE_NOT_READY
    // as control() gives them, else STATUS_SUCCESS.
    NTSTATUS with_handle(std::uint32_t handle, const std::function<void(HANDLE)>& body);
    // The handles the session holds open now.
    std::size_t handle_count() const { return handles_.size(); }

private:
    ControlReply send_control(PFILE_OBJECT file, ControlMajor major, ULONG code,
                              std::span<const std::byte> input, ULONG out_length);

    nt::CallerContext caller_;
    std::uint64_t boot_;  // the boot the session's handles belong to
    std::map<std::uint32_t, HANDLE> handles_;
};

}  // namespace machine
