// Tlqlink.dll end to end over loopback TCP against a scripted balance.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commlib/tlq/tests/scripted_balance.h"
#include "commlib/tlq/tests/tlq_library.h"

namespace tlq::test {
namespace {

const std::string kStable = "+   12.345 g  \r\n";
const std::string kUnstable = "+   12.345    \r\n";
const std::string kStableKilograms = "-     0.50 kg \r\n";
const std::string kLabelled = "N1    +   12.345 g  \r\n";
const std::string kOverload = "+      H      \r\n";
const std::string kUnderload = "-      L      \r\n";
const std::string kBalanceError = "+ERR 254      \r\n";
const std::string kBlank = "+             \r\n";
const std::string kMalformed = "+   12.345 g   \n";
const std::string kGarbage = "garbage\r\n";

using Clock = std::chrono::steady_clock;

// Returns whole seconds since start, truncated by duration_cast: 4.9 s counts as 4, so the check
// "seconds_since(start) < 5" accepts anything under 5 s.
long seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

// One step of a session: the print line is installed before the command runs. The reply must match
// exactly, CR included; some rows such as "SD" expect none. An empty sent list means the balance
// must receive nothing new for that row.
struct ReplyCase {
  std::string print_line;  // what the balance prints next ("" keeps the last)
  std::string command;
  std::string reply;
  std::vector<std::string> sent;  // escape commands the balance receives
};

// The commands of the Part with an online balance, one after the other on
// one session (the last stable unit carries from row to row).
const ReplyCase kOnlineReplies[] = {
    {kStable, "W", "W;S;+12.345;g\r", {"P"}},
    {kStable, "w", "W;S;+12.345;g\r", {"P"}},
    {kUnstable, "W", "W;D;+12.345;g\r", {"P"}},
    {kStable, "WS", "WS;S;+12.345;g;3042400000810820000000\r", {"P"}},
    {kStable, "WT", "WT;S;+12.345;g;0\r", {"P"}},
    {kStableKilograms, "W", "W;S;-0.50;kg\r", {"P"}},
    {kLabelled, "WS", "WS;S;+12.345;g;3042460000810820000000\r", {"P"}},
    {kStable, "W;S;2", "W;S;+12.345;g\r", {"P"}},
    {kStable, "W;X", "EF;W;W;1\r", {}},
    {kStable, "W;S;abc", "EF;W;W;2\r", {}},
    {kOverload, "W", "W;H;;X;\r", {"P"}},
    {kUnderload, "W", "W;L\r", {"P"}},
    {kBalanceError, "W", "ED;F\r", {"P"}},
    {kBlank, "W", "EF;B;W\r", {"P"}},
    {kMalformed, "W", "W;L\r", {"P"}},
    {kGarbage, "W", "EF;T;W\r", {"P"}},
    {kStable, "T;D", "T\r", {"T", "P"}},
    {kStable, "T;S", "T\r", {"T", "P"}},
    {kStable, "TS;S;-1", "TS\r", {"T"}},
    {kStable, "T;R", "T\r", {}},
    {kStable, "T;C", "T\r", {}},
    {kStable, "T", "EF;-;T\r", {}},
    {kBlank, "T;D", "EF;B;T\r", {"T", "P"}},
    {kBalanceError, "T;D", "EF;B;T\r", {"T", "P"}},
    {kGarbage, "T;D", "EF;T;T\r", {"T", "P"}},
    {kStable, "SI;D", "SI;3,6,2,4\r", {}},
    {kStable, "SI;S", "SI;401\r", {}},
    {kStable, "SI;M", "SI;Model XT-22\r\n\r", {"x1_"}},
    {kStable, "SI;N", "SI;Model XT-22\r\n\r", {"x2_"}},
    {kStable, "SI;U", "SI\r", {}},
    {kStable, "SI;Q", "EF;W;SI;1\r", {}},
    {kStable, "BS;W;M;3", "BS\r", {"M"}},
    {kStable, "BS;W;M;1", "BS\r", {"K"}},
    {kStable, "BS;W;M;4", "BS\r", {"N"}},
    {kStable, "BS;W;M;5", "BS\r", {}},
    {kStable, "BS;R;M;3", "BS\r", {}},
    {kStable, "BS;W;F;3", "BS\r", {}},
    {kStable, "BS;W;M;-1", "EF;W;BS;3\r", {}},
    {kStable, "BS;W;Q;1", "EF;W;BS;2\r", {}},
    {kStable, "KB;L", "KB\r", {"O"}},
    {kStable, "KB;F", "KB\r", {"R"}},
    {kStable, "KB;G", "KB\r", {}},
    {kStable, "KB;X", "EF;W;KB;1\r", {}},
    {kStable, "BK", "BK\r", {}},
    {kStable, "SD;R", "SD", {"S"}},
    {kStable, "SD;X", "EF;W;SD;1", {}},
    {kStable, "SD;B", "EF;U;SD\r", {}},
    {kStable, "ST;W;5000", "ST", {}},
    {kStable, "ZZ", "EF;U;ZZ\r", {}},
    {kStable, "WG", "EF;U;WG\r", {}},
};

// The rows run in table order on a single connection, so a row's reply can depend on earlier rows.
// For example, a kUnstable line reports the unit g kept from the last stable line.
TEST(TlqOverTcp, AnswersEveryCommandOfAnOnlineBalance) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  balance.set_print_lines({kStable});
  balance.set_information_line("Model XT-22\r\n");
  TlqLibrary library;
  ASSERT_EQ(library.open("TCP IP", tcp_modus(balance.port())), 1);
  // Starts the count after the open, so the probe's own commands are not charged to the first row.
  std::size_t seen = balance.commands().size();
  for (const ReplyCase& c : kOnlineReplies) {
    SCOPED_TRACE(c.command);
    // Every row here sets a line, but an empty one would leave the previous script in place.
    if (!c.print_line.empty()) balance.set_print_lines({c.print_line});
    EXPECT_EQ(library.command(c.command), c.reply);
    // Waits only when commands are expected. A command that is expected nowhere but arrives late
    // would show up in a later row's slice and fail that row.
    if (!c.sent.empty()) balance.wait_for_commands(seen + c.sent.size());
    std::vector<std::string> all = balance.commands();
    // Compares only the commands received since the previous row. The iterator is offset by seen,
    // cast to a signed count.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), c.sent);
    seen = all.size();
  }
}

// Opens a library on a balance that prints kStable on request; result 1.
void open_online(TlqLibrary& library, ScriptedBalance& balance) {
  // Sets the stable line before opening, because the probe needs a stable answer for open to give
  // 1.
  balance.set_print_lines({kStable});
  ASSERT_EQ(library.open("TCP IP", tcp_modus(balance.port())), 1);
}

// A single kGarbage line answers W with "EF;T;W" in the table. Garbage repeated every 40 ms
// instead gives "ED;F;310" for both the weight and the tare command.
TEST(TlqOverTcp, ReportsNoLineWhenOnlyGarbageComes) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  TlqLibrary library;
  open_online(library, balance);
  balance.set_print_lines({kGarbage});
  balance.set_continuous(40);
  EXPECT_EQ(library.command("W"), "ED;F;310\r");
  EXPECT_EQ(library.command("T;D"), "ED;F;310\r");
}

