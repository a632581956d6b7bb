// Connection establishment and close against the simulated balance, over a
// pseudo-terminal and over loopback TCP.
#include <gtest/gtest.h>

#include <chrono>

#include "commlib/qtav/tests/sim_fixture.h"
#include "commlib/session.h"

namespace qtav {
namespace {

using test::SimBalanceTest;
using Ids = std::vector<int>;

// After the speed negotiation: readiness (54, then the bare telegram),
// parameter 40, clear error, ready polling, status, the balance data, the
// weight kind and the status.
const Ids kAfterNegotiation = {54, 85, 65, 48, 48, 53, 53, 10, 11, 12, 14, 13, 11, 12, 53, 53, 30, 30, 48};

// Takes `a` by value, so the caller's vector is left untouched and the result is a copy with `b`
// appended; the tests use it to put the speed-negotiation ids in front of kAfterNegotiation.
Ids concat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// True if any recorded frame has exactly this payload, in any position in the log; an empty log
// gives false.
bool has_payload(const std::vector<sim::QtavFrameRecord>& frames, const sim::qtav::Bytes& payload) {
  for (const auto& f : frames)
    if (f.payload == payload) return true;
  return false;
}

// Over the pseudo-terminal with a configured speed of 19200, open must negotiate first, so the log
// starts with 92 and 0 before the fixed post-negotiation sequence.
TEST_F(SimBalanceTest, SerialEstablishmentNegotiatesTheSpeed) {
  use_pty();
  ctx.settings.configured_speed = 19200;
  ASSERT_EQ(open(), 1);
  EXPECT_TRUE(balance().identified());
  EXPECT_EQ(sim.identifiers(), concat({92, 0}, kAfterNegotiation));
  // Id 92 arrives at 9600 baud; everything after it at the new speed.
  std::vector<std::uint32_t> speeds = sim.speeds();
  ASSERT_FALSE(speeds.empty());
  EXPECT_EQ(speeds.front(), 9600u);
  // Every frame after the first must use the configured speed; the index is streamed so a failure
  // names the frame.
  for (std::size_t i = 1; i < speeds.size(); ++i) EXPECT_EQ(speeds[i], 19200u) << i;
  // The simulated balance keeps code 2 after this switch; the close test expects 0 once the line
  // is back at 9600.
  EXPECT_EQ(sim.state().speed_code, 2);
  // The readiness check sends a telegram of the command byte alone.
  EXPECT_TRUE(has_payload(sim.frames(), {0x01}));
  EXPECT_EQ(balance().device_error(), 0);
  EXPECT_FALSE(balance().establishing());
}

// Only the close traffic is checked because the log is cleared after open: 92 goes out at 38400,
// then 0 at 9600, and establishing() is true again.
TEST_F(SimBalanceTest, CloseReturnsTheBalanceAndTheLineTo9600) {
  use_pty();
  ctx.settings.configured_speed = 38400;
  ASSERT_EQ(open(), 1);
  sim.clear_log();
  EXPECT_EQ(kEngineTable.close(ctx), 0);
  EXPECT_EQ(sim.identifiers(), (Ids{92, 0}));
  EXPECT_EQ(sim.speeds(), (std::vector<std::uint32_t>{38400, 9600}));
  EXPECT_EQ(sim.state().speed_code, 0);
  EXPECT_TRUE(balance().establishing());
}

// Over TCP the log is exactly kAfterNegotiation with no 92/0 prefix, and close sends nothing
// because there is no line speed to restore.
TEST_F(SimBalanceTest, TcpEstablishmentHasNoSpeedNegotiation) {
  use_tcp();
  ASSERT_EQ(open(), 1);
  EXPECT_TRUE(balance().identified());
  EXPECT_EQ(sim.identifiers(), kAfterNegotiation);
  sim.clear_log();
  kEngineTable.close(ctx);
  EXPECT_TRUE(sim.identifiers().empty());
}

TEST_F(SimBalanceTest, NakedModeSendsNothingAndIsIdentified) {
  use_pty();
  ctx.settings.naked = true;
  ASSERT_EQ(open(), 1);
  EXPECT_TRUE(balance().identified());
  // The frame log is checked after close, so it shows that neither open nor close sent anything.
  kEngineTable.close(ctx);
  EXPECT_TRUE(sim.frames().empty());
}

// Goes through session_open instead of the fixture's open() so that the reply text "OPENSTAT-6"
// and open_flag can be checked.
TEST_F(SimBalanceTest, SilentSerialBalanceGivesMinus6AndIdentificationError) {
  use_pty();
  sim.inject({sim::Fault::Kind::Silence, 1000});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(commlib::session_open(ctx, "COM3", ""), -6);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ctx.reply.view(), "OPENSTAT-6");
  EXPECT_EQ(balance().device_error(), 312);
  // Three negotiations of id 92, each with the establishment's two attempts.
  std::vector<sim::QtavFrameRecord> frames = sim.frames();
  // Six frames means three negotiations times two attempts, each carrying only id 92, so nothing
  // past the negotiation is tried.
  EXPECT_EQ(frames.size(), 6u);
  for (const auto& f : frames) EXPECT_EQ(f.ids, Ids{92});
  // The 10 s bound shows that the retries end instead of waiting on the silent balance
  // indefinitely.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(ctx.session.open_flag);
}

TEST_F(SimBalanceTest, SilentTcpBalanceGivesMinus6) {
  use_tcp();
  sim.inject({sim::Fault::Kind::Silence, 1000});
  EXPECT_EQ(commlib::session_open(ctx, "TCP IP", ""), -6);
  EXPECT_EQ(ctx.reply.view(), "OPENSTAT-6");
  // Over TCP the failure shows as a single id 54, because there is no negotiation to retry.
  EXPECT_EQ(sim.identifiers(), Ids{54});
}

TEST_F(SimBalanceTest, BalanceNotInModeOneIsRestartedAndNegotiatedAgain) {
  use_pty();
  sim.update([](sim::QtavState& s) { s.ready_mode = 2; });
  ASSERT_EQ(open(), 1);
  // Expected order: negotiation (92, 0), readiness 54, then 88, then negotiation again, then
  // kAfterNegotiation from its second element on, because its leading 54 has already been sent.
  EXPECT_EQ(sim.identifiers(), concat({92, 0, 54, 88, 92, 0}, Ids(kAfterNegotiation.begin() + 1, kAfterNegotiation.end())));
  EXPECT_EQ(sim.state().restarts, 1);
  EXPECT_TRUE(balance().identified());
}

TEST_F(SimBalanceTest, FailedBalanceDataSendsTheAbortTelegramAndSets312) {
  use_tcp();
  int reads = 0;
  // The reader is replaced by one that counts its calls and always returns 1, so every balance
  // data read fails.
  balance().balance_data_reader = [&reads] {
    ++reads;
    return 1;
  };
  EXPECT_EQ(open(), -6);
  // Two calls show that the read is tried twice before the abort telegram is sent.
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(has_payload(sim.frames(), {0x10, 0xDF, 0x00}));
  EXPECT_EQ(balance().device_error(), 312);
}

TEST_F(SimBalanceTest, ReadyPollingIsBounded) {
  use_tcp();
  sim.update([](sim::QtavState& s) { s.not_ready_polls = 1000000; });
  // With a 300 ms limit against a balance that is never ready, open still returns 1 but leaves the
  // balance unidentified instead of polling without end.
  balance().set_poll_limit_ms(300);
  EXPECT_EQ(open(), 1);
  EXPECT_FALSE(balance().identified());
}

TEST_F(SimBalanceTest, SecondOpenIsBusy) {
  use_tcp();
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(open(), -16);
}

TEST_F(SimBalanceTest, MissingPortIsBusy) {
  // A port the fixture does not serve gives the same -16 as a second open.
  port = "COM9";
  EXPECT_EQ(open(), -16);
}

TEST_F(SimBalanceTest, RestartAndResetEstablishAgain) {
  use_tcp();
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(balance().balance_restart(), 0);
  EXPECT_EQ(sim.state().restarts, 1);
  EXPECT_TRUE(balance().identified());
  EXPECT_EQ(balance().balance_reset(), 0);
  EXPECT_EQ(sim.state().resets, 1);
  EXPECT_TRUE(balance().identified());
  // A one-shot silence makes the next reset fail with 1, so the 0 returned earlier reflects real
  // replies.
  sim.inject({sim::Fault::Kind::Silence, 1});
  EXPECT_EQ(balance().balance_reset(), 1);
}

}  // namespace
}  // namespace qtav
