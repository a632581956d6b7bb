#pragma once
// A program run as a child process for a test, its standard output on a pipe.
#include <sys/types.h>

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

  bool start(const std::string& program, const std::vector<std::string>& args);
  // The next line of its output ("" once the output has ended).
  std::string readLine();
  // Sends SIGTERM and waits for the program; its wait status.
  int stop();
  // Waits for the program to end on its own; its wait status.
  int wait();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

}  // namespace testfix
