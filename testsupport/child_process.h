#pragma once
// A program run as a child process for a test, its standard output (and on
// request its standard error) on a pipe.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testfix {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Stops the program when it still runs.
  ~ChildProcess();

  enum class Output { stdout_only, with_stderr };
  // Starts `program` with `args`, in `workingDir` when it is not empty.
  bool start(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir = "",
             Output output = Output::stdout_only);
  // The next line of its output ("" once the output has ended).
  std::string readLine();
  // Everything it writes until it closes its output.
  std::string rest();
  // Sends SIGTERM and waits for the program; its wait status.
  int stop();
  // Waits for the program to end on its own; its wait status.
  int wait();
  // Waits at most `timeoutMs` for the program to end: true and its wait
  // status in `status` when it ended.
  bool waitFor(std::uint32_t timeoutMs, int& status);
  // Sends `signal` to the program.
  void signal(int signal);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

}  // namespace testfix
