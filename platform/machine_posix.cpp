#include "platform/machine.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/files.h"

namespace plat {

namespace {

// The home folder of `user` in the user database; none without an entry.
std::optional<std::string> home_of(std::uint32_t user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// A machine folder reached through more symbolic links than this is refused,
// as the system refuses such a path.
constexpr int kMaxLinks = 40;

// The names of a path, in order; empty ones ("a//b") left out.
std::vector<std::string> names_of(const std::string& path) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string absolute_path(const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : join_path(current_dir(), path);
}

std::optional<std::string> link_target(const std::string& path) {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string foreign_owner(const struct stat& st) {
  return "belongs to user " + std::to_string(st.st_uid) + ", neither to this user (" + std::to_string(::geteuid()) +
         ") nor to root.";
}

bool owned_by_caller_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Why a folder may not be the machine folder itself, "" when it may: it
// belongs to the caller or root and nobody else may write to it.
std::string unsafe_itself(const struct stat& st) {
  if (!owned_by_caller_or_root(st)) return "it " + foreign_owner(st);
  if ((st.st_mode & 022) != 0) return "users other than its owner may write to it.";
  return "";
}

// Why the folder `path` may not lie on the way to the machine folder, ""
// when it may: it belongs to the caller or root, and others may write to it
// only when it is sticky (as /tmp is), where nobody may remove or rename
// what another user put there.
std::string unsafe_on_the_way(const std::string& path, const struct stat& st) {
  const std::string folder = "the folder '" + path + "' on its way ";
  if (!owned_by_caller_or_root(st)) return folder + foreign_owner(st);
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return folder + "may be written by users other than its owner.";
  }
  return "";
}

// A machine that cannot be used safely ends the program with a clear message:
// going on would run what another user put into it.
[[noreturn]] void refuse_machine(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(kUnusableMachineExit);
}

// `dir` as a folder of the machine: made when missing, then refused unless
// it is safe.
std::string usable_dir(const std::string& dir, unsigned mode) {
  make_dirs(dir, mode);
  return checked_machine_folder(dir);
}

std::string sub_dir(const char* name, unsigned mode) { return usable_dir(join_path(machine_dir(), name), mode); }

// Creates `dir` (0700) when missing; true when it is a real folder of this
// user that others cannot enter (the mode is tightened when it is not).
bool make_private_dir(const std::string& dir) {
  make_dirs(dir, 0700);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

std::optional<std::string> machine_dir_for(const char* machine_variable, const char* home, std::uint32_t user) {
  if (machine_variable && *machine_variable) return machine_variable;
  if (user == 0) return "/var/lib/pelda";
  std::optional<std::string> folder = home && *home ? std::optional<std::string>(home) : home_of(user);
  if (!folder) return std::nullopt;
  return *folder + "/.local/share/pelda";
}

std::string unsafe_machine_folder(const std::string& dir) {
  const std::string refused = "The machine folder '" + dir + "' cannot be used: ";
  const std::vector<std::string> names = names_of(absolute_path(dir));
  std::vector<std::string> pending(names.rbegin(), names.rend());  // the next name last
  std::string at = "/";
  struct stat st{};
  if (::lstat(at.c_str(), &st) != 0) return "";
  int links = 0;
  for (;;) {
    if (!S_ISDIR(st.st_mode)) return pending.empty() ? refused + "it is not a folder." : "";
    const std::string why = pending.empty() ? unsafe_itself(st) : unsafe_on_the_way(at, st);
    if (!why.empty()) return refused + why;
    if (pending.empty()) return "";
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const std::string next = name == "." ? at : name == ".." ? dir_of(at) : join_path(at, name);
    if (::lstat(next.c_str(), &st) != 0) return "";  // missing from here on
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (++links > kMaxLinks) return refused + "too many symbolic links lead to it.";
    const auto target = link_target(next);
    if (!target) return "";
    const std::vector<std::string> parts = names_of(*target);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
    if (target->front() == '/') at = "/";
    if (::lstat(at.c_str(), &st) != 0) return "";
  }
}

std::string checked_machine_folder(const std::string& dir) {
  const std::string why = unsafe_machine_folder(dir);
  if (!why.empty()) refuse_machine(why);
  return dir;
}

std::string machine_dir() {
  const auto dir = machine_dir_for(std::getenv("PELDA_MACHINE_DIR"), std::getenv("HOME"), ::geteuid());
  if (!dir) {
    refuse_machine("No machine folder: user " + std::to_string(::geteuid()) +
                   " has no home folder; set HOME or PELDA_MACHINE_DIR.");
  }
  return usable_dir(*dir, 0755);
}

std::string program_data_dir() { return sub_dir("ProgramData", 0755); }
std::string registry_dir() { return sub_dir("registry", 0755); }
std::string ports_dir() { return sub_dir("ports", 0755); }
std::string run_dir() { return sub_dir("run", 0700); }

std::string private_run_dir(const std::string& name) {
  const std::string run = run_dir();
  const std::string dir = join_path(run, name);
  return make_private_dir(run) && make_private_dir(dir) ? dir : "";
}

}  // namespace plat