// Repeating the four lines every 40 ms gives three unstable prints before a stable one, well
// inside the 20 s limit. After that, with only unstable lines, the 0.3 s limit ends in a time-out.
// A plain W then answers with the unstable line as D.
TEST(TlqOverTcp, StableModeWaitsForAStableLine) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  TlqLibrary library;
  open_online(library, balance);
  balance.set_print_lines({kUnstable, kUnstable, kUnstable, kStable});
  balance.set_continuous(40);
  EXPECT_EQ(library.command("W;S;20"), "W;S;+12.345;g\r");
  balance.set_print_lines({kUnstable});
  EXPECT_EQ(library.command("W;S;0.3"), "EF;T;W\r");
  EXPECT_EQ(library.command("W"), "W;D;+12.345;g\r");
}

// Never opened, so the library is not online. The weight group, "SD;B" and the unknown "ZZ" answer
// "ED;I". Information, keyboard "G" and setting commands still answer without a balance, and a
// bare "SI" is a format error.
TEST(TlqOverTcp, RefusesTheWeightGroupUntilOnline) {
  TlqLibrary library;
  const std::pair<const char*, const char*> kReplies[] = {
      {"W", "ED;I\r"},        {"WS", "ED;I\r"},       {"T;R", "ED;I\r"},     {"ZZ", "ED;I\r"},
      {"SI;D", "SI;3,6,2,4\r"}, {"SI;S", "SI;401\r"}, {"KB;G", "KB\r"},      {"BS;W;M;5", "BS\r"},
      {"SD;B", "ED;I\r"},     {"SD;X", "EF;W;SD;1"},  {"SI", "EF;-;SI\r"},
  };
  for (const auto& [command, reply] : kReplies) EXPECT_EQ(library.command(command), reply) << command;
}

