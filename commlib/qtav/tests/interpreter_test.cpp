// Qtavlink's command interpreter in an in-process context: one table of
// (state, command, reply bytes) against the simulated balance, what the
// refused commands do not send, and "XB" from a second thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "commlib/qtav/interpreter.h"
#include "commlib/qtav/tests/sim_fixture.h"
#include "commlib/session.h"

namespace qtav {
namespace {

using test::SimBalanceTest;

enum class State {
  Unidentified,  // never opened: no link, no identification
  Identified,    // open over loopback TCP
};

struct Case {
  State state;
  std::string command;
  std::string reply;
  std::function<void(sim::QtavSim&)> setup = {};
};

const std::string kCr = "\r";

// The table of the interpreter's edge cases. The simulated balance carries
// 12.5 kg, stable, 3 decimals, one range of 220 kg.
std::vector<Case> cases() {
  using S = State;
  auto overload = [](sim::QtavSim& s) { s.update([](sim::QtavState& q) { q.overload = true; }); };
  auto error54 = [](sim::QtavSim& s) { s.set_error(54); };
  auto range_number_fails = [](sim::QtavSim& s) {
    sim::Fault f{sim::Fault::Kind::ErrorReply};
    f.value = 0x90;
    f.identifier = 118;
    s.inject(f);
  };
  auto silent = [](sim::QtavSim& s) { s.inject({sim::Fault::Kind::Silence}); };
  auto refuses_identifier = [](int identifier) {
    return [identifier](sim::QtavSim& s) {
      sim::Fault f{sim::Fault::Kind::ErrorReply};
      f.value = 0x90;
      f.identifier = identifier;
      s.inject(f);
    };
  };
  auto refuses_parameter = [](int n, int code) {
    return [n, code](sim::QtavSim& s) { s.update([n, code](sim::QtavState& q) { q.parameter_refusals[n] = code; }); };
  };
  auto refuses = [refuses_parameter](int code) { return refuses_parameter(1, code); };
  auto parameter1 = [](sim::QtavSim& s) { s.update([](sim::QtavState& q) { q.parameters[1] = {3, 7}; }); };
  auto preset2 = [](sim::QtavSim& s) {
    s.update([](sim::QtavState& q) {
      q.preset[1] = 1.5;
      q.preset_set[1] = true;
    });
  };
  return {
      // The gate: the third group answers ED;I before the identification,
      // the first and second groups answer.
      {S::Unidentified, "SI;D", "SI;4,0,7,1" + kCr},
      {S::Unidentified, "si;s", "SI;602" + kCr},
      {S::Unidentified, "BK", "BK" + kCr},
      {S::Unidentified, "MF;W;S;2;abc", "MF" + kCr},
      {S::Unidentified, "W", "ED;I" + kCr},
      {S::Unidentified, "w;s", "ED;I" + kCr},
      {S::Unidentified, "xb", "ED;I" + kCr},
      {S::Unidentified, "T;S;x", "ED;I" + kCr},
      {S::Unidentified, "XC;H;2001", "ED;I" + kCr},  // refused by the XC guard: the key goes on
      {S::Unidentified, "DW", "EF;U;DW" + kCr},
      // The first group ends without CR, its errors too.
      {S::Unidentified, "ST;X", "EF;W;ST;1"},
      {S::Unidentified, "C;XY", "EF;W;C;1"},
      {S::Unidentified, "C", "EF;W;C;1"},
      {S::Unidentified, "PC", "EF;P;PC"},
      {S::Unidentified, "SD;Q", "EF;W;SD;1"},
      {S::Unidentified, "XC;H;0113", "EF;T;XC"},
      {S::Unidentified, std::string("XC;\x03\x01\x13", 6), "EF;T;XC"},
      // The byte form of XC is checked against the command's real length.
      {S::Unidentified, std::string("XC;\x09\x01\x13", 6), "EF;W;XC;1"},
      {S::Unidentified, std::string("XC;\x00", 4), "EF;W;XC;1"},
      {S::Unidentified, "XC;", "EF;-;XC"},
      // The XC guard: operation telegrams, also behind sub-address and address bytes.
      {S::Unidentified, "XC;H;8111", "EF;T;XC"},
      {S::Unidentified, "XC;h;C08101", "EF;T;XC"},
      {S::Unidentified, "XC;H;F08F11", "EF;T;XC"},
      {S::Unidentified, "XC;H;C00101", "ED;I" + kCr},
      {S::Unidentified, "XC;H;8120", "ED;I" + kCr},
      {S::Unidentified, "XC;H;", "ED;I" + kCr},
      {S::Identified, "C;TT", "C"},
      {S::Identified, "C;T", "C"},
      {S::Identified, "SD;B;R", "SD;9600"},
      {S::Identified, "XC;H;0113", "XC;97"},
      {S::Identified, std::string("XC;\x03\x01\x13", 6), std::string("XC;\x02\x97\x99", 6)},
      {S::Identified, "D;C", "D"},
      {S::Identified, "D;F;1;2", "D"},
      {S::Identified, "D;G", "D;0"},
      {S::Identified, "D;W;hi;0;0", "D"},
      {S::Identified, "D;X", "EF;W;D;1"},
      {S::Identified, "SS;W;C;5", "SS"},
      {S::Identified, "SS;R;C", "SS;5;0"},
      {S::Identified, "SS;R;Q", "EF;W;SS;2"},
      {S::Identified, "SD;A;0", "SD"},
      {S::Identified, "SI;U", "SI" + kCr},
      {S::Identified, "SI;A", "SI;0" + kCr},
      {S::Identified, "SI;F", "SI;3A" + kCr},
      {S::Identified, "SI;O", "SI;ON" + kCr},
      // A failed information telegram is an error, never an empty text.
      {S::Identified, "SI;M", "EF;T;SI" + kCr, silent},
      {S::Identified, "SI;O", "EF;T;SI" + kCr, silent},
      {S::Identified, "SI;N", "EF;B;SI" + kCr, refuses_identifier(1)},
      {S::Identified, "SI;H", "EF;B;SI" + kCr, refuses_identifier(7)},
      {S::Identified, "SI", "EF;-;SI" + kCr},
      // ED;F replaces the reply only in the second and third groups.
      {S::Identified, "W", "ED;F;54" + kCr, error54},
      {S::Identified, "BI;K;1", "ED;F;1" + kCr, range_number_fails},
      // Weights.
      {S::Identified, "W", "W;S;+12.500;kg" + kCr},
      {S::Identified, "w", "W;S;+12.500;kg" + kCr},
      {S::Identified, "WS", "WS;S;+12.500;kg;3043430000010800000000" + kCr},
      {S::Identified, "WGS", "WGS;S;+12.500;kg;3043430000010800000000" + kCr},
      {S::Identified, "WT", "WT;S;+12.500;kg;0" + kCr},
      {S::Identified, "W;X", "EF;W;W;1" + kCr},
      {S::Identified, "W;S;abc", "EF;W;W;2" + kCr},
      {S::Identified, "W", "W;H" + kCr, overload},
      // Second and third groups.
      {S::Identified, "BI;A", "BI; 220.000;kg" + kCr},
      {S::Identified, "BI;A;5", "EF;W;BI;2" + kCr},
      {S::Identified, "BI;K;0", "EF;W;BI;2" + kCr},
      {S::Identified, "BI;K;1", "BI;+220.0000;\xB0" "C" + kCr},
      {S::Identified, "BI;C", "BI;0;0;0;0;0;3;kg;1" + kCr},
      {S::Identified, "BM;W;5;-1", "EF;W;BM;3" + kCr},
      {S::Identified, "BM;R;1", "BM;3;7" + kCr, parameter1},
      {S::Identified, "BM;O;1", "BM;100" + kCr, parameter1},  // value 3: the mask 1 << 2
      {S::Identified, "BM;W;12;3", "EF;W;BM;9" + kCr, refuses_parameter(12, 9)},
      {S::Identified, "BS;O;M", "BS;100" + kCr, parameter1},
      {S::Identified, "BS;O;S", "EF;W;BS;2" + kCr},  // no parameter
      {S::Identified, "BS;R;Y", "EF;W;BS;2" + kCr},  // no high resolution
      {S::Identified, "BS;W;M;2", "BS" + kCr},
      {S::Identified, "BS;W;M;2", "EF;W;BS;2" + kCr, refuses(1)},
      {S::Identified, "BS;W;M;2", "EF;W;BS;2" + kCr, refuses(7)},
      {S::Identified, "BS;W;M;0", "EF;W;BS;3" + kCr},
      {S::Identified, "MF;R;F;11", "EF;W;MF;3" + kCr},
      {S::Identified, "T;S;x", "EF;W;T;2" + kCr},
      {S::Identified, "TZ;R", "EF;W;TZ;1" + kCr},
      {S::Identified, "TP", "EF;U;TP" + kCr},
      {S::Identified, "TP2;R", "TP2;+1.500;kg" + kCr, preset2},
      {S::Identified, "OB;12", "EF;B;OB" + kCr},
      {S::Identified, "OB", "EF;-;OB" + kCr},
      {S::Identified, "DG;S", "EF;B;DG" + kCr},
      {S::Identified, "DG;W", "EF;B;DG" + kCr},
      {S::Identified, "DS", "EF;U;DS" + kCr},
      {S::Identified, "DS;S", "DS;00" + kCr},
      {S::Identified, "DS;O;3", "DS" + kCr},
      {S::Identified, "DS;S", "DS;03" + kCr},
      {S::Identified, "US;W;2", "US" + kCr},
      {S::Identified, "US;R", "US;2" + kCr},
      {S::Identified, "KB;L", "KB" + kCr},
      {S::Identified, "KB;G", "KB;65" + kCr, [](sim::QtavSim& s) { s.press_key(65); }},
      {S::Identified, "KB;F", "KB" + kCr},
      {S::Identified, "SC;G", "EF;W;SC;1" + kCr},
      {S::Identified, "BS;W;L;3", "BS" + kCr},
      {S::Identified, "BS;R;L", "BS;3" + kCr},
      {S::Identified, "BS;W;U1;2", "BS" + kCr},
      {S::Identified, "BS;R;U1", "BS;2" + kCr},
      {S::Identified, "BC;D", "BC" + kCr},
      {S::Identified, "S;BC", "S;BC;1;0;119" + kCr},
      {S::Identified, "S;XY", "S;XY;1" + kCr},
      {S::Identified, "C;BC", "C"},
      {S::Identified, "BC", "EF;B;BC" + kCr},  // parameter 9 is 0: no code
      {S::Identified, "OB;1", "OB" + kCr},
      {S::Identified, "C;OB", "C"},
      {S::Identified, "BI;E;1", "BI; 0.000;kg" + kCr},  // gated: no high resolution
      {S::Identified, "BI;E;1;1", "BI; 0.010;kg" + kCr},
      {S::Identified, "BI;X", "EF;W;BI;1" + kCr},
      {S::Identified, "TZ;C", "EF;B;TZ" + kCr},
      {S::Identified, "WG;S", "WG;S;+12.500;kg" + kCr},
      {S::Identified, "ZZ", "EF;U;ZZ" + kCr},
      {S::Identified, "xb", "EF;U;XB" + kCr},
      {S::Identified, "DT;XX", "EF;U;DT;77" + kCr},
      // A balance that refuses raw commands: the guard applies when identified too.
      {S::Identified, "SD;R", "SD", [](sim::QtavSim& s) { s.update([](sim::QtavState& q) { q.raw_flag_bit = true; }); }},
      {S::Identified, "XC;H;2001", "EF;U;XC" + kCr},
      {S::Identified, "XC;H;0113", "XC;97"},
  };
}

class InterpreterTable : public SimBalanceTest {
 protected:
  std::string command(const std::string& text) {
    char reply[1100];
    int length = 0;
    commlib::session_command(ctx, text.data(), static_cast<int>(text.size()), reply, sizeof reply, &length);
    return std::string(reply, static_cast<std::size_t>(length));
  }
};

TEST_F(InterpreterTable, EdgeCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.command);
    if (c.state == State::Identified && !sim.running()) {
      use_tcp();
      ASSERT_EQ(open(), 1);
      sim.set_load(12.5);
    }
    if (c.state == State::Identified) {
      sim.clear_faults();
      sim.update([](sim::QtavState& q) {
        q.overload = false;
        q.balance_error = 0;
        q.parameter_refusals.clear();
      });
    }
    if (c.setup) c.setup(sim);
    EXPECT_EQ(command(c.command), c.reply);
  }
}

