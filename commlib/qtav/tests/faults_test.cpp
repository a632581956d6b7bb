// Qtavlink.dll under a faulty balance, over loopback TCP and over a
// pseudo-terminal: a reply later than the time-out never answers the next
// command, a reply that dribbles in ends within the telegram's bound, and
// "XB" from a second thread ends that wait.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "commlib/qtav/tests/qtavlink_sim_fixture.h"

namespace qtav::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A reply byte every 440 ms: just inside the default reply time-out of
// 450 ms, so only a bound on the whole telegram ends the wait.
const sim::Fault kDribble{sim::Fault::Kind::Pieces, 1, 440, 1};

class QtavlinkUnderFaults : public QtavlinkAgainstSim {
 protected:
  // Opens with `attempts` telegram attempts (switch R).
  int open(int attempts) { return QtavlinkAgainstSim::open("/r " + std::to_string(attempts)); }
};

TEST_P(QtavlinkUnderFaults, ALateReplyIsNeverTakenByTheNextCommand) {
  ASSERT_EQ(open(1), 1);
  sim_.set_load(1.0);
  const std::string old_weight = "W;S;+1.000;kg\r";
  ASSERT_EQ(q_.command("W"), old_weight);
  // 700 ms: later than the reply time-out of 450 ms.
  sim_.inject({sim::Fault::Kind::Late, 1, 700});
  EXPECT_EQ(q_.command("W").substr(0, 4), "ED;F");
  sim_.set_load(2.0);
  EXPECT_NE(q_.command("W"), old_weight);
  EXPECT_EQ(q_.command("W"), "W;S;+2.000;kg\r");
}

TEST_P(QtavlinkUnderFaults, ADribblingReplyEndsWithinTheTelegramBound) {
  ASSERT_EQ(open(1), 1);
  sim_.inject(kDribble);
  const auto start = Clock::now();
  EXPECT_EQ(q_.command("W").substr(0, 4), "ED;F");
  // One attempt of 450 ms; the whole reply would take about 9 s.
  EXPECT_LT(Clock::now() - start, milliseconds(4000));
}

TEST_P(QtavlinkUnderFaults, XbEndsTheWaitForADribblingReply) {
  // Enough attempts that only the abort ends the command within seconds.
  ASSERT_EQ(open(tcp() ? 15 : 3), 1);
  sim_.inject(kDribble);
  Clock::time_point aborted{};
  std::string abort_reply;
  std::thread aborter([&] {
    std::this_thread::sleep_for(milliseconds(200));
    aborted = Clock::now();
    abort_reply = q_.command("XB");
  });
  EXPECT_EQ(q_.command("W").substr(0, 4), "ED;F");
  const auto ended = Clock::now();
  aborter.join();
  EXPECT_EQ(abort_reply, "XB");
  EXPECT_LT(ended - aborted, milliseconds(1000));
}

INSTANTIATE_TEST_SUITE_P(Media, QtavlinkUnderFaults, ::testing::Values(Medium::Tcp, Medium::Pty),
                         [](const auto& param_info) { return param_info.param == Medium::Tcp ? "Tcp" : "Pty"; });

}  // namespace
}  // namespace qtav::test
