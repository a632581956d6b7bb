#include "platform/machine.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/files.h"

namespace plat {

std::string machine_dir() {
  std::string dir;
  if (const char* v = std::getenv("PELDA_MACHINE_DIR"); v && *v) {
    dir = v;
  } else if (::geteuid() == 0) {
    dir = "/var/lib/pelda";
  } else {
    const char* home = std::getenv("HOME");
    dir = std::string(home && *home ? home : "/tmp") + "/.local/share/pelda";
  }
  make_dirs(dir, 0755);
  return dir;
}

namespace {
std::string sub_dir(const char* name, unsigned mode) {
  std::string dir = join_path(machine_dir(), name);
  make_dirs(dir, mode);
  return dir;
}
}  // namespace

std::string program_data_dir() { return sub_dir("ProgramData", 0755); }
std::string registry_dir() { return sub_dir("registry", 0755); }
std::string ports_dir() { return sub_dir("ports", 0755); }
std::string run_dir() { return sub_dir("run", 0700); }

}  // namespace plat