// Commands refused for their fields send nothing to the balance.
TEST_F(InterpreterTable, RefusedFieldsSendNothing) {
  use_tcp();
  ASSERT_EQ(open(), 1);
  for (const char* refused : {"BM;W;5;-1", "T;S;x", "OB;12", "BS;W;M;0", "TP;W;abc"}) {
    SCOPED_TRACE(refused);
    sim.clear_log();
    command(refused);
    EXPECT_TRUE(sim.identifiers().empty());
  }
  sim.clear_log();
  EXPECT_EQ(command("C;TT"), "C");
  EXPECT_EQ(sim.identifiers(), std::vector<int>{23});
}

// Exhausted telegram attempts (311, serial line only) replace the reply of
// the second group, not that of the first.
TEST_F(InterpreterTable, DeviceErrorReplacesOnlyTheSecondAndThirdGroups) {
  use_pty();
  ASSERT_EQ(open(), 1);
  sim.inject({sim::Fault::Kind::Silence, sim::Fault::kForever});
  EXPECT_EQ(command("SD;B;R"), "SD;9600");
  EXPECT_EQ(command("SI;M"), "ED;F;311\r");
  sim.clear_faults();
  EXPECT_EQ(command("SI;M"), "SI;QX 220\r");
}

// The tare-value reads of "TS" and "T1S" end with the weight status copy
// (22 hex digits); the other keys do not.
TEST_F(InterpreterTable, TareValueStatusTailFollowsTheKey) {
  use_tcp();
  ASSERT_EQ(open(), 1);
  sim.update([](sim::QtavState& q) {
    q.preset[0] = 1.5;
    q.preset_set[0] = true;
  });
  const struct {
    const char* command;
    bool status_tail;
  } rows[] = {{"T;R", false}, {"TS;R", true}, {"TT;R", false}, {"T1;R", false}, {"T1S;R", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const std::string reply = command(row.command);
    ASSERT_EQ(reply.back(), '\r');
    const std::string body = reply.substr(0, reply.size() - 1);
    const std::size_t fields = static_cast<std::size_t>(std::count(body.begin(), body.end(), ';'));
    EXPECT_EQ(fields, row.status_tail ? 3u : 2u) << reply;
    if (row.status_tail) {
      const std::string tail = body.substr(body.rfind(';') + 1);
      EXPECT_EQ(tail.size(), 22u);
      EXPECT_EQ(tail.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
  }
}

TEST_F(InterpreterTable, ClockAndMemoryFields) {
  EXPECT_EQ(command("ST;W;1000"), "ST");
  const std::string clock = command("ST;R");
  ASSERT_EQ(clock.substr(0, 3), "ST;");
  const long value = std::stol(clock.substr(3));
  EXPECT_GE(value, 1000);
  EXPECT_LT(value, 1000 + 60000);
  EXPECT_EQ(command("MF;W;F;10;" + std::string(30, 'x')), "MF\r");
  EXPECT_EQ(command("MF;R;F;10"), "MF;" + std::string(19, 'x') + "\r");
  EXPECT_EQ(command("MF;W;S;1;\"a;b\""), "MF\r");
  EXPECT_EQ(command("MF;R;S;1"), "MF;a;b\r");
  EXPECT_EQ(command("MF;R;S;2"), "MF;\r");
}

// A display text too long for its field is refused with an error reply and
// never sent; a text that fits is written.
TEST_F(InterpreterTable, DisplayTextTooLongIsRefused) {
  use_tcp();
  ASSERT_EQ(open(), 1);
  sim.clear_log();
  EXPECT_EQ(command("D;W;" + std::string(62, 'w') + ";0;0"), "EF;W;D;2");
  EXPECT_TRUE(sim.identifiers().empty());
  EXPECT_EQ(command("D;W;" + std::string(61, 'w') + ";0;0"), "D");
  EXPECT_EQ(sim.identifiers(), std::vector<int>{1795});
}

TEST(AdjustmentCodes, ByPosition) {
  const int expected[] = {0, 119, 118, 117, 120, 0, 122, 123, 112, 113, 0, 114};
  for (int position = 0; position < 12; ++position) EXPECT_EQ(adjustment_code(position), expected[position]);
  EXPECT_EQ(adjustment_code(-1), 0);
  EXPECT_EQ(adjustment_code(12), 0);
}

// "XB" from a second thread: the waiting command ends with its own reply, the
// sender gets "XB".
class AbortTest : public InterpreterTable {
 protected:
  std::string abort_during(const std::string& waiting, std::string& abort_reply) {
    std::thread aborter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      abort_reply = command("XB");
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = command(waiting);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    return reply;
  }
};

TEST_F(AbortTest, EndsAWaitingWeightRead) {
  use_tcp();
  ASSERT_EQ(open(), 1);
  sim.set_load(3.0, false);
  std::string abort_reply;
  const std::string reply = abort_during("W;S", abort_reply);
  EXPECT_EQ(abort_reply, "XB");
  EXPECT_EQ(reply, "ED;F\r");
  // The kept reply is the weight command's; the next command runs normally.
  char kept[100];
  EXPECT_EQ(commlib::session_read(ctx, kept, sizeof kept), 5);
  EXPECT_EQ(std::string(kept, 5), "ED;F\r");
  sim.set_load(3.0, true);
  EXPECT_EQ(command("W"), "W;S;+3.000;kg\r");
}

TEST_F(AbortTest, EndsADisplayKeyWait) {
  use_tcp();
  ASSERT_EQ(open(), 1);
  std::string abort_reply;
  EXPECT_EQ(abort_during("DT;KG;0", abort_reply), "DT\r");
  EXPECT_EQ(abort_reply, "XB");
}

TEST_F(AbortTest, AloneItAnswersXbWithoutCr) {
  EXPECT_EQ(command("XB"), "XB");
  EXPECT_EQ(command("XBanything"), "XB");
  EXPECT_EQ(command("SI;D"), "SI;4,0,7,1\r");
}

}  // namespace
}  // namespace qtav
