#pragma once
// One call at a time on the context's client manager. Its disk manager and
// datastore serve one caller at a time, while the objects of several host
// threads (in-process) or of several clients (the local server) share it.
// A handler made as VXLX_serialised<Impl> holds the context's lock from its
// making to its end, which is the life of the one call that made it.

#include <mutex>
#include <utility>

#include "application_context.h"

namespace vxlx_domain_detail {

struct ClientManagerHold {
    std::unique_lock<std::recursive_mutex> hold{VXLX_application_context::instance().client_manager_mutex()};
};

}  // namespace vxlx_domain_detail

// The hold is the first base: taken before the handler is made, given back
// after it is gone.
template <class Impl>
class VXLX_serialised final : private vxlx_domain_detail::ClientManagerHold, public Impl {
public:
    template <class... Args>
    explicit VXLX_serialised(Args&&... args) : Impl(std::forward<Args>(args)...) {}
};
