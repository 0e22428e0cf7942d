// A small service for the service manager's tests, written the way the
// system writes its own: an extended handler (or, with --plain, a plain
// one), pending and running reports, a stop event. What it is told is left
// as marker files in $VX_MACHINE/markers/<name>.<what>, so tests can see
// controls arrive. --ignore-shutdown leaves SHUTDOWN unanswered by stopping;
// --linger keeps the process alive after it reported STOPPED.
// --stop-and-exit answers STOP with many pending reports and STOPPED, then
// ends the process at once, inside the handler.
// --heap-settings writes, once running, the C library's heap settings as the
// service sees them (<name>.own-heap) and as a child it starts sees them
// (<name>.child-heap), "none" for none.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/errors.h"
#include "win32/services.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace {

bool plain = false;
bool ignore_shutdown = false;
bool heap_settings = false;
bool linger = false;
bool stop_and_exit = false;
std::u16string name;
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;
DWORD check_point = 1;

void mark(const std::string& what) {
    const char* root = std::getenv("VX_MACHINE");
    if (!root) return;
    const std::string dir = std::string(root) + "/markers";
    ::mkdir(dir.c_str(), 0755);
    const std::string file = dir + "/" + win32::utf16_to_utf8(name) + "." + what;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
}

std::string marker(const std::string& what) {
    const char* root = std::getenv("VX_MACHINE");
    return root ? std::string(root) + "/markers/" + win32::utf16_to_utf8(name) + "." + what : "";
}

void report_heap_settings() {
    mark("own-heap");  // the folder
    const char* own = std::getenv("GLIBC_TUNABLES");
    if (FILE* f = std::fopen(marker("own-heap").c_str(), "w")) {
        std::fputs(own ? own : "none", f);
        std::fclose(f);
    }
    const std::string script = "printf %s \"${GLIBC_TUNABLES-none}\" > '" + marker("child-heap") + "'";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                    nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) == 0)
        ::waitpid(child, nullptr, 0);
}

void report(DWORD state) {
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, 0, 0, 0, 0, 0};
    if (state != SERVICE_START_PENDING) {
        s.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
    }
    if (state != SERVICE_RUNNING && state != SERVICE_STOPPED) s.dwCheckPoint = check_point++;
    SetServiceStatus(status_handle, &s);
}

DWORD handle(DWORD control, DWORD event_type) {
    switch (control) {
    case SERVICE_CONTROL_SHUTDOWN:
        mark("shutdown");
        if (ignore_shutdown) return NO_ERROR;
        [[fallthrough]];
    case SERVICE_CONTROL_STOP:
        mark("stop");
        if (stop_and_exit) {
            for (int i = 0; i < 200; ++i) report(SERVICE_STOP_PENDING);
            report(SERVICE_STOPPED);
            ::_exit(0);
        }
        report(SERVICE_STOP_PENDING);
        SetEvent(stop_event);
        return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT: mark("power" + std::to_string(event_type)); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

DWORD ex_handler(DWORD control, DWORD event_type, LPVOID, LPVOID) { return handle(control, event_type); }
void plain_handler(DWORD control) { handle(control, 0); }

void service_main(DWORD argc, LPWSTR* argv) {
    name = argv[0];
    std::string args;
    for (DWORD i = 1; i < argc; ++i) args += " " + win32::utf16_to_utf8(argv[i]);
    std::printf("service %s started with%s\n", win32::utf16_to_utf8(name).c_str(), args.c_str());
    std::fflush(stdout);
    status_handle = plain ? RegisterServiceCtrlHandlerW(name.c_str(), plain_handler)
                          : RegisterServiceCtrlHandlerExW(name.c_str(), ex_handler, nullptr);
    if (!status_handle) return;
    report(SERVICE_START_PENDING);
    report(SERVICE_RUNNING);
    if (heap_settings) report_heap_settings();
    mark("running");
    WaitForSingleObject(stop_event, INFINITE);
    report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        plain = plain || std::strcmp(argv[i], "--plain") == 0;
        ignore_shutdown = ignore_shutdown || std::strcmp(argv[i], "--ignore-shutdown") == 0;
        heap_settings = heap_settings || std::strcmp(argv[i], "--heap-settings") == 0;
        linger = linger || std::strcmp(argv[i], "--linger") == 0;
        stop_and_exit = stop_and_exit || std::strcmp(argv[i], "--stop-and-exit") == 0;
    }
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Own process: the table's name is whatever the service was installed as.
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"TestService"), service_main},
                                    {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::printf("no dispatcher: %u\n", static_cast<unsigned>(GetLastError()));
        return 3;
    }
    if (linger) {
        mark("lingering");
        for (;;) ::pause();
    }
    return 0;
}
