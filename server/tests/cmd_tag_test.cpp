// Command items: the tables from a written value to its command and back,
// and a command write through the kit's in-process client on the fake scale
// library: the command reaches the balance, the device reads quality 0
// meanwhile, the write completes with success whatever the reply, waits for
// a busy unit, and refuses values that would add fields to the command.
#include <string>

#include "server/cmd_tag.h"
#include "server/tests/fake_path_fixture.h"

namespace {

using fake_scale::Reply;
using pathtest::kWaitMs;
using testfix::eventually;

// The name chosen here selects the table that writtenValueToCommand and valueFromResponse apply,
// so each row builds a fresh tag named for that row.
SOCmnPointer<CmdTag> commandTag(const char* name) {
  SOCmnPointer<CmdTag> tag = SOCmnNew<CmdTag>("B1");
  tag->setName(name);
  return tag;
}

// Each row gives a tag name, the written text and the command it must become. Matching of the name
// ignores case ("tarestable"). A value outside a name's table, or an unknown name, gives the blank
// command " ". Restart and ConfirmCal ignore the value, while Open, Close, WeightSetNo and
// WeighingSeriesNo put it as the last field, e.g. "left" on Open gives "DS;O;left".
TEST(CmdTagTables, WrittenValuesBecomeCommands) {
  const struct {
    const char* name;
    const char* written;
    const char* command;
  } rows[] = {
      {"TareStable", "0", "C;TT"},       {"TareStable", "1", "TT;S;0"},    {"TareStable", "2", "T1;S;0"},
      {"TareStable", "3", "T;S;0"},      {"TareStable", "4", " "},         {"tarestable", "1", "TT;S;0"},
      {"Tare", "0", "C;TT"},             {"Tare", "1", "TT;D"},            {"Tare", "2", "T1;D"},
      {"Tare", "3", "T;D"},              {"ZeroStable", "1", "TZ;S;0"},    {"ZeroStable", "2", " "},
      {"ZeroStable", "0", " "},          {"Zero", "0", "C;TZ"},            {"Zero", "1", "TZ;D"},
      {"DefCal", "0", "C;BC"},           {"DefCal", "7", "BC"},            {"Cal", "0", "C;OBC"},
      {"Cal", "1", "OBC;1"},             {"Cal", "11", "OBC;11"},          {"Cal", "05", "OBC;05"},
      {"Cal", "12", " "},                {"Cal", "00", " "},               {"ConfirmCal", "x", "OBC;11"},
      {"SetTare2", "0.5", "TP;W;0.5"},   {"ClearTare", "1", "T;C"},        {"ClearTare", "2", "TP;W;0.0"},
      {"ClearTare", "3", " "},           {"ClearError", "9", "CE"},        {"SetAmbientConditions", "4", "BS;W;M;4"},
      {"SetAmbientConditions", "5", " "}, {"SetAmbientConditions", "0", " "}, {"KeyboardLock", "0", "KB;F"},
      {"KeyboardLock", "1", "KB;L"},     {"KeyboardLock", "01", " "},      {"Restart", "any text", "SD;R"},
      {"WeightSetNo", "3", "SV;W;G;3"},  {"WeighingSeriesNo", "17", "SV;W;S;17"}, {"Open", "left", "DS;O;left"},
      {"Close", "2", "DS;C;2"},          {"Ionizer", "1", "DS;I;1"},       {"Key", "5", "DS;K;5"},
      {"Frobnicate", "1", " "},
  };
  // writtenValueToCommand rewrites its argument in place, so the row's text is first copied into a
  // local string that the check then reads.
  for (const auto& row : rows) {
    SOCmnString text = row.written;
    commandTag(row.name)->writtenValueToCommand(text);
    EXPECT_EQ(text, row.command) << row.name << " <- " << row.written;
  }
}

// This is the reverse direction, from a command to the value the item shows. Cal accepts "OBC;05"
// as "05" but gives " " for "OBC;12", just as writing "12" gave the blank command. Open and Key
// give " " for every command here.
TEST(CmdTagTables, CommandsGiveBackTheirValuesWithQualityZero) {
  const struct {
    const char* name;
    const char* command;
    const char* value;
  } rows[] = {
      {"TareStable", "C;TT", "0"},  {"TareStable", "c;t1", "0"},        {"TareStable", "C;T", "0"},
      {"TareStable", "TT;S;0", "1"}, {"TareStable", "T1;S;0", "2"},     {"TareStable", "T;S;0", "3"},
      {"Tare", "TT;D", "1"},        {"Tare", "T;D", "3"},               {"Tare", "TT;S;0", " "},
      {"ZeroStable", "C;TZ", "0"},  {"ZeroStable", "TZ;S;0", "1"},      {"Zero", "TZ;D", "1"},
      {"DefCal", "C;BC", "0"},      {"DefCal", "BC", " "},              {"DefCal", "BC;5", "5"},
      {"Cal", "C;OBC", "0"},        {"Cal", "OBC;05", "05"},            {"Cal", "OBC;12", " "},
      {"Cal", "obc;5", " "},        {"ConfirmCal", "anything", "11"},   {"SetTare2", "TP;W;0.5", "0.5"},
      {"SetTare2", "T;C", " "},     {"ClearTare", "T;C", "1"},          {"ClearTare", "TP;W;0.0", "2"},
      {"ClearError", "CE", "1"},    {"SetAmbientConditions", "BS;W;M;4", "4"},
      {"SetAmbientConditions", "BS;W;M;5", " "},                        {"KeyboardLock", "KB;F", "0"},
      {"KeyboardLock", "KB;L", "1"}, {"KeyboardLock", " ", " "},        {"Restart", "SD;R", "1"},
      {"WeightSetNo", "SV;W;G;3", "3"}, {"WeighingSeriesNo", "SV;W;S;17", "17"},
      {"Open", "DS;O;1", " "},      {"Key", "DS;K;5", " "},             {"Frobnicate", "CE", " "},
  };
  for (const auto& row : rows) {
    SOCmnString value;
    // Every row returns OPC_QUALITY_BAD, whether or not the command is in the name's table; only
    // the filled value differs.
    EXPECT_EQ(commandTag(row.name)->valueFromResponse(row.command, 0, value), OPC_QUALITY_BAD);
    EXPECT_EQ(value, row.value) << row.name << " <- " << row.command;
  }
}

// Before each test, device B1 gets a double weight item read with "WS" and two command items, I/O
// is started, and the device is connected through the fake Qtavlink.dll.
class CmdTagFlowTest : public pathtest::FakeScalePathTest {
 protected:
  void SetUp() override {
    FakeScalePathTest::SetUp();
    place("B1", "Weight.Net.Value", "double", "WS");
    place("B1", "Cmd.TareStable");
    place("B1", "Cmd.KeyboardLock");
    startIo();
    ASSERT_TRUE(connect("B1", "Qtavlink.dll"));
  }
  // The command item reads empty with quality 192: no command write runs.
  void expectIdle(const char* itemId) {
    // Every flow test ends with this check, so a write that fails must still leave the item in
    // this state.
    SODaSItemValue value = readNow(itemId);
    EXPECT_EQ(value.result, S_OK);
    EXPECT_EQ(value.value, SOCmnVariant(""));
    EXPECT_EQ(value.quality, OPC_QUALITY_GOOD);
    EXPECT_FALSE(path.isCmdActive("B1"));
  }
};

TEST_F(CmdTagFlowTest, AStableTareReachesTheBalanceWhileTheDeviceReadsBad) {
  // Holding "TT;S;0" keeps the fake library inside that command, so the reads below see the device
  // while the write runs.
  board().hold("TT;S;0");
  auto write = startWrite("B1.Cmd.TareStable", SOCmnVariant("1"));
  // Without this wait the reads could run before the write has reached the library and would see
  // the idle state.
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  SODaSItemValue running = readNow("B1.Cmd.TareStable");
  EXPECT_EQ(running.value, SOCmnVariant("1"));
  EXPECT_EQ(running.quality, OPC_QUALITY_BAD);
  // While the command runs, the weight read still returns S_OK but with bad quality, and no "WS"
  // goes to the balance.
  SODaSItemValue weight = readNow("B1.Weight.Net.Value");
  EXPECT_EQ(weight.result, S_OK);
  EXPECT_EQ(weight.quality, OPC_QUALITY_BAD);
  EXPECT_EQ(board().count("command", "WS"), 0);
  // After the release the write completes with S_OK, and the count proves the command went out
  // exactly once.
  board().release();
  EXPECT_EQ(write.get(), S_OK);
  EXPECT_EQ(board().count("command", "TT;S;0"), 1);
  expectIdle("B1.Cmd.TareStable");
}

// A write succeeds only when the balance did the command: an error reply
// of either class, or no reply at all, fails it.
TEST_F(CmdTagFlowTest, TheWriteResultFollowsTheReply) {
  // Each row pairs a written value with the command it becomes, the reply the board gives to that
  // command, and the HRESULT the write must return.
  struct Row {
    const char* item;
    const char* value;
    const char* command;
    const char* reply;
    HRESULT result;
  };
  const Row rows[] = {
      {"B1.Cmd.TareStable", "1", "TT;S;0", "TT\r", S_OK},
      {"B1.Cmd.TareStable", "1", "TT;S;0", "EF;U;TT\r", E_FAIL},
      {"B1.Cmd.TareStable", "1", "TT;S;0", "EF;B;TT\r", E_FAIL},
      {"B1.Cmd.TareStable", "1", "TT;S;0", "ED;F;12\r", E_FAIL},
      {"B1.Cmd.TareStable", "1", "TT;S;0", "", E_FAIL},
      {"B1.Cmd.KeyboardLock", "1", "KB;L", "KB\r", S_OK},
      {"B1.Cmd.KeyboardLock", "0", "KB;F", "EF;T;KB\r", E_FAIL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.item) + " = " + row.value + " -> " + row.reply);
    // Replies are keyed by command text, so the row's command must match what the value turns
    // into, e.g. "0" on KeyboardLock gives "KB;F".
    board().setReply(row.command, Reply{row.reply, Reply::kReplyLength});
    EXPECT_EQ(writeNow(row.item, SOCmnVariant(row.value)), row.result);
    // All rows run on one connected device, so each row must return the item to idle before the
    // next row starts.
    expectIdle(row.item);
  }
}

