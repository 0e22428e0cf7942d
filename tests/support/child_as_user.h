#pragma once
// Another user's process for tests that run as root (as CI does): a body run
// in a forked child that dropped to that user and group, its text returned.

#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

// Runs `body` in a child that became `uid`/`gid` with no supplementary
// groups; returns what it returned, or "could not become the user" /
// "pipe failed" when the child could not be set up.
std::string in_child_as(std::uint32_t uid, std::uint32_t gid,
                        const std::function<std::string()>& body);

}  // namespace test_support
