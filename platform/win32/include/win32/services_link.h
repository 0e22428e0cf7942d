#pragma once
// The two seams of the service API. A ServiceManagerLink is one connection
// of the manager half (OpenSCManagerW) to a manager; a DispatcherLink is how
// a process's dispatcher hears of starts and controls and reports status.
// The real ones talk over run/scm.sock and the control channel; FakeScm
// (tests/support) answers both in memory.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32/services.h"

namespace win32 {

// Service handles are the manager's numbers on this connection. Every call
// returns 0 or a Win32 error.
class ServiceManagerLink {
public:
    virtual ~ServiceManagerLink() = default;
    virtual DWORD create_service(const ServiceConfig& config, std::uint32_t& service) = 0;
    virtual DWORD open_service(std::u16string_view name, std::uint32_t& service) = 0;
    virtual DWORD start_service(std::uint32_t service, const std::vector<std::u16string>& args) = 0;
    virtual DWORD control_service(std::uint32_t service, DWORD control,
                                  SERVICE_STATUS_PROCESS& status) = 0;
    virtual DWORD query_service(std::uint32_t service, SERVICE_STATUS_PROCESS& status) = 0;
    virtual DWORD delete_service(std::uint32_t service) = 0;
    virtual void close_service(std::uint32_t service) = 0;
};

// What a dispatcher is told: start a service, run a control (answered with
// control_done and the same id), or the manager is gone.
struct DispatcherMessage {
    enum class Kind { start, control, gone };
    Kind kind = Kind::gone;
    std::u16string service;
    std::vector<std::u16string> arguments;
    std::uint32_t id = 0;
    DWORD control = 0;
    DWORD event_type = 0;
    std::vector<BYTE> event_data;
};

class DispatcherInbox {
public:
    virtual ~DispatcherInbox() = default;
    // Thread-safe; wakes the dispatcher thread.
    virtual void post(DispatcherMessage message) = 0;
};

class DispatcherLink {
public:
    virtual ~DispatcherLink() = default;
    // From now until close(), messages go to `inbox` (from any thread).
    virtual void open(DispatcherInbox& inbox) = 0;
    // A status report of one of the process's services; 0 or a Win32 error.
    virtual DWORD report(std::u16string_view service, const SERVICE_STATUS& status) = 0;
    virtual void control_done(std::uint32_t id, DWORD result) = 0;
    // Stops posting; returns once no thread of the link touches the inbox.
    virtual void close() = 0;
};

}  // namespace win32
