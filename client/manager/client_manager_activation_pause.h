#pragma once
// A pause of the service's crypt worker that always ends in a resume. Client
// operations pause the worker around a machine record change it must not see
// half done, or pause and resume at once only to wake it; either way no
// failure may leave the pause event set and the worker asleep.

#include <memory>

#include "manager/client_manager_seams.h"

namespace vxlx {

class CryptWorkerPause {
public:
    // Pauses the worker through `events` (owned). When the pause throws, the
    // worker is resumed before the error leaves the constructor.
    explicit CryptWorkerPause(std::unique_ptr<CryptEventsSeam> events);
    // Resumes the worker: the pause event is reset and the sync event set.
    ~CryptWorkerPause();
    CryptWorkerPause(const CryptWorkerPause&) = delete;
    CryptWorkerPause& operator=(const CryptWorkerPause&) = delete;

private:
    std::unique_ptr<CryptEventsSeam> events_;
};

}  // namespace vxlx
