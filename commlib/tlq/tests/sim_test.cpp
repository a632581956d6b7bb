// Tlqlink.dll end to end against the simulated TLQ balance, over loopback
// TCP and over a pseudo-terminal: the commands of the library with the
// balance's answers, its status lines and injected faults (late and
// dribbling lines), and "XB" sent from a second thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commlib/tlq/tests/tlq_library.h"
#include "sim/tlq_sim.h"

namespace tlq::test {
namespace {

enum class Medium { Tcp, Pty };

class TlqWithSimulator : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    sim_.set_load(12.345);
    if (tcp()) {
      ASSERT_TRUE(sim_.start_tcp()) << sim_.error();
    } else {
      ASSERT_TRUE(sim_.start_pty("COM6")) << sim_.error();
    }
  }

  bool tcp() const { return GetParam() == Medium::Tcp; }
  int open(const std::string& speed = "9600") {
    if (tcp()) return library_.open("TCP IP", tcp_modus(sim_.tcp_port()));
    return library_.open("COM6", "/b " + speed);
  }
  // What a weight command answers when the balance prints nothing more:
  // no line on a serial line, a failed exchange over TCP.
  std::string no_line(const std::string& command) const {
    return tcp() ? "EF;T;" + command + "\r" : "ED;F;310\r";
  }

  sim::TlqSim sim_;
  TlqLibrary library_;
};

TEST_P(TlqWithSimulator, WeighsTaresAndReportsStatusLines) {
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(library_.command("W"), "W;S;+12.345;g\r");
  EXPECT_EQ(library_.command("WS"), "WS;S;+12.345;g;3042400000810820000000\r");
  EXPECT_EQ(library_.command("WT"), "WT;S;+12.345;g;0\r");
  EXPECT_EQ(library_.command("T;D"), "T\r");
  EXPECT_EQ(sim_.state().tares, 1);
  EXPECT_EQ(library_.command("W"), "W;S;+0.000;g\r");
  sim_.update([](sim::TlqState& s) {
    s.long_lines = true;
    s.label = "N1";
    s.unit = 3;
  });
  EXPECT_EQ(library_.command("WS"), "WS;S;+0.000;kg;3043460000810820000000\r");
  EXPECT_EQ(library_.command("T;R"), "T\r");
  EXPECT_EQ(sim_.state().tares, 1);

  const std::pair<void (*)(sim::TlqState&), const char*> kStatus[] = {
      {[](sim::TlqState& s) { s.overload = true; }, "W;H;;X;\r"},
      {[](sim::TlqState& s) { s.underload = true; }, "W;L\r"},
      {[](sim::TlqState& s) { s.error = 254; }, "ED;F\r"},
      {[](sim::TlqState& s) { s.blank = true; }, "EF;B;W\r"},
      {[](sim::TlqState& s) { s.adjusting = true; }, "EF;B;W\r"},
  };
  for (const auto& [change, reply] : kStatus) {
    sim_.update([&](sim::TlqState& s) {
      s = sim::TlqState{};
      change(s);
    });
    EXPECT_EQ(library_.command("W"), reply);
  }
  sim_.update([](sim::TlqState& s) { s = sim::TlqState{}; s.load = 1.5; s.stable = false; });
  EXPECT_EQ(library_.command("W"), "W;D;+1.500;kg\r");  // the last stable unit stays
}

TEST_P(TlqWithSimulator, InformationSettingsKeyboardAndRestart) {
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(library_.command("SI;M"), "SI;TLQ SIM 1.00\r\n\r");
  EXPECT_EQ(library_.command("SI;N"), "SI;SNR 0012345\r\n\r");
  EXPECT_EQ(library_.command("BS;W;M;3"), "BS\r");
  EXPECT_EQ(library_.command("KB;L"), "KB\r");
  EXPECT_EQ(library_.command("SD;R"), "SD");
  EXPECT_EQ(library_.command("SI;D"), "SI;3,6,2,4\r");
  EXPECT_EQ(library_.command("ZZ"), "EF;U;ZZ\r");
  ASSERT_TRUE(sim_.wait_for_commands(6, 5000));
  EXPECT_EQ(sim_.state().setting, 3);
  EXPECT_TRUE(sim_.state().keyboard_locked);
  EXPECT_EQ(sim_.state().restarts, 1);
  EXPECT_EQ(library_.command("KB;F"), "KB\r");
  ASSERT_TRUE(sim_.wait_for_commands(7, 5000));
  EXPECT_FALSE(sim_.state().keyboard_locked);
}

