// The handle bounds of a socket's connections and of its ordinary users.

#include "handle_bounds.h"

#include <algorithm>

namespace machine {

bool UserHandles::take(std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    std::size_t& held = held_[uid];
    if (held >= bounds_.per_user) return false;
    ++held;
    return true;
}

void UserHandles::give(std::uint32_t uid, std::size_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    const auto it = held_.find(uid);
    if (it == held_.end()) return;
    it->second -= std::min(count, it->second);
    if (it->second == 0) held_.erase(it);  // a user holding none is forgotten
}

bool ConnectionHandles::reserve() {
    if (held_ >= users_.bounds().per_connection) return false;
    if (uid_ && !users_.take(*uid_)) return false;
    ++held_;
    return true;
}

void ConnectionHandles::hold(std::size_t count) {
    if (count >= held_) return;
    if (uid_) users_.give(*uid_, held_ - count);
    held_ = count;
}

}  // namespace machine
