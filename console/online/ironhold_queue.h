#pragma once
// A first-in first-out queue of messages of the online recovery service,
// shared by the wizard's thread and the request worker. It owns what it
// holds. Every operation holds the queue's own lock for its whole length.

#include <deque>
#include <mutex>

#include "online/ironhold_message.h"

class CIronholdQueue {
public:
    CIronholdQueue() = default;
    ~CIronholdQueue() = default;  // destroys what is still queued
    CIronholdQueue(const CIronholdQueue&) = delete;
    CIronholdQueue& operator=(const CIronholdQueue&) = delete;

    // Appends the message (null included); false when the queue cannot
    // grow, and the message is destroyed.
    bool push(CIronholdMessagePtr message);
    // The oldest message, taken out; null when the queue is empty or its
    // oldest entry is null (which then stays).
    CIronholdMessagePtr pop();
    // Destroys every queued message.
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::deque<CIronholdMessagePtr> messages_;
};
