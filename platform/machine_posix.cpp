#include "platform/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/files.h"

namespace plat {

std::string machine_dir_for(const char* machine_variable, const char* home, bool root) {
  if (machine_variable && *machine_variable) return machine_variable;
  if (root) return "/var/lib/pelda";
  return std::string(home && *home ? home : "/tmp") + "/.local/share/pelda";
}

std::string machine_dir() {
  std::string dir = machine_dir_for(std::getenv("PELDA_MACHINE_DIR"), std::getenv("HOME"), ::geteuid() == 0);
  make_dirs(dir, 0755);
  return dir;
}

namespace {
std::string sub_dir(const char* name, unsigned mode) {
  std::string dir = join_path(machine_dir(), name);
  make_dirs(dir, mode);
  return dir;
}

// Creates `dir` (0700) when missing; true when it is a real folder of this
// user that others cannot enter (the mode is tightened when it is not).
bool make_private_dir(const std::string& dir) {
  make_dirs(dir, 0700);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}
}  // namespace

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