// The unit's lock is held while a command runs, so a write offered
// meanwhile waits for it and goes out after its result.
TEST_F(CmdTagFlowTest, AWriteDuringARunningReadIsSentAfterItsResult) {
  // The held "WS" read keeps the unit busy inside the library while the write is offered.
  board().hold("WS");
  auto weight = startRead("B1.Weight.Net.Value");
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  auto write = startWrite("B1.Cmd.KeyboardLock", SOCmnVariant("1"));
  // The trace line shows that the write has been taken up. Without it, the zero count below could
  // hold only because the write had not started yet.
  ASSERT_TRUE(eventually([&] { return trace.count("Handle Request for tag B1.Cmd.KeyboardLock") == 1; }, kWaitMs));
  EXPECT_EQ(board().count("command", "KB;L"), 0);
  board().release();
  // The read completes first and the write second, and "KB;L" is sent exactly once.
  EXPECT_EQ(weight.get().result, S_OK);
  EXPECT_EQ(write.get(), S_OK);
  EXPECT_EQ(board().count("command", "KB;L"), 1);
  expectIdle("B1.Cmd.KeyboardLock");
}

TEST_F(CmdTagFlowTest, ValuesThatWouldAddFieldsAreRefused) {
  // These values hold an empty text, a field separator, a CR or a control byte. Each one fails
  // with E_FAIL before anything reaches the library, as the zero command count shows.
  for (const char* value : {"", "1;2", ";", "1\r", "\x01", "1\x7F"}) {
    EXPECT_EQ(writeNow("B1.Cmd.TareStable", SOCmnVariant(value)), E_FAIL) << value;
  }
  EXPECT_EQ(board().count("command"), 0);
  expectIdle("B1.Cmd.TareStable");
  // An unknown value is sent as the blank command; the balance answers it.
  EXPECT_EQ(writeNow("B1.Cmd.TareStable", SOCmnVariant("7")), S_OK);
  EXPECT_EQ(board().count("command", " "), 1);
}

