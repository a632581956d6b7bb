#pragma once
// The single-instance check of the wizard, behind a small interface: the
// start-up asks it once; a later wizard that finds this one running asks it
// to bring its window to the front and ends.
#include <csignal>
#include <memory>

#include "platform/files.h"

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // True when this wizard is now the one that runs (it stays so while the
  // guard lives). Otherwise asks the running one to come to the front and
  // returns false.
  virtual bool Claim() = 0;
};

// The signal a running wizard receives when a later start asks it to come to
// the front. The application handles it before it claims.
constexpr int kRaiseSignal = SIGUSR1;

// The wizard's lock of its machine folder ("Dorvane.lock" in the run folder),
// tried without waiting: held, busy (a wizard window holds it) or neither
// (no lock to be had).
std::unique_ptr<plat::FileLock> TryLockWizardFolder();

// One wizard per machine folder: an exclusive lock on "Dorvane.lock" in the
// machine's run folder, which names its owner (process id and start time,
// so a later start never signals a process that merely reuses the id). The lock
// ends with the owner's process, so a crashed wizard never blocks the next.
class LockFileInstanceGuard : public InstanceGuard {
 public:
  LockFileInstanceGuard() = default;
  LockFileInstanceGuard(const LockFileInstanceGuard&) = delete;
  LockFileInstanceGuard& operator=(const LockFileInstanceGuard&) = delete;

  bool Claim() override;

 private:
  std::unique_ptr<plat::FileLock> m_lock;
};
