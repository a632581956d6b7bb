#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/names.h"

namespace plat {

namespace {

bool lock_file(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool NamedMutex::open(const std::string& name) {
  close();
  const std::string dir = private_run_dir("mutex");
  if (!is_plain_file_name(name) || dir.empty()) return false;
  // Opening holds the folder's guard, so telling "first" from "already
  // there" and turning the probe into a shared hold is one step. (No plain
  // name holds a ':', so the guard is no mutex's file.)
  FileLock guard(join_path(dir, ":guard"), true);
  if (!guard.held()) return false;
  fd_ = ::open(join_path(dir, lower_name(name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    already_existed_ = ::flock(fd_, LOCK_EX | LOCK_NB) != 0;
    if (!lock_file(fd_, LOCK_SH)) close();
  }
  return fd_ >= 0;
}

void NamedMutex::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  already_existed_ = false;
}

}  // namespace plat
