// The readers a host double hands out, with releases counted per reader.

#include "support/reader_list.h"

#include "support/host_double.h"

ReaderList::ReaderList(HostDouble& host) {
    // Both callbacks capture this, which is why the class can't be copied.
    host.set_readers([this](DWORD reader_class, DWORD index) { return get(reader_class, index); },
                     [this](VXRDR_reader* reader) { release(reader); });
}

void ReaderList::add(VXRDR_reader& reader) {
    std::lock_guard lock(mutex_);
    readers_.push_back(&reader);
}

void ReaderList::on_past_end(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    past_end_ = std::move(action);
}

VXRDR_reader* ReaderList::get(DWORD reader_class, DWORD index) {
    std::unique_lock lock(mutex_);
    if (reader_class != VXRDR_CLASS_PCSC) return nullptr;
    if (index < readers_.size()) {
        // Counted by address, so a reader added twice has one count for both places.
        ++handed_out_[readers_[index]];
        return readers_[index];
    }
    // Only the index equal to the size counts as the end: with two readers, 2 runs the action and
    // 3 just returns null.
    if (index == readers_.size()) {
        ++past_end_count_;
        // Copied while locked and run after unlocking, so the action may call add() or
        // on_past_end() without deadlock. This call still returns null; an added reader is found
        // by a later one.
        const std::function<void()> action = past_end_;
        lock.unlock();
        if (action) action();
    }
    return nullptr;
}

void ReaderList::release(VXRDR_reader* reader) {
    std::lock_guard lock(mutex_);
    // Counts the call even for a reader that was never handed out.
    ++releases_[reader];
}

int ReaderList::releases(const VXRDR_reader& reader) const {
    std::lock_guard lock(mutex_);
    const auto found = releases_.find(&reader);
    return found == releases_.end() ? 0 : found->second;
}

int ReaderList::handed_out(const VXRDR_reader& reader) const {
    std::lock_guard lock(mutex_);
    const auto found = handed_out_.find(&reader);
    return found == handed_out_.end() ? 0 : found->second;
}

int ReaderList::past_end_count() const {
    std::lock_guard lock(mutex_);
    return past_end_count_;
}
