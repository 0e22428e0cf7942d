#pragma once
// ReaderList: the readers a HostDouble hands out through get_reader and
// takes back through release_reader (host slots 30 and 31). Readers are
// borrowed (FakeReaders, usually) and handed out by index for reader class
// 1; a test can act when a scan runs past the last reader (a card put in or
// a reader plugged in "meanwhile"). Releases are counted per reader.
// Thread-safe.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "vxlx/reader.h"

class HostDouble;

class ReaderList {
public:
    // Plugs itself into `host`; the list must outlive the host's use of it.
    explicit ReaderList(HostDouble& host);
    ReaderList(const ReaderList&) = delete;
    ReaderList& operator=(const ReaderList&) = delete;

    void add(VXRDR_reader& reader);
    // Runs (outside the list's lock) each time get_reader is asked for the
    // index just past the last reader.
    void on_past_end(std::function<void()> action);

    // Index-th reader of class 1, or null.
    VXRDR_reader* get(DWORD reader_class, DWORD index);
    void release(VXRDR_reader* reader);

    int releases(const VXRDR_reader& reader) const;
    int handed_out(const VXRDR_reader& reader) const;
    int past_end_count() const;

private:
    mutable std::mutex mutex_;
    std::vector<VXRDR_reader*> readers_;
    std::map<const VXRDR_reader*, int> releases_;
    std::map<const VXRDR_reader*, int> handed_out_;
    std::function<void()> past_end_;
    int past_end_count_ = 0;
};
