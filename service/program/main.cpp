// LxIhCrypt: the drive encryption service's program (installer, service and
// console run in one).

#include <pthread.h>
#include <signal.h>

#include <memory>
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

}  // namespace

int main(int argc, char** argv) {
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
