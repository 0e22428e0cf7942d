// The crypt worker's pause as a scope: resumed on every path out.

#include "manager/client_manager_activation_pause.h"

#include <utility>

namespace vxlx {

CryptWorkerPause::CryptWorkerPause(std::unique_ptr<CryptEventsSeam> events)
    : events_(std::move(events)) {
    try {
        events_->pause_crypt_worker();
    } catch (...) {
        events_->resume_crypt_worker();
        throw;
    }
}

CryptWorkerPause::~CryptWorkerPause() { events_->resume_crypt_worker(); }

}  // namespace vxlx
