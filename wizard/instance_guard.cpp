#include "wizard/instance_guard.h"

#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace {

// The lock file holds its owner as "<pid> <start time>": the start time tells
// the owner from a later process that got the same pid, and from a file that
// still names a previous owner because the new one has not yet written it.
std::string OwnerText(const plat::ProcessIdentity& owner) {
  return std::to_string(owner.pid) + " " + std::to_string(owner.start_time) + "\n";
}

plat::ProcessIdentity ReadOwner(const std::string& path) {
  plat::ProcessIdentity owner;
  std::istringstream text(plat::read_file(path).value_or(""));
  if (!(text >> owner.pid >> owner.start_time)) return {};
  return owner;
}

// Asks the owner to come to the front, when that very process still runs.
void RaiseOwner(const plat::ProcessIdentity& owner) {
  if (owner.pid == 0 || owner.start_time == 0) return;
  const plat::ProcessIdentity now = plat::process_identity(owner.pid);
  if (now.start_time == owner.start_time && plat::process_running(now))
    ::kill(static_cast<pid_t>(owner.pid), kRaiseSignal);
}

std::string LockPath() { return plat::join_path(plat::run_dir(), "Dorvane.lock"); }

}  // namespace

std::unique_ptr<plat::FileLock> TryLockWizardFolder() {
  return std::make_unique<plat::FileLock>(LockPath(), true, 0600, plat::LockWait::no_wait);
}

bool LockFileInstanceGuard::Claim() {
  if (m_lock) return true;
  std::unique_ptr<plat::FileLock> lock = TryLockWizardFolder();
  if (lock->held()) {
    lock->write_content(OwnerText(plat::current_process()));
    m_lock = std::move(lock);
    return true;
  }
  if (!lock->busy()) return true;  // no lock to be had: run unguarded rather than not at all
  RaiseOwner(ReadOwner(LockPath()));
  return false;
}
