#include "wizard/instance_guard.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/machine.h"

namespace {

// The owner's process id as the lock file holds it; 0 when it holds none yet.
pid_t ReadOwner(const std::string& path) {
  const long pid = std::strtol(plat::read_file(path).value_or("").c_str(), nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

bool LockFileInstanceGuard::Claim() {
  if (m_lock) return true;
  const std::string path = plat::join_path(plat::run_dir(), "Dorvane.lock");
  auto lock = std::make_unique<plat::FileLock>(path, true, 0600, plat::LockWait::no_wait);
  if (lock->held()) {
    lock->write_content(std::to_string(::getpid()) + "\n");
    m_lock = std::move(lock);
    return true;
  }
  if (!lock->busy()) return true;  // no lock to be had: run unguarded rather than not at all
  if (pid_t owner = ReadOwner(path)) ::kill(owner, kRaiseSignal);
  return false;
}
