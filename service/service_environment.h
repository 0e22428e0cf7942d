#pragma once
// The drive encryption service's host object: the client library's
// environment made headless and quiet for a process that runs as a system
// service. Settings LXIHCRYPT.INI, log LxIhCrypt.log and error texts
// VXERRORS.INI sit in the executable's folder. It shows and reports
// nothing, offers no reader, answers prompts with cancel, and answers only
// the module-verification control requests, with verification switched on.
//
// One per process (make_service_environment); any thread may call it.

#include <memory>

#include "util/trace_scope_sink.h"
#include "vxlx/environment.h"

// Characters a trace line is formatted into; longer lines are cut.
inline constexpr std::size_t VXLX_SERVICE_TRACE_CHARS = 2048;
// The log's size at which it becomes LxIhCrypt.log.1 (replacing the earlier
// one) and a new log begins: what clients' requests make the service trace
// never takes more than twice this.
inline constexpr std::uint64_t VXLX_SERVICE_LOG_LIMIT = 16u << 20;

class VXLX_service_environment : public VXLX_environment {
public:
    // `module` is the service's executable (its folder holds the files).
    // While the object lives it is also the process's trace sink, so every
    // trace scope line of the library lands in the log.
    explicit VXLX_service_environment(HMODULE module);
    ~VXLX_service_environment() override;

    // Formatted into VXLX_SERVICE_TRACE_CHARS and, while [Debug] Trace is
    // on, appended to the log as narrow text with nothing added.
    void trace_w(DWORD level, const WCHAR* format, ...) override;
    void trace(DWORD level, const char* format, ...) override;

    // VXERRORS.INI's [%08x] Description, else the system text; no XML.
    void lookup_error_text(DWORD code, WCHAR* out, DWORD out_size) noexcept override;

    INT wait_for_logon_timeout(DWORD minutes) override;
    VXRDR_reader* get_reader(DWORD reader_class, DWORD index) override;
    void release_reader(VXRDR_reader* reader) override;
    DWORD add_external_entropy(void* buffer, DWORD length) override;
    // Module verification (2) and its switch (3) as the base answers them;
    // every other request 0 with the buffers untouched.
    DWORD control(DWORD request, void* buffer, DWORD size, void* out, DWORD* out_size) override;

private:
    class LogSink : public VXLX_trace_sink {
    public:
        explicit LogSink(VXLX_service_environment& owner) : owner_(owner) {}
        void trace(std::uint32_t level, const char* format, va_list args) override;
        // Off: scopes need not format what the log would not take.
        bool wants(std::uint32_t) override { return owner_.trace_on_; }

    private:
        VXLX_service_environment& owner_;
    };

    void trace_narrow(const char* format, va_list args);

    bool trace_on_ = false;
    LogSink sink_{*this};
    VXLX_trace_sink* previous_sink_ = nullptr;
};

// Makes the process's environment over the executable (or `module` when
// given) and switches module verification on before anything can load a
// module. Call first thing in main, once the platform is up.
std::unique_ptr<VXLX_service_environment> make_service_environment(HMODULE module = nullptr);
