// Qtavlink end to end: the staged Qtavlink.dll loaded with dlopen, as the
// server and the wizard load it, against the simulated balance over loopback
// TCP and over a pseudo-terminal linked as COM3.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commlib/qtav/tests/qtavlink_library.h"
#include "platform/files.h"
#include "sim/qtav_sim.h"

namespace {

using qtav::test::Qtavlink;

// The modus string gives the loopback address and the simulator's TCP port.
std::string tcp_modus(const sim::QtavSim& sim) { return "/ip 127.0.0.1 /pt " + std::to_string(sim.tcp_port()); }

// A session's round of commands: weights, tare, zero, information, display.
void run_session(Qtavlink& q, sim::QtavSim& sim) {
  sim.set_load(12.5);
  // WS answers with the weight followed by a further status string.
  EXPECT_EQ(q.command("W"), "W;S;+12.500;kg\r");
  EXPECT_EQ(q.command("WS"), "WS;S;+12.500;kg;3043430000010800000000\r");
  EXPECT_EQ(q.command("T;D"), "T\r");
  // After T;D the weight reads 0, and T;R answers with the tare of 12.5 kg.
  EXPECT_EQ(q.command("W"), "W;S;+0.000;kg\r");
  EXPECT_EQ(q.command("T;R"), "T;+12.500;kg\r");
  EXPECT_EQ(q.command("T;C"), "T\r");
  sim.set_load(0.25);
  // TZ with 0.25 kg on the balance takes that load as zero, so W reads 0 again.
  EXPECT_EQ(q.command("TZ;D"), "TZ\r");
  EXPECT_EQ(q.command("W"), "W;S;+0.000;kg\r");
  EXPECT_EQ(q.command("SI;M"), "SI;QX 220\r");
  EXPECT_EQ(q.command("SI;N"), "SI;1234567890\r");
  EXPECT_EQ(q.command("SI;V"), "SI;014001\r");
  EXPECT_EQ(q.command("BI;A"), "BI; 220.000;kg\r");
  EXPECT_EQ(q.command("SI;D"), "SI;4,0,7,1\r");
  EXPECT_EQ(q.command("DT;TW;4;8;Hello;1"), "DT\r");
  const std::vector<std::string> texts = sim.state().display_texts;
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Hello"), texts.end());
  // XB answers without a carriage return.
  EXPECT_EQ(q.command("XB"), "XB");
}

TEST(QtavlinkEndToEnd, SessionOverLoopbackTcp) {
  Qtavlink q;
  ASSERT_TRUE(q.loaded());
  sim::QtavSim sim;
  ASSERT_TRUE(sim.start_tcp()) << sim.error();
  ASSERT_EQ(q.open("TCP IP", tcp_modus(sim)), 1);
  // kept_reply holds the open result as "OPENSTAT" followed by the code.
  EXPECT_EQ(q.kept_reply(), "OPENSTAT1");
  run_session(q, sim);
  EXPECT_EQ(q.close(), 0);
  sim.clear_log();
  // After close, W fails with "ED;F" and the simulator receives nothing.
  EXPECT_EQ(q.command("W"), "ED;F\r");  // no link: the telegram fails
  EXPECT_TRUE(sim.identifiers().empty());
}

TEST(QtavlinkEndToEnd, SessionOverAPseudoTerminalAt19200) {
  Qtavlink q;
  ASSERT_TRUE(q.loaded());
  sim::QtavSim sim;
  ASSERT_TRUE(sim.start_pty("COM3")) << sim.error();
  ASSERT_EQ(q.open("COM3", "/b 19200"), 1);
  // The link opens at 9600 and then switches to the speed asked for, 19200.
  EXPECT_EQ(sim.speeds().front(), 9600u);  // the establishment starts at 9600
  EXPECT_EQ(sim.speeds().back(), 19200u);
  EXPECT_EQ(q.command("SD;B;R"), "SD;19200");
  run_session(q, sim);
  EXPECT_EQ(q.close(), 0);  // after the XB of the round: the close still switches back
  EXPECT_EQ(sim.speeds().back(), 9600u);
}

TEST(QtavlinkEndToEnd, SilentBalanceAndSecondOpen) {
  Qtavlink q;
  ASSERT_TRUE(q.loaded());
  sim::QtavSim sim;
  ASSERT_TRUE(sim.start_tcp()) << sim.error();
  sim.inject({sim::Fault::Kind::Silence, sim::Fault::kForever});
  // With a balance that never answers, open returns -6 and keeps "OPENSTAT-6".
  EXPECT_EQ(q.open("TCP IP", tcp_modus(sim)), -6);
  EXPECT_EQ(q.kept_reply(), "OPENSTAT-6");
  sim.clear_faults();
  ASSERT_EQ(q.open("TCP IP", tcp_modus(sim)), 1);
  // A second open while a session is open returns -16, and the open session keeps working.
  EXPECT_EQ(q.open("TCP IP", tcp_modus(sim)), -16);
  EXPECT_EQ(q.kept_reply(), "OPENSTAT-16");
  EXPECT_EQ(q.command("W"), "W;S;+0.000;kg\r");  // the first session goes on
}

// The server's abort: "XB" from a second thread ends a stable-weight wait;
// each thread gets its own reply.
TEST(QtavlinkEndToEnd, AbortFromASecondThread) {
  Qtavlink q;
  ASSERT_TRUE(q.loaded());
  sim::QtavSim sim;
  ASSERT_TRUE(sim.start_tcp()) << sim.error();
  ASSERT_EQ(q.open("TCP IP", tcp_modus(sim)), 1);
  // The second argument keeps the load unstable, so W;S waits for a stable weight that never
  // comes.
  sim.set_load(4.0, false);
  std::string abort_reply;
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort_reply = q.command("XB");
  });
  // The wait ended by XB fails with "ED;F", and kept_reply keeps that failure instead of XB's own
  // reply.
  EXPECT_EQ(q.command("W;S"), "ED;F\r");
  aborter.join();
  EXPECT_EQ(abort_reply, "XB");
  EXPECT_EQ(q.kept_reply(), "ED;F\r");
  sim.set_load(4.0, true);
  // Once the load is stable, W;S with its limit of 5 returns the weight.
  EXPECT_EQ(q.command("W;S;5"), "W;S;+4.000;kg\r");
}

