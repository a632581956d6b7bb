#pragma once
// Another local user, for the tests of what other users may and may not do:
// a child process takes that user's id with setpriv, no account needed.
#include <cstdint>
#include <string>
#include <vector>

namespace testfix {

// A user id without an account; 0 when the tests do not run as root (only
// root can act as another user: such a test skips).
std::uint32_t other_user();

inline constexpr char kSetpriv[] = "/usr/bin/setpriv";
// The arguments of kSetpriv that run `command` (a program and its
// arguments) as that user: "--reuid=N --regid=N --clear-groups" and `command`.
std::vector<std::string> as_other_user(const std::vector<std::string>& command);

}  // namespace testfix