// Writes 5000 to the clock and reads it back from the text after "ST;". The upper bound of 65000
// leaves room for the time the test takes. An unknown subcommand answers without a CR.
TEST(TlqOverTcp, KeepsTheLibraryClock) {
  TlqLibrary library;
  EXPECT_EQ(library.command("ST;W;5000"), "ST");
  std::string reply = library.command("ST;R");
  ASSERT_EQ(reply.rfind("ST;", 0), 0u) << reply;
  long clock = std::stol(reply.substr(3));
  EXPECT_GE(clock, 5000);
  EXPECT_LT(clock, 65000);
  EXPECT_EQ(library.command("ST;X"), "EF;W;ST;1");
}

// No print lines are scripted, so the probe gets no answer. Open reports the TCP time-out and does
// not set the online flag.
TEST(TlqOverTcp, ProbeOfASilentBalanceTimesOut) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  TlqLibrary library;
  EXPECT_EQ(library.open("TCP IP", tcp_modus(balance.port())), SCALE_ERR_TCP_TIMEOUT);
  EXPECT_EQ(library.command("W"), "ED;I\r");
}

// The balance is destroyed when the block ends, so nothing listens on its port any more. A refused
// connection must fail as a read error well under the probe's time-out.
TEST(TlqOverTcp, ProbeOfARefusedConnectionFailsAtOnce) {
  std::uint16_t port = 0;
  {
    ScriptedBalance gone(ScriptedBalance::Medium::Tcp);
    port = gone.port();
  }
  TlqLibrary library;
  auto start = Clock::now();
  EXPECT_EQ(library.open("TCP IP", tcp_modus(port)), SCALE_ERR_TCP_READ);
  EXPECT_LT(seconds_since(start), 5);
}

TEST(TlqOverTcp, ProbeWithoutAHostConnectsNowhere) {
  TlqLibrary library;
  // An unresolvable host name fails the same way as a refused connection.
  EXPECT_EQ(library.open("TCP IP", "/ip no..such..host /pt 1"), SCALE_ERR_TCP_READ);
}

TEST(TlqOverTcp, AReopenWithABadHostLeavesNothingConnected) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  TlqLibrary library;
  open_online(library, balance);
  // The failed reopen leaves the flag online from the first open, but it drops the old connection.
  // The weight command therefore runs and times out instead of answering "ED;I".
  EXPECT_EQ(library.open("TCP IP", "/ip bad_host! /pt 1"), SCALE_ERR_TCP_READ);
  EXPECT_EQ(library.command("W"), "EF;T;W\r");  // online, but the earlier connection is closed
}

// Only unstable lines arrive, every 100 ms. The probe gives 2, and the weight group stays refused
// as it is before any open.
TEST(TlqOverTcp, ProbeOfUnstableLinesGives2Slow) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  balance.set_print_lines({kUnstable});
  balance.set_continuous(100);
  TlqLibrary library;
  EXPECT_EQ(library.open("TCP IP", tcp_modus(balance.port())), 2);
  EXPECT_EQ(library.command("W"), "ED;I\r");
}

// The pid is set before any open; the test expects it to leave the open and online handling
// unchanged. The empty script makes the reprobe time out while the online flag from the first open
// remains.
TEST(TlqOverTcp, OnlineFlagSurvivesAFailedReopen) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  TlqLibrary library;
  library.pid(7);
  open_online(library, balance);
  balance.set_print_lines({});
  EXPECT_EQ(library.open("TCP IP", tcp_modus(balance.port())), SCALE_ERR_TCP_TIMEOUT);
  // Still online: the weight command runs and reports the dead link.
  EXPECT_EQ(library.command("W"), "EF;T;W\r");
  balance.set_print_lines({kStable});
  EXPECT_EQ(library.open("TCP IP", tcp_modus(balance.port())), 1);
  EXPECT_EQ(library.command("W"), "W;S;+12.345;g\r");
}

