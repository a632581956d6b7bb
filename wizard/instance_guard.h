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

// One wizard per machine folder: an exclusive lock on "Dorvane.lock" in the
// machine's run folder, which holds the process id of its owner. The lock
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
