// The balance-sim program: starts, reports where it listens, answers, and
// stops on SIGTERM.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "sim/tests/host_side.h"
#include "testsupport/child_process.h"

namespace {

using Program = testfix::ChildProcess;

std::uint16_t port_of(const std::string& line) {
  const auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

}  // namespace

TEST(BalanceSimProgram, QtavOverTcpAnswersAndStopsOnSigterm) {
  Program p;
  // Port 0 makes the program pick a port, so the test takes the real one from the first output
  // line.
  ASSERT_TRUE(p.start(BALANCE_SIM_EXE, {"--protocol", "qtav", "--tcp", "0", "--weight", "100", "--vary", "5"}));
  const std::string where = p.readLine();
  ASSERT_NE(where.find("listening on tcp 127.0.0.1:"), std::string::npos) << where;
  simtest::Host host;
  ASSERT_TRUE(host.connect_tcp(port_of(where)));
  host.send(simtest::frame({0x01, 0x09, 30}));
  // Twelve bytes are L, ten payload bytes and the sum; payload_of returns empty for a damaged
  // frame, so a size of 10 also shows the frame was intact.
  EXPECT_EQ(simtest::payload_of(host.read_exact(12, 2000)).size(), 10u);
  const int status = p.stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BalanceSimProgram, TlqOnAPseudoTerminal) {
  Program p;
  ASSERT_TRUE(p.start(BALANCE_SIM_EXE, {"--protocol", "tlq", "--pty", "COM9", "--weight", "1.5", "--decimals", "2"}));
  const std::string where = p.readLine();
  ASSERT_NE(where.find("listening on pty /dev/"), std::string::npos) << where;
  // The path runs from "/dev/" up to the " COM9" that SimBase::where() appends for the port name.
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
    ASSERT_TRUE(p.start(BALANCE_SIM_EXE, args));
    // Every case, whether the protocol, the transport choice or an option value is wrong, must
    // exit with status 2.
    EXPECT_EQ(WEXITSTATUS(p.wait()), 2);
  }
}
