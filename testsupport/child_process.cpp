/*
 * Runs a program through fork and execv, with its standard output (and optionally its standard
 * error) on a pipe that the parent reads as a stdio stream. stop, wait and waitFor reap the child
 * and set pid_ to -1, which makes running() false.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"

namespace testfix {

ChildProcess::~ChildProcess() {
  if (running()) stop();
  if (out_) std::fclose(out_);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, Output output) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends from other programs this process starts; dup2 clears the flag
  // on its copies, so the child's output descriptors survive execv.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    if (output == Output::with_stderr) dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    // Exit codes 126 (bad working folder) and 127 (execv failed) tell the two failures apart in
    // the wait status.
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop the write end, or the read end would never reach end of file after the
  // child exits.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return false;
  }
  out_ = fdopen(fds[0], "r");
  return out_ != nullptr;
}

std::string ChildProcess::readLine() {
  char buffer[512] = {};
  // fgets stops at a newline, which it keeps, or after 511 bytes, so a longer line comes back in
  // pieces.
  return out_ && std::fgets(buffer, sizeof buffer, out_) ? buffer : "";
}

std::string ChildProcess::rest() {
  std::string text;
  char buffer[1024];
  std::size_t n;
  while (out_ && (n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) text.append(buffer, n);
  return text;
}

int ChildProcess::stop() {
  // When the child is no longer running, the result is 0.
  if (running()) kill(pid_, SIGTERM);
  return wait();
}

int ChildProcess::wait() {
  int status = 0;
  if (running()) waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

bool ChildProcess::waitFor(std::uint32_t timeoutMs, int& status) {
  if (!running()) return false;
  const std::uint64_t end = plat::monotonic_ms() + timeoutMs;
  do {
    // Polls every 5 ms; the loop runs at least once, so a timeout of 0 still checks once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    plat::sleep_ms(5);
  } while (plat::monotonic_ms() < end);
  return false;
}

void ChildProcess::signal(int signal) {
  if (running()) kill(pid_, signal);
}

}  // namespace testfix
