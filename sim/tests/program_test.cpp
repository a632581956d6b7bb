// The balance-sim program: starts, reports where it listens, answers, and
// stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/tests/host_side.h"

namespace {

struct Program {
  pid_t pid = -1;
  FILE* out = nullptr;

  bool start(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      std::vector<char*> argv{const_cast<char*>(BALANCE_SIM_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BALANCE_SIM_EXE, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
    return pid > 0 && out;
  }
  std::string line() {
    char buf[256] = {};
    return fgets(buf, sizeof buf, out) ? buf : "";
  }
  int stop() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Program() {
    if (pid > 0) stop();
    if (out) fclose(out);
  }
};

std::uint16_t port_of(const std::string& line) {
  const auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

}  // namespace

TEST(BalanceSimProgram, QtavOverTcpAnswersAndStopsOnSigterm) {
  Program p;
  ASSERT_TRUE(p.start({"--protocol", "qtav", "--tcp", "0", "--weight", "100", "--vary", "5"}));
  const std::string where = p.line();
  ASSERT_NE(where.find("listening on tcp 127.0.0.1:"), std::string::npos) << where;
  simtest::Host host;
  ASSERT_TRUE(host.connect_tcp(port_of(where)));
  host.send(simtest::frame({0x01, 0x09, 30}));
  EXPECT_EQ(simtest::payload_of(host.read_exact(12, 2000)).size(), 10u);
  const int status = p.stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BalanceSimProgram, TlqOnAPseudoTerminal) {
  Program p;
  ASSERT_TRUE(p.start({"--protocol", "tlq", "--pty", "COM9", "--weight", "1.5", "--decimals", "2"}));
  const std::string where = p.line();
  ASSERT_NE(where.find("listening on pty /dev/"), std::string::npos) << where;
  const std::string device = where.substr(where.find("/dev/"), where.find(" COM9") - where.find("/dev/"));
  simtest::Host host;
  ASSERT_TRUE(host.open_serial(device, 9600, true));
  host.send(std::string("\x1bP\r\n"));
  EXPECT_EQ(host.read_line('\n', 2000), "+     1.50 g  \r\n");
  EXPECT_EQ(WEXITSTATUS(p.stop()), 0);
}

TEST(BalanceSimProgram, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"--protocol", "xyz", "--tcp", "0"},
      {"--protocol", "qtav"},
      {"--protocol", "qtav", "--tcp", "0", "--pty", "COM1"},
      {"--protocol", "qtav", "--tcp", "abc"},
      {"--protocol", "qtav", "--tcp", "0", "--unit", "40"},
  };
  for (const auto& args : cases) {
    Program p;
    ASSERT_TRUE(p.start(args));
    int status = 0;
    waitpid(p.pid, &status, 0);
    p.pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}
