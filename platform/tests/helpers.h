#pragma once
// Helpers of the platform tests: child processes with their output on a
// pipe, and private temporary folders.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platformtest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that is still running.
  ~ChildProcess();

  // Starts `path` with `args`, in `working_dir` when it is not empty.
  bool start(const std::string& path, const std::vector<std::string>& args, const std::string& working_dir = "");
  pid_t pid() const { return pid_; }
  // The next line of its output (without the line end); "" at its end.
  std::string line();
  // Everything it writes until it closes its output.
  std::string rest();
  void signal(int number);
  // Waits for it to end, at most `timeout_ms`; its wait status, or -1.
  int wait(std::uint32_t timeout_ms = 20000);

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

struct RunResult {
  int exit_code = -1;  // -1 when it did not end normally
  std::string output;  // standard output and standard error
};

// Runs a program to its end (at most 60 s) and collects its output.
RunResult run(const std::string& path, const std::vector<std::string>& args, const std::string& working_dir = "");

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
