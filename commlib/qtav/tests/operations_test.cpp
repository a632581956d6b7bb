// Weight reads, tare, zero and preset tare through the engine against the
// simulated balance over TCP (and one weight read over a pseudo-terminal).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commlib/number_format.h"
#include "platform/files.h"
#include "commlib/qtav/tests/sim_fixture.h"

namespace qtav {
namespace {

using test::SimBalanceTest;
using Ids = std::vector<int>;

// Parses text into a BalanceNumber; a parse result other than 1 is recorded as a failure naming
// the text, but the number is still returned.
BalanceNumber number(const char* text) {
  BalanceNumber n{};
  EXPECT_EQ(commlib::text_to_number(n, text), 1) << text;
  return n;
}

// Every test starts open over TCP with the simulator's log cleared, so sim.identifiers() holds
// only what the test itself sent.
class OperationsTest : public SimBalanceTest {
 protected:
  void SetUp() override {
    use_tcp();
    ASSERT_EQ(open(), 1);
    sim.clear_log();
  }
  // A weight reply of id 30 in `mode` (optional time limit).
  int weigh(std::string& text, int mode = kModeSingle, const char* limit = nullptr, int level = 0, int id = 30) {
    BalanceNumber n{};
    // The limit is parsed only when given; otherwise a null pointer, not a zero number, reaches
    // format_weight_reply, since "0" asks for an unlimited stable read while no limit reads once.
    if (limit) n = number(limit);
    return balance().format_weight_reply(text, nullptr, nullptr, id, mode, limit ? &n : nullptr, level);
  }
};

// Reply text is flag;signed value;unit: S for stable, D for unstable, N for kind 0 at level 0,
// digits set by decimals (12.5 with the default three gives +12.500), and empty text on any
// failure.
TEST_F(OperationsTest, WeightReplyTable) {
  struct Case {
    const char* name;
    std::function<void(sim::QtavState&)> setup;
    int result;
    const char* text;
  } cases[] = {
      {"stable kg", [](sim::QtavState& s) { s.load = 12.5; }, 0, "S;+12.500;kg"},
      {"dynamic", [](sim::QtavState& s) { s.load = 12.5; s.stable = false; }, 0, "D;+12.500;kg"},
      {"negative grams", [](sim::QtavState& s) { s.load = -0.25; s.unit = 2; s.decimals = 2; }, 0, "S;-0.25;g"},
      {"sign hidden", [](sim::QtavState& s) { s.load = 3; s.sign_hidden = true; s.decimals = 0; }, 0, "S; 3;kg"},
      {"blank unit", [](sim::QtavState& s) { s.load = 1; s.unit = 0; s.decimals = 1; }, 0, "S;+1.0;"},
      {"pieces", [](sim::QtavState& s) { s.load = 42; s.unit = 25; s.decimals = 0; }, 0, "S;+42;pcs"},
      {"kind 0 at level 0", [](sim::QtavState& s) { s.load = 1; s.value_kind = 0; s.decimals = 0; }, 0, "N;+1;kg"},
      {"not ready", [](sim::QtavState& s) { s.ready = false; }, kWeightNotReady, ""},
      {"no value", [](sim::QtavState& s) { s.no_value = true; }, kWeightNotReady, ""},
      {"kind 2", [](sim::QtavState& s) { s.value_kind = 2; }, kWeightNotReady, ""},
      {"overload", [](sim::QtavState& s) { s.overload = true; }, kWeightOverload, ""},
      {"underload", [](sim::QtavState& s) { s.underload = true; }, kWeightUnderload, ""},
  };
  for (const Case& c : cases) {
    sim.update([&](sim::QtavState& s) {
      // Each case starts from a default state, so flags set by an earlier case, such as ready =
      // false, cannot leak into it.
      s = sim::QtavState{};
      c.setup(s);
    });
    std::string text;
    EXPECT_EQ(weigh(text), c.result) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// Id 30 is sent as 30 at level 0 and as 31 at levels 2 and 4, id 32 at level 1 becomes 33, id 34
// at level 2 stays 34, and every read ends with 48.
TEST_F(OperationsTest, LevelsChooseTheIdentifiers) {
  struct Case {
    int id, level;
    Ids sent;
  } cases[] = {{30, 0, {30, 48}}, {30, 2, {31, 48}}, {30, 4, {31, 48}}, {32, 1, {33, 48}}, {34, 2, {34, 48}}};
  for (const Case& c : cases) {
    sim.clear_log();
    std::string text;
    weigh(text, kModeSingle, nullptr, c.level, c.id);
    EXPECT_EQ(sim.identifiers(), c.sent) << c.id << "/" << c.level;
  }
}

TEST_F(OperationsTest, StatusCopyAndKind) {
  sim.set_load(2.0);
  std::string text;
  int kind = -1;
  WeightStatusCopy copy{};
  // kModeStatus fills both kind and the status copy; the copy renders as 22 hex digits, eleven
  // bytes, and the kind is also kept with the balance's stored weight.
  EXPECT_EQ(balance().format_weight_reply(text, &kind, &copy, 30, kModeStatus, nullptr, 0), 0);
  EXPECT_EQ(kind, 3);
  const std::string hex = commlib::status_copy_hex(copy);
  EXPECT_EQ(hex.size(), 22u);
  EXPECT_EQ(hex.substr(0, 6), "304343");  // 3 decimals; '+' and kg; stable, kind 3
  EXPECT_EQ(hex.substr(10, 2), "01");     // status byte 2: ready
  EXPECT_EQ(balance().kept_weight().kind(), 3);
}

TEST_F(OperationsTest, BalanceErrorGivesResult3AndTheNumber) {
  sim.set_error(254);
  std::string text;
  EXPECT_EQ(weigh(text), kWeightBalanceError);
  EXPECT_EQ(balance().device_error(), 254);
  sim.set_error(7);
  EXPECT_EQ(weigh(text, kModeStatus), kWeightBalanceError);
  EXPECT_EQ(balance().device_error(), 7);
}

TEST_F(OperationsTest, OverloadOnlyMattersForWeightIdentifiers) {
  sim.update([](sim::QtavState& s) {
    s.overload = true;
    s.tare = 1.5;
  });
  std::string text;
  // Overload fails only the weight read of id 30; id 34 still answers, with the simulator's tare
  // as value and unit and no stability letter.
  EXPECT_EQ(weigh(text, kModeSingle, nullptr, 0, 30), kWeightOverload);
  EXPECT_EQ(weigh(text, kModeSingle, nullptr, 0, 34), 0);
  EXPECT_EQ(text, "+1.500;kg");
}

TEST_F(OperationsTest, TimeLimitsOfTheStableRead) {
  std::string text;
  sim.set_load(1.0, false);
  // With the load unstable, a 0.3 limit ends in kWeightLimitExpired and a negative one in
  // kWeightNotStable; a stable load read within a 5 limit succeeds.
  EXPECT_EQ(weigh(text, kModeStable, "0.3"), kWeightLimitExpired);
  EXPECT_EQ(weigh(text, kModeStable, "-1"), kWeightNotStable);
  sim.clear_log();
  EXPECT_EQ(weigh(text, kModeStable), kWeightNotStable);  // no limit: one reading
  EXPECT_EQ(sim.identifiers(), (Ids{30, 48}));
  sim.set_load(1.0, true);
  EXPECT_EQ(weigh(text, kModeStable, "5"), 0);
  EXPECT_EQ(text, "S;+1.000;kg");
}

TEST_F(OperationsTest, AnExpiredLimitDoesNotCutALaterReadShort) {
  std::string text;
  sim.set_load(1.0, false);
  // After an expired limit, an unlimited read must keep going through all 30 unstable readings;
  // unstable_reads at 0 shows the old deadline did not end it early.
  EXPECT_EQ(weigh(text, kModeStable, "0.1"), kWeightLimitExpired);
  sim.update([](sim::QtavState& s) {
    s.stable = true;
    s.unstable_reads = 30;
  });
  EXPECT_EQ(weigh(text, kModeStable, "0"), 0);
  EXPECT_EQ(sim.state().unstable_reads, 0);
}

TEST_F(OperationsTest, AbortEndsAnUnlimitedStableRead) {
  sim.set_load(1.0, false);
  std::thread aborter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine().request_abort();
  });
  std::string text;
  // A limit of "0" waits indefinitely, so the abort from the other thread is the only way out and
  // yields kWeightBalanceError; clear_abort is needed before the next read, as the flag otherwise
  // stays set.
  EXPECT_EQ(weigh(text, kModeStable, "0"), kWeightBalanceError);
  aborter.join();
  engine().clear_abort();
  sim.set_load(1.0, true);
  EXPECT_EQ(weigh(text), 0);
}

TEST_F(OperationsTest, TareAndZero) {
  sim.set_load(5.0);
  // Tare with mode 2 first writes parameter 5, so its first byte becomes 2, then sends the tare;
  // afterwards the 5.0 load reads back as zero.
  EXPECT_EQ(balance().tare_zero(kFnTare, 2, nullptr), 0);
  Ids ids = sim.identifiers();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(Ids(ids.begin(), ids.begin() + 2), (Ids{86, 20}));  // parameter 5 := mode, then the tare
  EXPECT_EQ(sim.state().parameters[5][0], 2);
  EXPECT_EQ(sim.state().tares, 1);
  std::string text;
  EXPECT_EQ(weigh(text), 0);
  EXPECT_EQ(text, "S;+0.000;kg");
  EXPECT_EQ(balance().tare_zero(kFnZero, 1, nullptr), 0);
  EXPECT_EQ(sim.state().zeros, 1);
  // A negative limit skips the three new-value waits.
  sim.clear_log();
  BalanceNumber negative = number("-1");
  EXPECT_EQ(balance().tare_zero(kFnTare, 1, &negative), 0);
  EXPECT_EQ(sim.identifiers(), (Ids{86, 20}));
  sim.inject({sim::Fault::Kind::ErrorReply, 2, 0, 0x99});
  EXPECT_EQ(balance().tare_zero(kFnTare, 1, nullptr), 1);
}

TEST_F(OperationsTest, ClearAndCancelTare) {
  // clear_tare_memory returns 1 for kFnZero without sending anything and 0 for kFnTare1; with both
  // cancel calls, the sequence sends exactly 19, 21 and 27.
  EXPECT_EQ(balance().clear_tare_memory(kFnZero), 1);
  EXPECT_TRUE(sim.identifiers().empty());
  EXPECT_EQ(balance().clear_tare_memory(kFnTare1), 0);
  EXPECT_EQ(balance().cancel_tare_function(kFnTare), 1);
  EXPECT_EQ(balance().cancel_tare_function(kFnTare2), 1);
  EXPECT_EQ(sim.identifiers(), (Ids{19, 21, 27}));
}

TEST_F(OperationsTest, PresetTare) {
  // A negative preset returns 5 before anything is sent; with kind 2 the call returns 1 and never
  // sends id 29; with the kind reset, 1.25 lands in preset slot 0.
  EXPECT_EQ(balance().set_preset_tare(number("-1"), kFnPreset1), 5);
  EXPECT_TRUE(sim.identifiers().empty());
  sim.update([](sim::QtavState& s) { s.value_kind = 2; });
  EXPECT_EQ(balance().set_preset_tare(number("1"), kFnPreset1), 1);
  for (int id : sim.identifiers()) EXPECT_NE(id, 29);
  sim.update([](sim::QtavState& s) {
    s.value_kind.reset();
    s.load = 3.0;
    s.tare = 0.5;
  });
  EXPECT_EQ(balance().set_preset_tare(number("1.25"), kFnPreset1), 0);
  EXPECT_TRUE(sim.state().preset_set[0]);
  EXPECT_DOUBLE_EQ(sim.state().preset[0], 1.25);
}

TEST_F(OperationsTest, NewValueWaitIsBounded) {
  // Against an hour-long measuring cycle, the 300 poll limit is what ends await_new_value with the
  // link time-out result.
  sim.update([](sim::QtavState& s) { s.measuring_cycle_ms = 3600 * 1000; });
  balance().set_poll_limit_ms(300);
  EXPECT_EQ(balance().await_new_value(), kLinkBase + kLinkTimeout);
}

TEST_F(OperationsTest, SpeedOperationsOverTcp) {
  // Over TCP both speed calls return 1 without sending any identifier, and the read reports 9600.
  EXPECT_EQ(balance().set_balance_baud(19200), 1);
  EXPECT_EQ(balance().negotiate_baud(19200), 1);
  EXPECT_TRUE(sim.identifiers().empty());
  EXPECT_EQ(balance().read_balance_baud(), 9600);
}

TEST_F(OperationsTest, PresetTareFromWeight) {
  sim.update([](sim::QtavState& s) {
    s.load = 2.0;
    s.tare = 0.5;
  });
  // The preset tare record (id 28 with 1: 0) plus the weight of id 31 with
  // level 2 (this balance answers the net weight, 1.5) plus the number.
  EXPECT_EQ(balance().preset_tare_from_weight(number("0.25"), kFnPreset1), 0);
  const Ids ids = sim.identifiers();
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(Ids(ids.begin(), ids.begin() + 4), (Ids{28, 48, 31, 48}));
  EXPECT_TRUE(sim.state().preset_set[0]);
  // 1.5 net plus the 0.25 given is 1.75.
  EXPECT_NEAR(sim.state().preset[0], 1.75, 1e-6);
}

TEST_F(SimBalanceTest, SpeedCodesOverThePseudoTerminal) {
  use_pty();
  ASSERT_EQ(open(), 1);
  sim.clear_log();
  // Each accepted speed becomes the simulator's speed code and the line speed: 38400 is code 3,
  // and code 2 reads back as 19200.
  EXPECT_EQ(balance().set_balance_baud(4800), 1);  // counts as 9600: code 0
  EXPECT_EQ(sim.state().speed_code, 0);
  EXPECT_EQ(sim.speeds().back(), 9600u);
  EXPECT_EQ(balance().set_balance_baud(38400), 1);
  EXPECT_EQ(sim.state().speed_code, 3);
  EXPECT_EQ(sim.speeds().back(), 38400u);
  EXPECT_EQ(balance().read_balance_baud(), 38400);
  sim.update([](sim::QtavState& s) { s.speed_code = 2; });
  EXPECT_EQ(balance().read_balance_baud(), 19200);
}

TEST_F(SimBalanceTest, RetriesAreTracedInTheProtocolFile) {
  ctx.working_dir = plat::make_private_temp_dir("qtav-log-");
  use_pty();
  ASSERT_EQ(open(), 1);
  // The PO command with a file name opens the protocol file in working_dir, and its reply must be
  // PO.
  char po[] = "PO;qtav.pro\r";
  kEngineTable.command(ctx, po, static_cast<int>(sizeof po - 1));
  ASSERT_EQ(ctx.reply.view(), "PO");
  // Two bad checksums cost two retries, each traced as one Retry marker, and the read still
  // succeeds with no device error.
  sim.inject({sim::Fault::Kind::BadSum, 2});
  std::string text;
  EXPECT_EQ(balance().format_weight_reply(text, nullptr, nullptr, 30, kModeSingle, nullptr, 0), 0);
  std::optional<std::string> file = plat::read_file(plat::join_path(ctx.working_dir, "qtav.pro"));
  ASSERT_TRUE(file);
  const std::string& log = *file;
  std::size_t retries = 0;
  for (std::size_t at = log.find("/* Retry */\n"); at != std::string::npos; at = log.find("/* Retry */\n", at + 1))
    ++retries;
  EXPECT_EQ(retries, 2u);
  EXPECT_EQ(balance().device_error(), 0);
  kEngineTable.close(ctx);
  plat::remove_tree(ctx.working_dir);
}

TEST_F(OperationsTest, TcpReplyInPiecesIsCollected) {
  sim.set_load(4.25);
  // The weight reply arrives over TCP split into pieces and must still be joined into one
  // telegram.
  sim.inject({sim::Fault::Kind::Pieces, 1, 5, 1});
  std::string text;
  EXPECT_EQ(weigh(text), 0);
  EXPECT_EQ(text, "S;+4.250;kg");
}

TEST_F(SimBalanceTest, LateReplyDoesNotAnswerTheNextCommand) {
  use_pty();
  ASSERT_EQ(open(), 1);
  sim.set_load(1.0);
  sim.inject({sim::Fault::Kind::Late, 1, 600});
  std::string text;
  EXPECT_EQ(balance().format_weight_reply(text, nullptr, nullptr, 30, kModeSingle, nullptr, 0), 0);
  EXPECT_EQ(text, "S;+1.000;kg");
  // The late reply answered the second attempt; the balance's own answer to
  // that attempt follows at once and finds no telegram waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sim.set_load(2.0);
  EXPECT_EQ(balance().format_weight_reply(text, nullptr, nullptr, 30, kModeSingle, nullptr, 0), 0);
  EXPECT_EQ(text, "S;+2.000;kg");
}

TEST_F(SimBalanceTest, WeightOverThePseudoTerminalAndExhaustedAttempts) {
  use_pty();
  ctx.settings.configured_speed = 57600;
  ASSERT_EQ(open(), 1);
  sim.set_load(7.5);
  std::string text;
  EXPECT_EQ(balance().format_weight_reply(text, nullptr, nullptr, 30, kModeSingle, nullptr, 0), 0);
  EXPECT_EQ(text, "S;+7.500;kg");
  EXPECT_EQ(sim.speeds().back(), 57600u);
  // The error is cleared first so the 311 below comes from this read: three bad checksums exhaust
  // the attempts, and the engine keeps the checksum link result.
  balance().clear_device_error();
  sim.inject({sim::Fault::Kind::BadSum, 3});
  EXPECT_EQ(balance().format_weight_reply(text, nullptr, nullptr, 30, kModeSingle, nullptr, 0), kWeightBalanceError);
  EXPECT_EQ(balance().device_error(), 311);
  EXPECT_EQ(engine().last_result(), kLinkBase + kLinkChecksumError);
}

}  // namespace
}  // namespace qtav
