// The simulated TLQ balance on real loopback TCP and a real pseudo-terminal.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "sim/tests/host_side.h"
#include "sim/tlq_sim.h"

using namespace sim;
using simtest::Host;

namespace {

const std::string kPrint = "\x1bP\r\n";

class TlqSimTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start_tcp()) << sim.error();
    ASSERT_TRUE(host.connect_tcp(sim.tcp_port()));
    // Every test starts from a load of 12.345 g, which prints as "+   12.345 g  ".
    sim.set_load(12.345);
  }
  TlqSim sim;
  Host host;
};

}  // namespace

TEST_F(TlqSimTcp, PrintsOneLinePerPrintCommand) {
  host.send(kPrint);
  EXPECT_EQ(host.read_line('\n', 2000), "+   12.345 g  \r\n");
  sim.update([](TlqState& s) { s.long_lines = true; });
  host.send(kPrint);
  EXPECT_EQ(host.read_line('\n', 2000), "B     +   12.345 g  \r\n");
  // Tare and print go in one send; the tare makes the net 0 and switches the label to N.
  host.send("\x1bT\r\n" + kPrint);
  EXPECT_EQ(host.read_line('\n', 2000), "N     +    0.000 g  \r\n");
  // Every command is logged in order; the three prints are both counted and kept.
  EXPECT_EQ(sim.command_texts(), (std::vector<std::string>{"P", "P", "T", "P"}));
  EXPECT_EQ(sim.state().prints, 3);
  EXPECT_EQ(sim.printed().size(), 3u);
}

TEST_F(TlqSimTcp, TheLogsKeepTheirNewestEntriesWithinTheLimit) {
  // A limit of 2 keeps only the newest two commands, M and P. K and L still took effect, and
  // setting ends at 3 from M.
  sim.set_log_limit(2);
  for (const char* c : {"K", "L", "M"}) host.send(std::string("\x1b") + c + "\r\n");
  host.send(kPrint);
  EXPECT_EQ(host.read_line('\n', 2000), "+   12.345 g  \r\n");
  EXPECT_EQ(sim.command_texts(), (std::vector<std::string>{"M", "P"}));
  EXPECT_EQ(sim.state().setting, 3);
}

TEST_F(TlqSimTcp, InformationKeyboardSettingAndRestart) {
  host.send("\x1bx1_\r\n");
  EXPECT_EQ(host.read_line('\n', 2000), "TLQ SIM 1.00\r\n");
  host.send("\x1bO\r\n\x1bN\r\n\x1bS\r\n");
  // The four commands include the earlier x1_. O locks the keyboard, N sets 4 and S counts a
  // restart.
  ASSERT_TRUE(sim.wait_for_commands(4, 2000));
  EXPECT_TRUE(sim.state().keyboard_locked);
  EXPECT_EQ(sim.state().setting, 4);
  EXPECT_EQ(sim.state().restarts, 1);
  EXPECT_TRUE(host.read_exact(1, 100).empty());  // none of these prints anything
}

TEST_F(TlqSimTcp, ContinuousModePrintsWithoutBeingAsked) {
  sim.update([](TlqState& s) {
    s.mode = TlqMode::Continuous;
    // With a 20 ms interval, lines arrive without the host sending anything.
    s.interval_ms = 20;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host.read_line('\n', 2000), "+   12.345 g  \r\n");
}

TEST_F(TlqSimTcp, SilentAndClosingModes) {
  sim.set_mode(TlqMode::Silent);
  host.send(kPrint);
  // Waiting for the command confirms that it arrived before checking that nothing came back.
  ASSERT_TRUE(sim.wait_for_commands(1, 2000));
  EXPECT_TRUE(host.read_exact(1, 200).empty());
  sim.set_mode(TlqMode::Closing);
  host.send(kPrint);
  EXPECT_TRUE(host.peer_closed(2000));
}

TEST_F(TlqSimTcp, PartialMalformedAndLateLines) {
  // Partial sends only the first 8 characters of the line. Raw sends the given text in place of
  // the line, Late holds it back by 400 ms, and Silence drops one answer; each fault lasts one
  // command.
  sim.inject({Fault::Kind::Partial, 1, 0, 8});
  host.send(kPrint);
  EXPECT_EQ(simtest::Bytes(host.read_until_quiet(200, 2000)).size(), 8u);
  sim.inject({Fault::Kind::Raw, 1, 0, 0, 0, "+ 12.3x g\r\n"});
  host.send(kPrint);
  EXPECT_EQ(host.read_line('\n', 2000), "+ 12.3x g\r\n");
  sim.inject({Fault::Kind::Late, 1, 400});
  host.send(kPrint);
  EXPECT_TRUE(host.read_exact(1, 100).empty());
  EXPECT_EQ(host.read_line('\n', 3000), "+   12.345 g  \r\n");
  sim.inject({Fault::Kind::Silence});
  host.send(kPrint);
  EXPECT_TRUE(host.read_exact(1, 200).empty());
  host.send(kPrint);
  EXPECT_EQ(host.read_line('\n', 2000), "+   12.345 g  \r\n");
}

TEST_F(TlqSimTcp, FaultsForOneCommandLeaveTheOthersAlone) {
  Fault f{Fault::Kind::Silence};
  f.command = "x1_";
  // Because the silence is limited to x1_, the print is unaffected, and only the first x1_ goes
  // unanswered.
  sim.inject(f);
  host.send(kPrint);
  EXPECT_EQ(host.read_line('\n', 2000), "+   12.345 g  \r\n");
  host.send("\x1bx1_\r\n");
  EXPECT_TRUE(host.read_exact(1, 200).empty());
  host.send("\x1bx1_\r\n");
  EXPECT_EQ(host.read_line('\n', 2000), "TLQ SIM 1.00\r\n");
}

TEST_F(TlqSimTcp, BrokenCommandsAreLoggedAndIgnored) {
  host.send("\x1bP\n");  // LF without CR
  host.send("garbage\r\n");
  // Neither piece is a well-formed command, so both are logged and neither is answered.
  ASSERT_TRUE(sim.wait_for_commands(2, 2000));
  EXPECT_TRUE(host.read_exact(1, 200).empty());
  auto cmds = sim.commands();
  EXPECT_FALSE(cmds[0].well_formed);
  EXPECT_FALSE(cmds[1].well_formed);
}

TEST(TlqSimPty, SevenBitsOddParityAndTheSpeedOfEachCommand) {
  TlqSim sim;
  ASSERT_TRUE(sim.start_pty("COM4"));
  // -0.5 prints as 0.500 padded to nine characters, with a minus sign.
  sim.set_load(-0.5);
  Host host;
  ASSERT_TRUE(host.open_serial(plat::join_path(plat::ports_dir(), "COM4"), 2400, true));
  host.send(kPrint);
  EXPECT_EQ(host.read_line('\n', 2000), "-    0.500 g  \r\n");
  host.set_speed(19200);
  host.send(kPrint);
  EXPECT_EQ(host.read_line('\n', 2000), "-    0.500 g  \r\n");
  auto cmds = sim.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_TRUE(cmds[0].line.parity_odd);
  // Each command is logged with the line speed it came in at.
  EXPECT_EQ(sim.speeds(), (std::vector<std::uint32_t>{2400, 19200}));
}
