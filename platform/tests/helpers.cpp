/*
 * Runs a program with its output collected and waits up to 60 s. The exit code stays -1 if the
 * program cannot start, does not end in time or does not exit normally. The other-user variant
 * runs the command through testfix::kSetpriv, and TempDir owns a private folder for its lifetime.
 */
#include "platform/tests/helpers.h"

#include <sys/wait.h>

#include "platform/files.h"
#include "testsupport/child_process.h"

namespace platformtest {

RunResult run(const std::string& path, const std::vector<std::string>& args, const std::string& working_dir) {
  testfix::ChildProcess child;
  RunResult result;
  if (!child.start(path, args, working_dir, testfix::ChildProcess::Output::with_stderr)) return result;
  result.output = child.rest();
  int status = 0;
  if (child.waitFor(60000, status) && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

RunResult run_as_other_user(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> command{path};
  command.insert(command.end(), args.begin(), args.end());
  return run(testfix::kSetpriv, testfix::as_other_user(command));
}

TempDir::TempDir() : path(plat::make_private_temp_dir("platform-test-")) {}
TempDir::~TempDir() { plat::remove_tree(path); }

}  // namespace platformtest