TEST_P(TlqWithSimulator, StableReadingWaitsForTheContinuousLines) {
  ASSERT_EQ(open(), 1);
  sim_.update([](sim::TlqState& s) {
    s.mode = sim::TlqMode::Continuous;
    s.interval_ms = 50;
    s.unstable_prints = 4;
  });
  EXPECT_EQ(library_.command("W;S;10"), "W;S;+12.345;g\r");
  sim_.update([](sim::TlqState& s) {
    s.long_lines = true;
    s.unstable_prints = 4;
  });
  EXPECT_EQ(library_.command("W;S;10"), "W;S;+12.345;g\r");
  sim_.update([](sim::TlqState& s) { s.stable = false; });
  EXPECT_EQ(library_.command("W;S;0.4"), "EF;T;W\r");
}

// A moving balance that prints only on request sends one unstable line per
// print: the end of the limit is the time-out, never a failed line.
TEST_P(TlqWithSimulator, StableReadingOfAMovingBalanceThatPrintsOnRequestTimesOut) {
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(library_.command("W"), "W;S;+12.345;g\r");
  sim_.set_load(3.5, false);
  EXPECT_EQ(library_.command("WS;S;2"), "EF;T;WS\r");
  EXPECT_EQ(library_.command("W;S"), "EF;T;W\r");
  EXPECT_EQ(library_.command("W"), "W;D;+3.500;g\r");
  sim_.set_load(3.5, true);
  EXPECT_EQ(library_.command("WS;S;2").rfind("WS;S;+3.500;g;", 0), 0u);
  sim_.set_load(3.5, false);
  EXPECT_EQ(library_.command("T;S;0.5"), "EF;T;T\r");
}

TEST_P(TlqWithSimulator, FaultsOfTheLineAreReported) {
  ASSERT_EQ(open(), 1);
  sim_.inject({sim::Fault::Kind::Partial, 1, 0, 8, 0, "", -1, "P"});
  EXPECT_EQ(library_.command("W"), no_line("W"));
  sim_.inject({sim::Fault::Kind::Raw, 1, 0, 0, 0, "12.345 g\r\n", -1, "P"});
  EXPECT_EQ(library_.command("W"), no_line("W"));
  sim_.inject({sim::Fault::Kind::Late, 1, 200, 0, 0, "", -1, "P"});
  EXPECT_EQ(library_.command("W"), "W;S;+12.345;g\r");
  sim_.set_mode(sim::TlqMode::Silent);
  EXPECT_EQ(library_.command("W"), no_line("W"));
  EXPECT_EQ(library_.command("T;D"), tcp() ? "EF;T;T\r" : "ED;F;310\r");
  EXPECT_EQ(library_.command("SI;M"), "EF;T;SI\r");
}