TEST(QtavlinkEndToEnd, ProtocolFile) {
  const std::string folder = plat::make_private_temp_dir("qtav-e2e-log-");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The test switches into a private folder so the relative protocol file is written there; the
  // old folder is restored before the tree is removed.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  {
    Qtavlink q;
    ASSERT_TRUE(q.loaded());
    sim::QtavSim sim;
    ASSERT_TRUE(sim.start_tcp()) << sim.error();
    ASSERT_EQ(q.open("TCP IP", tcp_modus(sim)), 1);
    EXPECT_EQ(q.command("PO;e2e.pro"), "PO");
    // A path that leaves the working folder is refused with "EF;P;PO", and a later PO still opens
    // the file.
    EXPECT_EQ(q.command("PO;../e2e.pro"), "EF;P;PO");
    EXPECT_EQ(q.command("PO;e2e.pro"), "PO");
    EXPECT_EQ(q.command("W"), "W;S;+0.000;kg\r");
    EXPECT_EQ(q.command("PC"), "PC");
  }
  const auto log = plat::read_file(plat::join_path(folder, "e2e.pro"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find("/* Start: "), 0u);
  EXPECT_NE(log->find("open();\n"), std::string::npos);
  const std::string call = "command(\"W\",\"W*\");";
  const std::size_t at = log->find(call);
  ASSERT_NE(at, std::string::npos);
  // If the call were on the first line, rfind would return npos and adding 1 would wrap to 0, the
  // start of the log.
  const std::size_t line_start = log->rfind('\n', at) + 1;
  const std::size_t column = at - line_start;
  // The reply comment starts at column 45 of the call.
  const std::size_t comment = log->find("/* [W;S;+0.000;kg] */\n", at);
  ASSERT_NE(comment, std::string::npos);
  // The reply comment begins 45 characters after the start of the call text.
  EXPECT_EQ(comment - at, 45u);
  EXPECT_GT(column, 0u);
  EXPECT_NE(log->find("/* Protocol closed :"), std::string::npos);
  EXPECT_NE(log->find("close();\n"), std::string::npos);
  ASSERT_EQ(chdir(previous), 0);
  plat::remove_tree(folder);
}

}  // namespace
