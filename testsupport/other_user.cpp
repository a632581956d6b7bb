/*
 * Picks a user id without a passwd entry and builds setpriv arguments that run a command under it.
 */
#include "testsupport/other_user.h"

#include <pwd.h>
#include <unistd.h>

namespace testfix {

std::uint32_t other_user() {
  if (::geteuid() != 0) return 0;
  std::uint32_t user = 54321;
  while (::getpwuid(static_cast<uid_t>(user))) ++user;
  return user;
}

std::vector<std::string> as_other_user(const std::vector<std::string>& command) {
  const std::string id = std::to_string(other_user());
  std::vector<std::string> words{"--reuid=" + id, "--regid=" + id, "--clear-groups"};
  words.insert(words.end(), command.begin(), command.end());
  return words;
}

}  // namespace testfix