// An information command answers with the balance's answer to it alone:
// never a line that was waiting (a print line sent twice), never a line
// the balance prints on its own meanwhile, never the rest of a line too
// long to take; a NUL in the line is left out, not the rest after it.
TEST_P(TlqWithSimulator, InformationAnswersBelongToTheirCommand) {
  ASSERT_EQ(open(), 1);
  const std::string model = "SI;TLQ SIM 1.00\r\n\r", serial = "SI;SNR 0012345\r\n\r";
  sim_.inject({sim::Fault::Kind::Twice, 1, 0, 0, 0, "", -1, "P"});
  EXPECT_EQ(library_.command("W"), "W;S;+12.345;g\r");
  EXPECT_EQ(library_.command("SI;M"), model);
  sim_.inject({sim::Fault::Kind::Twice, 1, 0, 0, 0, "", -1, "P"});
  EXPECT_EQ(library_.command("W"), "W;S;+12.345;g\r");
  EXPECT_EQ(library_.command("SI;N"), serial);

  sim_.update([](sim::TlqState& s) {
    s.mode = sim::TlqMode::Continuous;
    s.interval_ms = 15;
  });
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(library_.command("SI;M"), model) << i;
    EXPECT_EQ(library_.command("SI;N"), serial) << i;
  }
  sim_.set_mode(sim::TlqMode::PerPrint);

  const std::string long_text(200, 'L');
  const std::string too_long(300, 'X');
  const struct {
    std::string info1;
    int split_at;  // the answer comes in two writes 300 ms apart (0: in one)
    std::string reply;
  } kAnswers[] = {
      {long_text, 120, "SI;" + long_text + "\r\n\r"},
      {too_long, 0, "ED;F;310\r"},
      {too_long, 200, "ED;F;310\r"},
      {too_long, 270, "ED;F;310\r"},
      {std::string("TLQ SIM\0 1.00", 13), 0, model},
  };
  for (const auto& a : kAnswers) {
    SCOPED_TRACE(a.info1.size());
    sim_.update([&](sim::TlqState& s) { s.info1 = a.info1; });
    if (a.split_at > 0) sim_.inject({sim::Fault::Kind::Split, 1, 300, a.split_at, 0, "", -1, "x1_"});
    EXPECT_EQ(library_.command("SI;M"), a.reply);
    EXPECT_EQ(library_.command("SI;N"), serial);
  }
}

// A balance that moves while the unit opens, and prints only on request,
// sends one unstable line per print: the probe gives 2 at the end of its
// 10 s on either medium (never a TCP time-out), and the weight group waits
// for a probe that sees a stable line.
TEST_P(TlqWithSimulator, ProbeOfAMovingBalanceGives2) {
  sim_.set_load(3.5, false);
  EXPECT_EQ(open(), 2);
  EXPECT_EQ(library_.command("W"), "ED;I\r");
  sim_.set_load(3.5, true);
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(library_.command("W"), "W;S;+3.500;g\r");
}

// A silent serial probe takes 10 s (see TlqOverSerial); a serial line
// cannot be closed by the balance: these run over TCP only.
class TlqWithSimulatorOverTcp : public TlqWithSimulator {};

TEST_P(TlqWithSimulatorOverTcp, ProbeRefusesTheWeightGroupOfASilentBalance) {
  sim_.set_mode(sim::TlqMode::Silent);
  EXPECT_EQ(open(), SCALE_ERR_TCP_TIMEOUT);
  EXPECT_EQ(library_.command("W"), "ED;I\r");
  sim_.set_mode(sim::TlqMode::PerPrint);
  EXPECT_EQ(open(), 1);
  EXPECT_EQ(library_.command("W"), "W;S;+12.345;g\r");
}

TEST_P(TlqWithSimulator, WorksAtTheLineRate) {
  sim_.set_line_rate(true, 2400);
  ASSERT_EQ(open("2400"), 1);
  EXPECT_EQ(library_.command("W"), "W;S;+12.345;g\r");
  EXPECT_EQ(library_.command("SI;M"), "SI;TLQ SIM 1.00\r\n\r");
  if (!tcp()) {
    for (std::uint32_t speed : sim_.speeds()) EXPECT_EQ(speed, 2400u);
    for (const sim::TlqCommandRecord& c : sim_.commands()) EXPECT_TRUE(c.line.parity_odd) << c.text;
  }
}

TEST_P(TlqWithSimulatorOverTcp, AClosedConnectionAnswersAnError) {
  ASSERT_EQ(open(), 1);
  sim_.set_mode(sim::TlqMode::Closing);
  EXPECT_EQ(library_.command("W"), "EF;T;W\r");
  EXPECT_EQ(library_.command("W"), "EF;T;W\r");
}

