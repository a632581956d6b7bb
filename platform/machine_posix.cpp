#include "platform/machine.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const std::string why = unsafe_machine_folder(dir);
  if (!why.empty()) refuse_machine(why);
  return dir;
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
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return "";
  const std::string folder = "The machine folder '" + dir + "' cannot be used: ";
  if (!S_ISDIR(st.st_mode)) return folder + "it is not a folder.";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return folder + "it belongs to user " + std::to_string(st.st_uid) + ", neither to this user (" +
           std::to_string(::geteuid()) + ") nor to root.";
  }
  if ((st.st_mode & 022) != 0) return folder + "users other than its owner may write to it.";
  return "";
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
