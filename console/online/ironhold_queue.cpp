// The request and reply queues of the online recovery service.

#include "online/ironhold_queue.h"

#include <new>
#include <utility>

// Keeps the messages in a deque behind one lock: push appends at the back, pop moves the front out
// to the caller, and clear empties it in one swap.
bool CIronholdQueue::push(CIronholdMessagePtr message) {
    const std::lock_guard<std::mutex> hold(lock_);
    try {
        messages_.push_back(std::move(message));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

CIronholdMessagePtr CIronholdQueue::pop() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (messages_.empty() || !messages_.front()) return nullptr;
    CIronholdMessagePtr oldest = std::move(messages_.front());
    // The moved-from front is already null, so removing it destroys no message.
    messages_.pop_front();
    return oldest;
}

void CIronholdQueue::clear() {
    // Declared outside the locked block, so the messages are destroyed after the lock is released.
    std::deque<CIronholdMessagePtr> taken;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        taken.swap(messages_);
    }
}

std::size_t CIronholdQueue::size() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return messages_.size();
}