// A line later than the line's time-out (1450 ms over TCP, 500 ms for the
// first character on a serial line) never answers the next command.
TEST_P(TlqWithSimulator, ALateLineIsNeverTakenByTheNextCommand) {
  ASSERT_EQ(open(), 1);
  const std::string old_weight = "W;S;+12.345;g\r";
  sim_.inject({sim::Fault::Kind::Late, 1, tcp() ? 1800 : 800, 0, 0, "", -1, "P"});
  EXPECT_EQ(library_.command("W"), no_line("W"));
  sim_.set_load(2.0);
  EXPECT_NE(library_.command("W"), old_weight);
  EXPECT_EQ(library_.command("W"), "W;S;+2.000;g\r");
}

// A character every 440 ms: the line read gives up after about 1.5 s,
// where the whole line would take 7 s.
TEST_P(TlqWithSimulator, ADribblingLineEndsWithinTheLineBound) {
  ASSERT_EQ(open(), 1);
  sim_.inject({sim::Fault::Kind::Pieces, 1, 440, 1, 0, "", -1, "P"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.command("W"), no_line("W"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
}

// "XB" is an ordinary command to Tlqlink: sent again and again from a second
// thread while another weighs, each caller still gets its own replies.
TEST_P(TlqWithSimulator, AWeigherAndAnXbThreadEachGetTheirOwnReplies) {
  ASSERT_EQ(open(), 1);
  const std::string weight = "W;S;+12.345;g\r";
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
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tcp() ? 2000 : 3000);
  while (std::chrono::steady_clock::now() < end) {
    if (library_.command("W") == weight) ++weights;
    else ++foreign_to_weigher;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the other thread in
  }
  weighing = false;
  aborter.join();
  EXPECT_EQ(foreign_to_weigher, 0);
  EXPECT_EQ(foreign_to_abort, 0);
  EXPECT_GT(weights, 0);
  EXPECT_GT(aborts, 0);
}

// A close from a second thread while a command reads waits for the command,
// which keeps its own reply; nothing of the link is freed under it.
TEST_P(TlqWithSimulator, ACloseDuringACommandWaitsForIt) {
  ASSERT_EQ(open(), 1);
  sim_.set_load(4.0, false);
  std::string weight_reply;
  std::thread weigher([&] { weight_reply = library_.command("W;S;1.5"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stable read is running
  EXPECT_EQ(library_.close(), 0);
  weigher.join();
  EXPECT_EQ(weight_reply, "EF;T;W\r");
  EXPECT_EQ(library_.command("W"), no_line("W"));  // no link after the close
  sim_.set_load(4.0, true);
  ASSERT_EQ(open(), 1);
  EXPECT_EQ(library_.command("W"), "W;S;+4.000;g\r");
}

// Opens from a second thread never leave their "OPENSTAT" text as the reply
// of a command running meanwhile.
TEST_P(TlqWithSimulator, ACommandRacingOpensGetsItsOwnReply) {
  ASSERT_EQ(open(), 1);
  std::atomic<bool> opening{true};
  std::atomic<int> opens{0};
  std::thread opener([&] {
    while (opening) {
      if (open() == 1) ++opens;
    }
  });
  int own = 0, foreign = 0;
  std::string example;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tcp() ? 1500 : 3000);
  while (std::chrono::steady_clock::now() < end) {
    const std::string reply = library_.command("SI;D");
    if (reply == "SI;3,6,2,4\r") {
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
  EXPECT_EQ(library_.command("W"), "W;S;+12.345;g\r");
}

INSTANTIATE_TEST_SUITE_P(Media, TlqWithSimulator, ::testing::Values(Medium::Tcp, Medium::Pty),
                         [](const auto& param_info) { return param_info.param == Medium::Tcp ? "Tcp" : "Pty"; });
INSTANTIATE_TEST_SUITE_P(Media, TlqWithSimulatorOverTcp, ::testing::Values(Medium::Tcp),
                         [](const auto&) { return "Tcp"; });

}  // namespace
}  // namespace tlq::test
