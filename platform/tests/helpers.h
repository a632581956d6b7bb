#pragma once
// Helpers of the platform tests: programs run to their end, also as another
// local user, and private temporary folders.
#include <string>
#include <vector>

#include "testsupport/other_user.h"

namespace platformtest {

struct RunResult {
  int exit_code = -1;  // -1 when it did not end normally
  std::string output;  // standard output and standard error
};

// Runs a program to its end (at most 60 s) and collects its output.
RunResult run(const std::string& path, const std::vector<std::string>& args, const std::string& working_dir = "");

// Runs a program as testfix::other_user() to its end; see run().
RunResult run_as_other_user(const std::string& path, const std::vector<std::string>& args);

// A private temporary folder (0700), removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string path;
};

}  // namespace platformtest
