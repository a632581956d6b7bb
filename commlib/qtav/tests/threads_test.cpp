// Qtavlink.dll called from two threads at once, over loopback TCP and over a
// pseudo-terminal: a close while a command runs waits for it (the command
// keeps its own reply, nothing is freed under it), and a command racing
// opens never reads back an open's "OPENSTAT" text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "commlib/qtav/tests/qtavlink_sim_fixture.h"

namespace qtav::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class QtavlinkFromTwoThreads : public QtavlinkAgainstSim {};

TEST_P(QtavlinkFromTwoThreads, ACloseDuringACommandWaitsForIt) {
  ASSERT_EQ(open(), 1);
  sim_.set_load(4.0, false);
  std::string weight_reply;
  std::thread weigher([&] { weight_reply = q_.command("W;S;1.5"); });
  std::this_thread::sleep_for(milliseconds(300));  // the stable wait is running
  EXPECT_EQ(q_.close(), 0);
  weigher.join();
  EXPECT_EQ(weight_reply, "EF;T;W\r");
  EXPECT_EQ(q_.command("W"), "ED;F\r");  // no link after the close
  sim_.set_load(4.0, true);
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(q_.command("W"), "W;S;+4.000;kg\r");
}

TEST_P(QtavlinkFromTwoThreads, ACommandRacingOpensGetsItsOwnReply) {
  ASSERT_EQ(open(), 1);
  std::atomic<bool> opening{true};
  std::atomic<int> opens{0};
  std::thread opener([&] {
    while (opening) {
      if (open() == SCALE_ERR_BUSY) ++opens;  // the session stays open
    }
  });
  int own = 0, foreign = 0;
  std::string example;
  const auto end = Clock::now() + milliseconds(1500);
  while (Clock::now() < end) {
    const std::string reply = q_.command("SI;D");
    if (reply == "SI;4,0,7,1\r") {
      ++own;
    } else {
      ++foreign;
      example = reply;
    }
  }
  opening = false;
  opener.join();
  EXPECT_EQ(foreign, 0) << example;
  EXPECT_GT(own, 0);
  EXPECT_GT(opens, 0);
  EXPECT_EQ(q_.command("W"), "W;S;+0.000;kg\r");
}

INSTANTIATE_TEST_SUITE_P(Media, QtavlinkFromTwoThreads, ::testing::Values(Medium::Tcp, Medium::Pty),
                         [](const auto& param_info) { return param_info.param == Medium::Tcp ? "Tcp" : "Pty"; });

}  // namespace
}  // namespace qtav::test