// After the drop, every weight and tare command reports a time-out with its own command name.
TEST(TlqOverTcp, ADroppedConnectionAnswersAnError) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  TlqLibrary library;
  open_online(library, balance);
  balance.drop_connection();
  EXPECT_EQ(library.command("W"), "EF;T;W\r");
  EXPECT_EQ(library.command("WS"), "EF;T;WS\r");
  EXPECT_EQ(library.command("T;D"), "EF;T;T\r");
}

// Tlqlink has no abort command: "XB" sent from a second thread while a
// command runs is an ordinary command that waits for the running one and its
// read-back, so it never takes over that command's state or reply.
TEST(TlqOverTcp, AnXbFromASecondThreadWaitsForTheRunningCommand) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  TlqLibrary library;
  open_online(library, balance);
  // An empty script means the print gets no line, so the weight command blocks until its read
  // times out.
  balance.set_print_lines({});  // the print goes unanswered: the weight read times out
  std::size_t seen = balance.commands().size();
  std::string weight_reply;
  std::thread weigh([&] { weight_reply = library.command("W"); });
  // The print reaching the balance shows the weigher is inside its read when "XB" is sent.
  EXPECT_TRUE(balance.wait_for_commands(seen + 1));  // the weight command waits for its line
  EXPECT_EQ(library.command("XB"), "EF;U;XB\r");
  weigh.join();
  EXPECT_EQ(weight_reply, "EF;T;W\r");  // its own reply, never the XB's
}

// A line that arrived before the print command never answers it.
TEST(TlqOverTcp, StaleLinesAreDroppedBeforeAPrint) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  balance.set_information_line("Model XT-22\r\n");
  // After answering the information request, the balance also sends a different weight. The
  // following W must report the line printed for it, 12.345, not 99.999.
  balance.set_after_information("+   99.999 g  \r\n");
  TlqLibrary library;
  open_online(library, balance);
  EXPECT_EQ(library.command("SI;M"), "SI;Model XT-22\r\n\r");
  EXPECT_EQ(library.command("W"), "W;S;+12.345;g\r");
}

// The tail of a line read ahead of the first print must not set the length
// of the lines read after it.
TEST(TlqOverTcp, APartialLineReadAheadIsNotTakenAsTheLineLength) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  // Sends the tail "g  \r\n" of a print line before the first print. Its short length must not
  // become the expected length of later lines.
  balance.set_greeting("g  \r\n", 300);
  TlqLibrary library;
  open_online(library, balance);
  EXPECT_EQ(library.command("W"), "W;S;+12.345;g\r");
}

// "PO" opens a protocol file in the test's working folder and "PC" closes it. A second "PC" with
// no file open answers "EF;P;PC". A name reaching outside the folder through ".." is refused.
TEST(TlqOverTcp, WritesTheProtocolFile) {
  ScriptedBalance balance(ScriptedBalance::Medium::Tcp);
  TlqLibrary library;
  open_online(library, balance);
  EXPECT_EQ(library.command("PO;tlq.pro"), "PO");
  EXPECT_EQ(library.command("W"), "W;S;+12.345;g\r");
  EXPECT_EQ(library.command("PC"), "PC");
  EXPECT_EQ(library.command("PC"), "EF;P;PC");
  std::string text = library.file("tlq.pro");
  EXPECT_NE(text.find("/* Protocol opened as File \"tlq.pro\"."), std::string::npos) << text;
  EXPECT_NE(text.find("open();\n"), std::string::npos) << text;
  EXPECT_NE(text.find("command(\"W\","), std::string::npos) << text;
  EXPECT_NE(text.find("close();\n"), std::string::npos) << text;
  EXPECT_EQ(library.command("PO;../escape.pro"), "EF;P;PO");
}

}  // namespace
}  // namespace tlq::test
