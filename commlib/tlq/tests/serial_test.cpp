// Tlqlink.dll end to end over a pseudo-terminal: the library opens the
// terminal side through the port name "COM5", the scripted balance sits on
// the master side.
#include <dlfcn.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commlib/tlq/tests/scripted_balance.h"
#include "commlib/tlq/tests/tlq_library.h"
#include "platform/machine.h"

namespace tlq::test {
namespace {

const std::string kStable = "+   12.345 g  \r\n";
const std::string kGarbage = "garbage\r\n";

using Clock = std::chrono::steady_clock;

long seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

// Names the port "COM<n>" after `device` in the machine's port folder.
void link_port(int n, const std::string& device) {
  std::filesystem::path dir = plat::ports_dir();
  std::filesystem::create_directories(dir);
  std::filesystem::path name = dir / ("COM" + std::to_string(n));
  std::filesystem::remove(name);
  std::filesystem::create_symlink(device, name);
}

// Line settings the library asked the terminal for. A pseudo-terminal
// always keeps 8 data bits and no parity, whatever it is asked, so the
// requests are recorded on their way (this program exports tcsetattr,
// which the loaded library then calls).
std::mutex requests_lock;
std::vector<termios> line_requests;

std::vector<termios> take_line_requests() {
  std::lock_guard guard(requests_lock);
  return std::exchange(line_requests, {});
}

bool asked_for_7_odd_at(speed_t speed) {
  for (const termios& t : take_line_requests()) {
    bool seven_odd = (t.c_cflag & CSIZE) == CS7 && (t.c_cflag & PARENB) && (t.c_cflag & PARODD);
    if (seven_odd && ::cfgetospeed(&t) == speed) return true;
  }
  return false;
}

class TlqOverSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    link_port(5, balance_.device());
    balance_.set_print_lines({kStable});
    balance_.set_information_line("Model XT-22\r\n");
  }

  ScriptedBalance balance_{ScriptedBalance::Medium::Pty};
  TlqLibrary library_;
};

TEST_F(TlqOverSerial, OpensAtTheBalanceSpeedsWithSevenBitsOddParity) {
  const std::pair<const char*, speed_t> kSpeeds[] = {
      {"", B9600},           {"/b 1200", B1200},   {"/b 2400", B2400},   {"/b 4800", B4800},
      {"/b 19200", B19200}, {"/b 38400", B38400}, {"/b 57600", B57600}, {"/b 14400", B1200},
  };
  for (const auto& [modus, speed] : kSpeeds) {
    SCOPED_TRACE(modus);
    take_line_requests();
    ASSERT_EQ(library_.open("COM5", modus), 1);
    EXPECT_TRUE(asked_for_7_odd_at(speed));
    library_.close();
  }
}

TEST_F(TlqOverSerial, AnswersWeightTareAndInformation) {
  ASSERT_EQ(library_.open("COM5", "/b 9600"), 1);
  EXPECT_EQ(library_.command("W"), "W;S;+12.345;g\r");
  EXPECT_EQ(library_.command("WT"), "WT;S;+12.345;g;0\r");
  EXPECT_EQ(library_.command("T;D"), "T\r");
  EXPECT_EQ(library_.command("SI;M"), "SI;Model XT-22\r\n\r");
  EXPECT_EQ(library_.command("KB;L"), "KB\r");
  EXPECT_EQ(library_.command("BS;W;M;2"), "BS\r");
  EXPECT_EQ(library_.command("SD;R"), "SD");
  EXPECT_EQ(library_.command("BK"), "BK\r");
  ASSERT_TRUE(balance_.wait_for_commands(9));
  EXPECT_EQ(balance_.commands(),
            (std::vector<std::string>{"P", "P", "P", "T", "P", "x1_", "O", "L", "S"}));
}

TEST_F(TlqOverSerial, ReportsNoLineAndTracesReadTimeouts) {
  ASSERT_EQ(library_.open("COM5", ""), 1);
  balance_.set_print_lines({kGarbage});
  EXPECT_EQ(library_.command("W"), "ED;F;310\r");
  std::string trace = library_.file("srvtlq.trc");
  EXPECT_NE(trace.find("Read timeout 1, WaitTime = 500, System time = "), std::string::npos) << trace;
}

// A port that does not open is never written to and is reported at once
// with the port error, so no caller takes it for an open session; a weight
// read on it (once online) fails at once too.
TEST_F(TlqOverSerial, APortThatDoesNotOpenFailsAtOnce) {
  link_port(9, library_.folder() + "/no-such-device");
  auto start = Clock::now();
  EXPECT_EQ(library_.open("COM9", ""), SCALE_ERR_PORT);
  EXPECT_LT(seconds_since(start), 5);
  EXPECT_EQ(library_.command("W"), "ED;I\r");

  ASSERT_EQ(library_.open("COM5", ""), 1);
  library_.close();
  EXPECT_EQ(library_.open("COM9", ""), SCALE_ERR_PORT);
  start = Clock::now();
  EXPECT_EQ(library_.command("W;S;30"), "ED;F;310\r");
  EXPECT_EQ(library_.command("KB;L"), "KB\r");
  EXPECT_LT(seconds_since(start), 5);
  EXPECT_EQ(balance_.commands(), std::vector<std::string>{"P"});
}

// A print read that fails on a foreign line leaves the balance's own line
// behind it; the next command drops it first, so it never answers that
// command. An information line that does not come is a failed read.
TEST_F(TlqOverSerial, WhatAFailedExchangeLeavesNeverAnswersTheNextCommand) {
  ASSERT_EQ(library_.open("COM5", ""), 1);
  balance_.set_print_lines({kGarbage + "+    1.000 g  \r\n", "+    2.000 g  \r\n"});
  EXPECT_EQ(library_.command("W"), "ED;F;310\r");
  EXPECT_EQ(library_.command("SI;M"), "SI;Model XT-22\r\n\r");
  EXPECT_EQ(library_.command("W"), "W;S;+2.000;g\r");

  balance_.set_information_line("");
  EXPECT_EQ(library_.command("SI;M"), "EF;T;SI\r");
  EXPECT_EQ(library_.command("SI;N"), "EF;T;SI\r");
}

TEST_F(TlqOverSerial, ProbeOfASilentBalanceGives3Slow) {
  balance_.set_print_lines({});
  auto start = Clock::now();
  EXPECT_EQ(library_.open("COM5", ""), 3);
  EXPECT_GE(seconds_since(start), 9);
  EXPECT_EQ(library_.command("W"), "ED;I\r");
}

}  // namespace
}  // namespace tlq::test

extern "C" int tcsetattr(int fd, int action, const termios* settings) {
  using Real = int (*)(int, int, const termios*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "tcsetattr"));
  if (settings) {
    std::lock_guard guard(tlq::test::requests_lock);
    tlq::test::line_requests.push_back(*settings);
  }
  return real(fd, action, settings);
}
