// LxIhCrypt: the drive encryption service's program (installer, service and
// console run in one).

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "crypt_service.h"
#include "disk/disk_manager.h"
#include "machine/kernel_client.h"
#include "service_environment.h"

namespace {

// SIGINT and SIGTERM stop a console run in order; SIGUSR1 only ends the
// waiting thread when the program is done.
sigset_t waited_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

// The C library's per-thread caches of free blocks: each thread keeps up to
// seven blocks of each size it freed last, and those of the threads that
// outlive a burst of clients (the pipe's listener, greeter and overlapped-read
// watcher among them) are blocks from the heap's far end, each holding its
// page for good. One block of each size keeps most of what the caches save
// (with none, every block would come from the one heap under its lock: a
// quarter of the rate at eight clients at once). The library reads this
// setting only when a program starts, so the program starts itself once more
// with it (a setting already given is kept; where that cannot be done, it
// runs on as started).
constexpr char small_thread_caches[] = "glibc.malloc.tcache_count=1";

// Started again through /proc/self/exe, the process would be listed as
// "exe": it takes its own image's name back.
void keep_image_name(const char* image) {
    char now[16] = {};
    if (!image || ::prctl(PR_GET_NAME, now) != 0 || std::string(now) != "exe") return;
    const std::string path = image;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (!name.empty() && name != "exe") ::prctl(PR_SET_NAME, name.c_str());
}

void start_with_small_thread_caches(char** argv) {
    const char* const given = std::getenv("GLIBC_TUNABLES");
    const bool had = given != nullptr;
    const std::string tunables = had ? given : "";
    if (tunables.find("glibc.malloc.tcache_count=") != std::string::npos) {
        keep_image_name(argv[0]);
        return;
    }
    const std::string with = had ? tunables + ":" + small_thread_caches : small_thread_caches;
    if (::setenv("GLIBC_TUNABLES", with.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Still here: the program runs on as it was started.
    if (had) ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace

int main(int argc, char** argv) {
    start_with_small_thread_caches(argv);
    // The pipe workers come and go with the load; the C library would give
    // them heaps of their own, and a heap other than the first never gives
    // back its free end. One heap for all: the trim once a burst's last
    // worker has ended returns what they left free.
    mallopt(M_ARENA_MAX, 1);
    const sigset_t signals = waited_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread exists
    machine::install_kernel_client();  // devices and drive letters through the kernel host
    // Every pipe request makes a disk manager: the mutexes they share stay open.
    const VXLX_disk_manager_mutexes disk_manager_mutexes;

    const std::unique_ptr<VXLX_service_environment> environment = make_service_environment();
    VXLX_service_environment& env = *environment;
    vxlx::ClientManagerSeams& seams = vxlx::real_client_manager_seams();
    VXLX_crypt_service service({env, env, seams, VXLX_service_client_managers(env, env, seams)});
    std::thread waiter([&] {
        int received = 0;
        if (sigwait(&signals, &received) == 0 && received != SIGUSR1)
            service.request_service_stop();
    });
    const int result = service.main(argc, argv);
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    return result;
}