// What the command item does with each answer of the request path.
class CmdTagAnswerTest : public spacetest::SpaceTest {
 protected:
  // Completes the tag's write as the result of its command does.
  static void finishCommand(Tag& tag) {
    tag.finish();
    tag.notifyEvent("");
    tag.completeTagRequest(S_OK);
  }
  std::future<HRESULT> startWrite(const char* itemId, const char* value) {
    // The write runs on its own thread, limited to kWaitMs, so the test thread can inspect the
    // gateway and the flags while the write waits.
    return std::async(std::launch::async, [this, itemId, value] {
      // Only one item is written, so its result is the first entry.
      return client.write({{itemId, SOCmnVariant(value)}}, false, std::chrono::milliseconds(kWaitMs))[0].result;
    });
  }
  SODaSItemValue readNow(const char* itemId) { return client.read({itemId})[0]; }
};

// The gateway answers the first send with kBusy, so the write stays pending instead of failing.
TEST_F(CmdTagAnswerTest, ABusyUnitKeepsTheWriteWaitingWithBothFlagsSet) {
  SOCmnPointer<Tag> tag = place("Cmd.TareStable");
  place("Weight.Net.Value", "double", "WS");
  gateway.answerNext({CommandGateway::kBusy});
  auto write = startWrite("B1.Cmd.TareStable", "1");
  // cmdActive is already set after the busy answer, before any command has been accepted.
  ASSERT_TRUE(gateway.waitSent(1));
  EXPECT_TRUE(gateway.cmdActive);
  SODaSItemValue weight = readNow("B1.Weight.Net.Value");  // also offers the write again
  EXPECT_EQ(weight.quality, OPC_QUALITY_BAD);
  // The second send is the write offered again by the weight read.
  ASSERT_TRUE(gateway.waitSent(2));
  ASSERT_TRUE(eventually([&] {
    // This keeps the last pending request of the queue snapshot; the condition holds once any
    // queued request is pending.
    SOCmnPointer<SODaSRequest> held;
    for (const auto& request : gateway.queue.snapshot()) held = request->isPending() ? request : held;
    return held.isNotNull();
  }));
  EXPECT_EQ(gateway.sent()[1].command, "TT;S;0");
  // A zero-length wait that times out proves the write is still open after the second send.
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The write returns S_OK only after the tag finishes its command; then cmdActive is clear and
  // the item reads good.
  finishCommand(*tag);
  EXPECT_EQ(write.get(), S_OK);
  EXPECT_FALSE(gateway.cmdActive);
  EXPECT_EQ(readNow("B1.Cmd.TareStable").quality, OPC_QUALITY_GOOD);
}

