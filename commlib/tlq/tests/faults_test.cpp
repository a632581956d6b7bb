// Tlqlink.dll under a faulty balance, over loopback TCP and over a
// pseudo-terminal: a line later than the time-out never answers the next
// command, a line that dribbles in ends within the line read's bound, and
// a weighing thread and an "XB" thread each get their own replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "commlib/tlq/tests/tlq_library.h"
#include "sim/tlq_sim.h"

namespace tlq::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Medium { Tcp, Pty };

const std::string kOldWeight = "W;S;+12.345;g\r";

class TlqlinkUnderFaults : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    sim_.set_load(12.345);
    if (tcp()) {
      ASSERT_TRUE(sim_.start_tcp()) << sim_.error();
    } else {
      ASSERT_TRUE(sim_.start_pty("COM6")) << sim_.error();
    }
    ASSERT_EQ(tcp() ? library_.open("TCP IP", tcp_modus(sim_.tcp_port())) : library_.open("COM6", "/b 9600"), 1);
    ASSERT_EQ(library_.command("W"), kOldWeight);
  }

  bool tcp() const { return GetParam() == Medium::Tcp; }
  // The failed weight command's reply: a TCP read time-out, or no line on
  // a serial line.
  std::string failed_weight() const { return tcp() ? "EF;T;W\r" : "ED;F;310\r"; }

  sim::TlqSim sim_;
  TlqLibrary library_;
};

TEST_P(TlqlinkUnderFaults, ALateLineIsNeverTakenByTheNextCommand) {
  // Later than the line's time-out: 1450 ms over TCP, 500 ms for the first
  // character on a serial line.
  sim_.inject({sim::Fault::Kind::Late, 1, tcp() ? 1800 : 800, 0, 0, "", -1, "P"});
  EXPECT_EQ(library_.command("W"), failed_weight());
  sim_.set_load(2.0);
  EXPECT_NE(library_.command("W"), kOldWeight);
  EXPECT_EQ(library_.command("W"), "W;S;+2.000;g\r");
}

TEST_P(TlqlinkUnderFaults, ADribblingLineEndsWithinTheLineBound) {
  sim_.inject({sim::Fault::Kind::Pieces, 1, 440, 1, 0, "", -1, "P"});
  const auto start = Clock::now();
  EXPECT_EQ(library_.command("W"), failed_weight());
  // The line read gives up after about 1.5 s; the whole line takes 7 s.
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

TEST_P(TlqlinkUnderFaults, AWeigherAndAnXbThreadEachGetTheirOwnReplies) {
  std::atomic<bool> weighing{true};
  std::atomic<int> aborts{0}, foreign_to_abort{0};
  std::thread aborter([&] {
    while (weighing) {
      if (library_.command("XB") == "EF;U;XB\r") ++aborts;
      else ++foreign_to_abort;
      std::this_thread::yield();
    }
  });
  int weights = 0, foreign_to_weigher = 0;
  const auto end = Clock::now() + milliseconds(tcp() ? 2000 : 3000);
  while (Clock::now() < end) {
    if (library_.command("W") == kOldWeight) ++weights;
    else ++foreign_to_weigher;
    std::this_thread::sleep_for(milliseconds(1));  // lets the other thread in
  }
  weighing = false;
  aborter.join();
  EXPECT_EQ(foreign_to_weigher, 0);
  EXPECT_EQ(foreign_to_abort, 0);
  EXPECT_GT(weights, 0);
  EXPECT_GT(aborts, 0);
}

INSTANTIATE_TEST_SUITE_P(Media, TlqlinkUnderFaults, ::testing::Values(Medium::Tcp, Medium::Pty),
                         [](const auto& param_info) { return param_info.param == Medium::Tcp ? "Tcp" : "Pty"; });

}  // namespace
}  // namespace tlq::test
