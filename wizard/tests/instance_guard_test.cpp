// The single-instance check: a later start signals the lock's owner only when
// the lock file names that very process, never a process that merely has the
// pid the file holds (a reused pid, or a previous owner's stale record).
#include "wizard/instance_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

const std::string& LockPath() {
  static const std::string path = plat::join_path(plat::run_dir(), "Dorvane.lock");
  return path;
}

TEST(InstanceGuardTest, ALaterStartSignalsOnlyTheProcessTheLockNames) {
  plat::make_dirs(plat::run_dir());
  // The running wizard: it holds the lock; a child that the raise signal ends
  // stands for the process the lock file names.
  plat::FileLock owner_lock(LockPath(), true);
  ASSERT_TRUE(owner_lock.held());
  const pid_t child = wiztest::StartProgram({"/bin/sleep", "30"});
  const plat::ProcessIdentity identity = plat::process_identity(static_cast<std::uint32_t>(child));
  ASSERT_NE(identity.start_time, 0u);

  struct Case {
    const char* what;
    std::string record;
    bool signalled;
  };
  const Case cases[] = {
      {"same pid, other start time", std::to_string(child) + " " + std::to_string(identity.start_time + 1) + "\n",
       false},
      {"a bare pid (an old record)", std::to_string(child) + "\n", false},
      {"garbage", "not a pid\n", false},
      {"the owner itself", std::to_string(child) + " " + std::to_string(identity.start_time) + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(owner_lock.write_content(c.record));
    LockFileInstanceGuard later;
    EXPECT_FALSE(later.Claim());
    const auto ended = wiztest::WaitProgram(child, c.signalled ? 10000 : 300);
    if (c.signalled)
      EXPECT_EQ(ended, -kRaiseSignal);
    else
      EXPECT_FALSE(ended.has_value());
  }
}

TEST(InstanceGuardTest, TheFirstStartClaimsAndNamesItself) {
  plat::make_dirs(plat::run_dir());
  LockFileInstanceGuard first;
  ASSERT_TRUE(first.Claim());
  const plat::ProcessIdentity self = plat::current_process();
  EXPECT_EQ(plat::read_file(LockPath()).value_or(""),
            std::to_string(self.pid) + " " + std::to_string(self.start_time) + "\n");
}

}  // namespace
