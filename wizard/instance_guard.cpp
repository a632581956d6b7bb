#include "wizard/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/machine.h"

namespace {

// The owner's process id as the lock file holds it; 0 when it holds none yet.
pid_t ReadOwner(int fd) {
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  long pid = std::strtol(text, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool WriteOwner(int fd) {
  std::string pid = std::to_string(::getpid()) + "\n";
  return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
}

}  // namespace

LockFileInstanceGuard::~LockFileInstanceGuard() {
  if (m_fd >= 0) ::close(m_fd);
}

bool LockFileInstanceGuard::Claim() {
  if (m_fd >= 0) return true;
  std::string path = plat::join_path(plat::run_dir(), "Dorvane.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock to be had: run unguarded rather than not at all
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    WriteOwner(fd);
    m_fd = fd;
    return true;
  }
  if (pid_t owner = ReadOwner(fd)) ::kill(owner, kRaiseSignal);
  ::close(fd);
  return false;
}
