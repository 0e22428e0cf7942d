// The queues of the online recovery service: order, the null entry that
// blocks its queue, and ownership of what they hold.

#include "online/ironhold_queue.h"

#include <gtest/gtest.h>

namespace {

// Counts the messages that ended.
class CountedMessage : public CIronholdMessage {
public:
    // The counter belongs to the test and must outlive the message, whose destructor writes to it.
    explicit CountedMessage(int& ended) : ended_(ended) {}
    ~CountedMessage() override { ++ended_; }

private:
    int& ended_;
};

CIronholdMessagePtr counted(int& ended) {
    return CIronholdMessagePtr(new CountedMessage(ended));
}

TEST(IronholdQueue, TakesOldestFirst) {
    int ended = 0;
    CIronholdQueue queue;
    EXPECT_EQ(queue.pop(), nullptr);
    CIronholdMessagePtr first = counted(ended), second = counted(ended);
    CIronholdMessage* a = first.get();
    CIronholdMessage* b = second.get();
    EXPECT_TRUE(queue.push(std::move(first)));
    EXPECT_TRUE(queue.push(std::move(second)));
    EXPECT_EQ(queue.pop().get(), a);
    // The pointer popped above was a temporary, so the first message ended with that statement
    // while the second is still queued.
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(queue.pop().get(), b);
    EXPECT_EQ(queue.pop(), nullptr);
    EXPECT_EQ(ended, 2);
}

TEST(IronholdQueue, ANullHeadStays) {
    int ended = 0;
    CIronholdQueue queue;
    EXPECT_TRUE(queue.push(nullptr));
    EXPECT_TRUE(queue.push(counted(ended)));
    EXPECT_EQ(queue.pop(), nullptr);
    EXPECT_EQ(queue.pop(), nullptr);
    // Neither pop removed anything: the null at the front hides the counted message behind it, and
    // both entries remain.
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(ended, 0);
}

TEST(IronholdQueue, ClearAndDestructionDestroyWhatIsHeld) {
    int ended = 0;
    {
        CIronholdQueue queue;
        for (int i = 0; i < 3; ++i) queue.push(counted(ended));
        queue.clear();
        EXPECT_EQ(ended, 3);
        EXPECT_EQ(queue.size(), 0u);
        queue.push(counted(ended));
        queue.push(nullptr);
    }
    // Three ended in clear and the fourth with the queue. The null entry adds nothing, because
    // unique_ptr does not call its deleter for null, and this deleter would dereference it.
    EXPECT_EQ(ended, 4);
}

}  // namespace
