#pragma once
// The FAT file system's one seam for tests (only tests include this): a
// hold called where a directory query has its turn over its file object's
// listing, just before it answers from it, so a test can make a second
// query on the same file object arrive at that moment.

#include <functional>

namespace machine {

// Empty: no hold. Set only while no request runs on any FAT volume.
void set_listing_hold(std::function<void()> hold);

}  // namespace machine
