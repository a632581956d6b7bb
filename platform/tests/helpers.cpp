#include "platform/tests/helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/files.h"

namespace platformtest {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_) std::fclose(out_);
}

bool ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                         const std::string& working_dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> texts{path};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(126);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = ::fdopen(fds[0], "r");
  return pid_ > 0 && out_;
}

std::string ChildProcess::line() {
  char buffer[1024];
  if (!out_ || !std::fgets(buffer, sizeof buffer, out_)) return "";
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string ChildProcess::rest() {
  std::string text;
  char buffer[1024];
  std::size_t n;
  while (out_ && (n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) text.append(buffer, n);
  return text;
}

void ChildProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int ChildProcess::wait(std::uint32_t timeout_ms) {
  const std::uint64_t end = plat::monotonic_ms() + timeout_ms;
  int status = 0;
  while (pid_ > 0) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return status;
    }
    if (done < 0 || plat::monotonic_ms() > end) return -1;
    plat::sleep_ms(5);
  }
  return -1;
}

RunResult run(const std::string& path, const std::vector<std::string>& args, const std::string& working_dir) {
  ChildProcess child;
  RunResult result;
  if (!child.start(path, args, working_dir)) return result;
  result.output = child.rest();
  const int status = child.wait(60000);
  if (status >= 0 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

TempDir::TempDir() : path(plat::make_private_temp_dir("platform-test-")) {}
TempDir::~TempDir() { plat::remove_tree(path); }

}  // namespace platformtest