// A write that is not sent leaves neither flag set.
TEST_F(CmdTagAnswerTest, AWriteThatIsNotSentClearsTheFlags) {
  place("Cmd.Zero");
  // A plain E_FAIL from the gateway fails the write at once, with no retry.
  gateway.answerNext({E_FAIL});
  EXPECT_EQ(startWrite("B1.Cmd.Zero", "1").get(), E_FAIL);
  EXPECT_FALSE(gateway.cmdActive);
  SODaSItemValue value = readNow("B1.Cmd.Zero");
  EXPECT_EQ(value.value, SOCmnVariant(""));
  EXPECT_EQ(value.quality, OPC_QUALITY_GOOD);

  // Busy first, then the session is gone when the write is offered again.
  gateway.answerNext({CommandGateway::kBusy});
  // The sent count of 2 includes the refused first write, so this busy send is the second.
  auto write = startWrite("B1.Cmd.Zero", "1");
  ASSERT_TRUE(gateway.waitSent(2));
  EXPECT_TRUE(gateway.cmdActive);
  // With the session marked gone, offering the write again fails it and clears cmdActive.
  gateway.connected = false;
  gateway.offerAgain();
  EXPECT_EQ(write.get(), E_FAIL);
  EXPECT_FALSE(gateway.cmdActive);
  gateway.connected = true;
  EXPECT_EQ(readNow("B1.Cmd.Zero").value, SOCmnVariant(""));
  // The retry after the loss never reached the gateway, so only the refused send and the busy send
  // are recorded.
  EXPECT_EQ(gateway.sent().size(), 2u);
}

}  // namespace
