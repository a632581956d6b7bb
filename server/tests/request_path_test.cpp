// The request path on the fake scale library, through the kit's in-process
// client: reads that share a command and reads that wait for another one,
// what a result's error code does to the items, raw requests, the command
// index of devices whose names would run into their commands, requests that
// must never join a running read, stopped units, requests still held when
// the I/O thread stops, a busy unit that keeps a raw request waiting, and
// earlier command writes that leave the marks of a newer one alone.
#include <string>
#include <vector>

#include "server/plain_tags.h"
#include "server/tests/fake_path_fixture.h"

namespace {

using fake_scale::Reply;
using pathtest::kWaitMs;
using spacetest::tail;
using spacetest::ws;
using testfix::eventually;

Reply replyOf(const std::string& text) { return Reply{text, Reply::kReplyLength}; }

// Hands every result on to the request path and counts it. While results
// are held, each waits in its unit's thread (the unit already idle again)
// until they are let through.
class CountingSink : public ResultSink {
 public:
  explicit CountingSink(ResultSink& next) : next_(next) {}
  void handleResult(const SOCmnString& deviceName, const SOCmnString& command, const SOCmnString& reply,
                    int libraryResult, int errorCode, const SOCmnPointer<Tag>& requester) override {
    {
      std::unique_lock lock(mutex_);
      ++arrived_;
      handled_.notify_all();
      handled_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !held_; });
    }
    next_.handleResult(deviceName, command, reply, libraryResult, errorCode, requester);
    std::lock_guard lock(mutex_);
    ++count_;
    handled_.notify_all();
  }
  void unitFreed() override { next_.unitFreed(); }
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return handled_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return count_ >= count; });
  }
  bool waitArrived(int count) {
    std::unique_lock lock(mutex_);
    return handled_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return arrived_ >= count; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    handled_.notify_all();
  }

 private:
  ResultSink& next_;
  std::mutex mutex_;
  std::condition_variable handled_;
  int count_ = 0;
  int arrived_ = 0;
  bool held_ = false;
};

class RequestPathFakeTest : public pathtest::FakeScalePathTest {
 protected:
  // A device "B1" with weight, status, information and command items, its
  // raw request and response, started and connected (its results handed
  // out through `sink` when `throughSink`).
  void startScale(bool throughSink = false) {
    place("B1", "Weight.Net.Value", "double", "WS");
    place("B1", "Weight.Net.Unit", "string", "WS");
    place("B1", "Status.ErrorCode", "string", "WS");
    place("B1", "Status.LastErrorCode", "int", "WS");
    place("B1", "Status.ErrorString", "string", "WS");
    place("B1", "Info.Ranges", "int", "BI;C");
    place("B1", "Custom.Clear", "string", "CE");
    place("B1", "Custom.Other", "string", "CE");
    place("B1", "Cmd.TareStable");
    place("B1", "Cmd.ClearError");
    place("B1", "System.Config.Request");
    place("B1", "System.Config.Response");
    startIo();
    if (throughSink)
      path.addCommsUnit(
          std::make_unique<CommsUnit>("B1", "COM1", "", "Qtavlink.dll", sink, folder.path(), pathtest::kNoTurnMs));
    ASSERT_TRUE(throughSink ? eventually([&] { return path.isConnected("B1"); }, kWaitMs)
                            : connect("B1", "Qtavlink.dll"));
  }
  // Waits until the walk that handed `itemId` to its tag for the `nth` time
  // has ended.
  bool waitHandedOver(const std::string& itemId, int nth) {
    const std::string handed = "Handle Request for tag " + itemId;
    return eventually(
        [&] {
          int seen = 0;
          for (const std::string& line : trace.lines()) {
            if (line.find(handed) != std::string::npos) ++seen;
            if (seen >= nth && line.find("Done with this set of requests") != std::string::npos) return true;
          }
          return false;
        },
        kWaitMs);
  }
  // Waits until the unit has answered `count` offers with busy.
  bool waitBusy(int count) {
    return eventually(
        [&] {
          return trace.count("Busy CommsUnit; Different command received") +
                     trace.count("Busy CommsUnit; Same command received") >=
                 count;
        },
        kWaitMs);
  }

  CountingSink sink{path};
};

TEST_F(RequestPathFakeTest, ReadsOfItemsOfOneCommandShareOneSend) {
  startScale();
  board().setReply("WS", replyOf(ws("S", "12.345", "g", tail())));
  board().hold("WS");
  auto reading = std::async(std::launch::async, [this] {
    return client.read({"B1.Weight.Net.Value", "B1.Weight.Net.Unit"}, 0, std::chrono::milliseconds(kWaitMs));
  });
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  ASSERT_TRUE(eventually([&] { return trace.count("Busy CommsUnit; Same command received") == 1; }, kWaitMs));
  board().release();
  std::vector<SODaSItemValue> values = reading.get();
  EXPECT_EQ(values[0].result, S_OK);
  EXPECT_EQ(values[0].value, SOCmnVariant(12.345));
  EXPECT_EQ(values[1].result, S_OK);
  EXPECT_EQ(values[1].value, SOCmnVariant("g"));
  EXPECT_EQ(board().count("command", "WS"), 1);
}

TEST_F(RequestPathFakeTest, AReadOfAnotherCommandWaitsForTheFirstResult) {
  startScale();
  board().setReply("BI;C", replyOf("BI;C;0;0;2"));
  board().hold("WS");
  auto weight = startRead("B1.Weight.Net.Value");
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  auto ranges = startRead("B1.Info.Ranges");
  ASSERT_TRUE(waitBusy(1));
  EXPECT_EQ(board().count("command", "BI;C"), 0);
  EXPECT_EQ(ranges.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  board().release();
  EXPECT_EQ(weight.get().result, S_OK);
  SODaSItemValue value = ranges.get();
  EXPECT_EQ(value.result, S_OK);
  EXPECT_EQ(value.value, SOCmnVariant(std::int32_t{2}));
  EXPECT_EQ(board().count("command", "BI;C"), 1);
}

TEST_F(RequestPathFakeTest, TheErrorCodeOfAResultDecidesTheItems) {
  ASSERT_TRUE(readConfig(std::string(PELDA_STAGE_BIN) + "/errcfg.xml"));
  startScale();
  board().setReply("WS", replyOf("ED;F;42"));
  std::vector<SODaSItemValue> values =
      client.read({"B1.Weight.Net.Unit", "B1.Status.ErrorCode", "B1.Status.LastErrorCode", "B1.Status.ErrorString"},
                  0, std::chrono::milliseconds(kWaitMs));
  for (const SODaSItemValue& value : values) EXPECT_EQ(value.result, S_OK) << value.itemId.str();
  EXPECT_EQ(values[0].value, SOCmnVariant(""));
  EXPECT_EQ(values[0].quality, OPC_QUALITY_BAD);
  EXPECT_EQ(values[1].value, SOCmnVariant("42"));
  EXPECT_EQ(values[1].quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(values[2].value, SOCmnVariant(std::int32_t{42}));
  EXPECT_EQ(values[3].value, SOCmnVariant("Balance error 42"));
  EXPECT_EQ(values[3].quality, OPC_QUALITY_GOOD);

  // Fatal replies fail the waiting reads (the reply is held until both
  // reads wait for it); the session closes.
  for (const char* fatal : {"ED;F;311", "ED;I"}) {
    SCOPED_TRACE(fatal);
    ASSERT_TRUE(eventually([&] { return path.isConnected("B1"); }, kWaitMs));
    board().setReply("WS", replyOf(fatal));
    board().hold("WS");
    const int joinedBefore = trace.count("Busy CommsUnit; Same command received");
    auto reading = std::async(std::launch::async, [this] {
      return client.read({"B1.Weight.Net.Value", "B1.Status.ErrorCode"}, 0, std::chrono::milliseconds(kWaitMs));
    });
    ASSERT_TRUE(board().waitHeld(kWaitMs));
    ASSERT_TRUE(eventually(
        [&] { return trace.count("Busy CommsUnit; Same command received") > joinedBefore; }, kWaitMs));
    board().release();
    std::vector<SODaSItemValue> failed = reading.get();
    EXPECT_EQ(failed[0].result, E_FAIL);
    EXPECT_EQ(failed[1].result, E_FAIL);
    EXPECT_FALSE(path.isConnected("B1"));
    path.stopCommsUnits();
    path.destroyCommsUnits();
    ASSERT_TRUE(connect("B1", "Qtavlink.dll"));
  }
}

TEST_F(RequestPathFakeTest, ARawRequestCompletesWithItsReplyWhichIsShownApart) {
  startScale();
  board().setReply("SD;R", replyOf("SD;R"));
  board().hold("SD;R");
  auto write = startWrite("B1.System.Config.Request", SOCmnVariant("SD;R"));
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(readNow("B1.System.Config.Response").value, SOCmnVariant(""));
  board().release();
  EXPECT_EQ(write.get(), S_OK);
  SODaSItemValue response = readNow("B1.System.Config.Response");
  EXPECT_EQ(response.value, SOCmnVariant("SD;R"));
  EXPECT_EQ(response.quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(board().count("command", "SD;R"), 1);
}

// A raw request that the balance did not answer fails, and its Response
// shows the reply without a good quality.
TEST_F(RequestPathFakeTest, ARawRequestWithoutAnAnswerFails) {
  const struct {
    const char* command;
    const char* reply;
    HRESULT result;
    WORD quality;
  } rows[] = {
      {"SI;N", "SI;1234567890\r", S_OK, OPC_QUALITY_GOOD},
      {"SI;N", "SI;\r", E_FAIL, OPC_QUALITY_BAD},
      {"XY", "EF;U;XY\r", E_FAIL, OPC_QUALITY_BAD},
      {"TT", "EF;B;TT\r", E_FAIL, OPC_QUALITY_BAD},
      {"W", "\r", E_FAIL, OPC_QUALITY_BAD},
  };
  startScale();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " -> " + row.reply);
    board().setReply(row.command, replyOf(row.reply));
    EXPECT_EQ(writeNow("B1.System.Config.Request", SOCmnVariant(row.command)), row.result);
    EXPECT_EQ(readNow("B1.System.Config.Response").quality, row.quality);
  }
}

// "ScaleT" with "S" and "Scale" with "TS" would make one key without a
// separator, and one device's reply would show in the other's items.
TEST_F(RequestPathFakeTest, DevicesWhoseNamesRunIntoTheirCommandsKeepTheirValues) {
  place("ScaleT", "Custom.Value", "string", "S");
  place("Scale", "Custom.Value", "string", "TS");
  startIo();
  ASSERT_TRUE(connect("ScaleT", "Qtavlink.dll"));
  ASSERT_TRUE(connect("Scale", "Qtavlink.dll"));
  board().setReply("S", replyOf("S;from ScaleT"));
  board().setReply("TS", replyOf("TS;from Scale"));
  EXPECT_EQ(readNow("ScaleT.Custom.Value").value, SOCmnVariant("S;from ScaleT"));
  EXPECT_EQ(path.findTagByPath("Scale.Custom.Value")->getCache()->get().value, SOCmnVariant(""));
  EXPECT_EQ(readNow("Scale.Custom.Value").value, SOCmnVariant("TS;from Scale"));
  EXPECT_EQ(path.findTagByPath("ScaleT.Custom.Value")->getCache()->get().value, SOCmnVariant("S;from ScaleT"));
}

// Only tags of the command index (item reads) share a running command: a
// command item whose command equals the running read waits its turn, and a
// raw request equal to it is sent on its own after the read's result.
TEST_F(RequestPathFakeTest, OnlyItemReadsJoinARunningCommand) {
  startScale();
  SOCmnPointer<Tag> other = path.findTagByPath("B1.Custom.Other");
  ASSERT_EQ(writeNow("B1.Cmd.ClearError", SOCmnVariant("1")), S_OK);  // its command is "CE" from now on
  SOCmnPointer<Tag> clearError = path.findTagByPath("B1.Cmd.ClearError");
  board().hold("CE");
  auto read = startRead("B1.Custom.Clear");
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  EXPECT_EQ(path.sendCommand("B1", "CE", clearError.get()), CommandGateway::kBusy);
  EXPECT_EQ(path.sendCommand("B1", "CE", other.get()), S_OK);
  board().release();
  EXPECT_EQ(read.get().result, S_OK);
  EXPECT_EQ(board().count("command", "CE"), 2);

  board().setReply("WS", replyOf(ws("S", "1.5", "g", tail())));
  board().hold("WS");
  auto weight = startRead("B1.Weight.Net.Value");
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  auto raw = startWrite("B1.System.Config.Request", SOCmnVariant("WS"));
  ASSERT_TRUE(waitBusy(1));
  board().release();
  EXPECT_EQ(weight.get().result, S_OK);
  EXPECT_EQ(raw.get(), S_OK);
  EXPECT_TRUE(board().waitCount("command", "WS", 2, kWaitMs));
  ASSERT_TRUE(eventually(
      [&] { return readNow("B1.System.Config.Response").value == SOCmnVariant(ws("S", "1.5", "g", tail())); }));
}

// Units stop before the server waits for its clients: what reaches a
// stopped unit fails and leaves no command write marked.
TEST_F(RequestPathFakeTest, AStoppedUnitFailsRequestsWithoutLeavingFlags) {
  startScale();
  path.stopCommsUnits();
  ASSERT_TRUE(path.isConnected("B1"));
  EXPECT_EQ(readNow("B1.Weight.Net.Value").result, E_FAIL);
  EXPECT_EQ(writeNow("B1.Cmd.TareStable", SOCmnVariant("1")), E_FAIL);
  EXPECT_FALSE(path.isCmdActive("B1"));
  SODaSItemValue command = readNow("B1.Cmd.TareStable");
  EXPECT_EQ(command.value, SOCmnVariant(""));
  EXPECT_EQ(command.quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(writeNow("B1.System.Config.Request", SOCmnVariant("SD;R")), E_FAIL);
  EXPECT_EQ(board().count("command"), 0);
}

// A unit that stops just after it has taken a command never runs it: the
// request its tag holds for the reply is failed when the I/O thread stops,
// and let go (tag and request refer to each other).
TEST_F(RequestPathFakeTest, StoppingFailsAndLetsGoTheRequestsTagsStillHold) {
  SOCmnPointer<Tag> tag = place("B1", "Weight.Net.Value", "double", "WS");
  startIo();
  SOCmnPointer<SODaSRequest> request = SOCmnNew<SODaSRequest>(SODaSRequest::read, tag);
  tag->setTagRequest(request.get());
  ASSERT_EQ(request->getRefCount(), 2);
  EXPECT_TRUE(path.stopIoThread());
  EXPECT_TRUE(request->isCompleted());
  EXPECT_EQ(request->getResult(), E_FAIL);
  EXPECT_EQ(request->getRefCount(), 1) << "the tag still holds the request";
}

// A raw request to a busy unit waits in the queue, without holding the I/O
// thread, and is sent after the running command's result.
TEST_F(RequestPathFakeTest, ARawRequestWaitsForItsBusyUnitInTheQueue) {
  place("B1", "Status.PowerFail", "int");
  startScale();
  board().hold("WS");
  auto weight = startRead("B1.Weight.Net.Value");
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  auto raw = startWrite("B1.System.Config.Request", SOCmnVariant("SI;N"));
  ASSERT_TRUE(waitBusy(1));
  // The I/O thread serves other requests meanwhile.
  SODaSItemValue powerFail = readNow("B1.Status.PowerFail");
  EXPECT_EQ(powerFail.result, S_OK);
  EXPECT_EQ(powerFail.value, SOCmnVariant(0));
  EXPECT_EQ(raw.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  board().release();
  EXPECT_EQ(weight.get().result, S_OK);
  EXPECT_EQ(raw.get(), S_OK);
  EXPECT_TRUE(eventually([&] { return board().count("command", "SI;N") == 1; }, kWaitMs));
}

// The I/O thread never waits for a library call: while one device runs a
// long command, a command write to it (which marks the device) and a read
// of another device are served at once.
TEST_F(RequestPathFakeTest, ALongCommandOfOneDeviceHoldsNoOtherDevice) {
  place("A", "Weight.Net.Value", "double", "W");
  place("B", "Info.Ranges", "int", "BI;C");
  place("B", "Cmd.TareStable");
  startIo();
  ASSERT_TRUE(connect("A", "Qtavlink.dll"));
  ASSERT_TRUE(connect("B", "Qtavlink.dll"));
  board().hold("BI;C");
  auto ranges = startRead("B.Info.Ranges");
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  auto tare = startWrite("B.Cmd.TareStable", SOCmnVariant("1"));
  ASSERT_TRUE(eventually([&] { return path.isCmdActive("B"); }, kWaitMs));
  EXPECT_EQ(readNow("A.Weight.Net.Value").result, S_OK);
  EXPECT_EQ(ranges.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "B's command still runs";
  board().release();
  EXPECT_EQ(ranges.get().result, S_OK);
  EXPECT_EQ(tare.get(), S_OK);
  EXPECT_EQ(board().count("command", "TT;S;0"), 1);
}

// A device whose keep-alive runs answers busy instead of holding the I/O
// thread, and what waited for it is offered again when the keep-alive ends.
TEST_F(RequestPathFakeTest, AKeepAliveHoldsOnlyItsOwnDevice) {
  place("A", "Weight.Net.Value", "double", "W");
  place("B", "Info.Ranges", "int", "BI;C");
  startIo();
  ASSERT_TRUE(connect("A", "Qtavlink.dll"));
  board().hold("WS");
  ASSERT_TRUE(connect("B", "Qtavlink.dll", "COM2", "/b 9600", 50));
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  auto ranges = startRead("B.Info.Ranges");
  ASSERT_TRUE(
      eventually([&] { return trace.count("Busy CommsUnit; a library call runs") > 0; }, kWaitMs));
  EXPECT_EQ(readNow("A.Weight.Net.Value").result, S_OK);
  EXPECT_EQ(ranges.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  board().release();
  EXPECT_EQ(ranges.get().result, S_OK);
  EXPECT_EQ(board().count("command", "BI;C"), 1);
}

// Stopping asks every unit before it waits for any: while each one runs a
// long command, all of them already refuse new commands, and the stop ends
// when the calls do.
TEST_F(RequestPathFakeTest, StoppingAsksEveryUnitBeforeItWaitsForOne) {
  const std::vector<const char*> devices{"A", "B", "C"};
  for (const char* device : devices) place(device, "Weight.Net.Value", "double", "W");
  startIo();
  for (const char* device : devices) ASSERT_TRUE(connect(device, "Qtavlink.dll"));
  board().hold("W");
  std::vector<std::future<SODaSItemValue>> reads;
  for (const char* item : {"A.Weight.Net.Value", "B.Weight.Net.Value", "C.Weight.Net.Value"})
    reads.push_back(startRead(item));
  ASSERT_TRUE(board().waitCount("command", "W", 3, kWaitMs));
  auto stopping = std::async(std::launch::async, [&] { path.stopCommsUnits(); });
  EXPECT_TRUE(eventually(
      [&] {
        for (const char* device : devices)
          if (path.sendCommand(device, "BI;C", nullptr) != E_FAIL) return false;  // busy: not asked yet
        return true;
      },
      kWaitMs));
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the calls still run";
  board().release();
  stopping.get();
  for (auto& read : reads) read.get();
  EXPECT_EQ(board().count("command", "BI;C"), 0);
}

// Every read that finds its unit busy is offered again after the result:
// rounds of two reads of different commands each leave one waiting.
TEST_F(RequestPathFakeTest, EveryReadThatFoundItsUnitBusyCompletes) {
  startScale();
  board().setReply("WS", replyOf(ws("S", "1", "g", tail())));
  board().setReply("BI;C", replyOf("BI;C;0;0;1"));
  for (int round = 0; round < 200; ++round) {
    std::vector<SODaSItemValue> values =
        client.read({"B1.Weight.Net.Value", "B1.Info.Ranges"}, 0, std::chrono::milliseconds(kWaitMs));
    ASSERT_EQ(values[0].result, S_OK) << round;
    ASSERT_EQ(values[1].result, S_OK) << round;
  }
}

// A unit's command may end, and its result be handed out, between the
// unit's busy answer to another request and the return of that answer: the
// waiting request is still offered again. The trace of the busy answer,
// written on the I/O thread just before it returns, holds it there until
// the result is handled.
TEST_F(RequestPathFakeTest, AResultBeforeABusyAnswerReturnsStillWakesTheQueue) {
  place("B1", "Weight.Net.Value", "double", "WS");
  place("B1", "Info.Ranges", "int", "BI;C");
  startIo();
  CountingSink sink(path);
  path.addCommsUnit(
      std::make_unique<CommsUnit>("B1", "COM1", "", "Qtavlink.dll", sink, folder.path(), pathtest::kNoTurnMs));
  ASSERT_TRUE(eventually([&] { return path.isConnected("B1"); }, kWaitMs));
  board().hold("WS");
  auto weight = startRead("B1.Weight.Net.Value");
  ASSERT_TRUE(board().waitHeld(kWaitMs));

  // Only the unit's busy answers are traced, so nothing else waits for the trace.
  SOCmnTrace& traceOut = SOCmnTrace::instance();
  traceOut.setLevels(0, TG_SND, 0, 0);
  std::atomic<bool> held{false};
  traceOut.setDebugOutput([&](const SOCmnString& line) {
    if (line.find("Busy CommsUnit") < 0 || held.exchange(true)) return;
    board().release();
    sink.waitFor(1);
  });
  SODaSItemValue ranges = client.read({"B1.Info.Ranges"}, 0, std::chrono::milliseconds(5000))[0];
  traceOut.setDebugOutput(nullptr);
  EXPECT_TRUE(held);
  EXPECT_EQ(ranges.result, S_OK);
  EXPECT_EQ(weight.get().result, S_OK);
  path.stopCommsUnits();
  path.destroyCommsUnits();
}

// A read or write whose deadline passes while it waits for its busy unit
// is answered E_TIMEDOUT and never reaches the balance, not even after the
// running command's result; the path serves the next request as before.
TEST_F(RequestPathFakeTest, ARequestAnsweredTimedOutIsNeverSent) {
  startScale();
  struct Case {
    const char* itemId;
    bool write;
    const char* command;
  };
  for (const Case& c : {Case{"B1.Cmd.TareStable", true, "TT;S;0"}, Case{"B1.Info.Ranges", false, "BI;C"}}) {
    board().hold("WS");
    auto weight = startRead("B1.Weight.Net.Value");
    ASSERT_TRUE(board().waitHeld(kWaitMs)) << c.itemId;
    const auto deadline = std::chrono::milliseconds(300);
    const HRESULT answer = c.write ? client.write({{c.itemId, SOCmnVariant("1")}}, false, deadline)[0].result
                                   : client.read({c.itemId}, 0, deadline)[0].result;
    EXPECT_EQ(answer, E_TIMEDOUT) << c.itemId;
    board().release();
    EXPECT_EQ(weight.get().result, S_OK) << c.itemId;
    EXPECT_EQ(readNow("B1.Weight.Net.Value").result, S_OK) << c.itemId;
    EXPECT_EQ(board().count("command", c.command), 0) << c.itemId;
    // The I/O thread lets go of the withdrawn request's marks when it next
    // walks the queue, which may be just after the read above was answered.
    EXPECT_TRUE(eventually([&] { return !path.isCmdActive("B1"); }, kWaitMs)) << c.itemId;
  }
}

// A write its unit has taken is answered with its own result, even when its
// deadline passes while the balance carries it out.
TEST_F(RequestPathFakeTest, ATakenWriteAnswersItsOwnResultAfterItsDeadline) {
  startScale();
  board().hold("TT;S;0");
  auto tare = std::async(std::launch::async, [this] {
    return client.write({{"B1.Cmd.TareStable", SOCmnVariant("1")}}, false, std::chrono::milliseconds(300))[0].result;
  });
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  EXPECT_EQ(tare.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout) << "answered at its deadline";
  board().release();
  EXPECT_EQ(tare.get(), S_OK);
  EXPECT_EQ(board().count("command", "TT;S;0"), 1);
}

// A newer write of a command item may be taken while the unit has ended a
// command but not yet handed out its result. An earlier write of the item
// (withdrawn while it waited for that command, or the one that ran it)
// never lets go of the marks of the newer write's command: while that runs,
// the item reads its value with quality 0, and the newer write is answered
// by its own result.
TEST_F(RequestPathFakeTest, AnEarlierWriteNeverClearsTheMarksOfANewerCommand) {
  startScale(true);
  struct Case {
    const char* earlier;
    bool withdrawn;
    const char* earlierItem;
  };
  for (const Case& c : {Case{"withdrawn", true, "B1.Cmd.TareStable"}, Case{"taken", false, "B1.Cmd.TareStable"},
                        Case{"withdrawn, of another item", true, "B1.Cmd.ClearError"}}) {
    const bool sameItem = std::string(c.earlierItem) == "B1.Cmd.TareStable";
    const int handedBefore = trace.count("Handle Request for tag B1.Cmd.TareStable");
    const int arrivedBefore = sink.arrived();
    sink.hold(true);
    std::future<SODaSItemValue> weight;
    std::future<HRESULT> earlier;
    if (c.withdrawn) {
      board().hold("WS");
      weight = startRead("B1.Weight.Net.Value");
      ASSERT_TRUE(board().waitHeld(kWaitMs)) << c.earlier;
      const auto deadline = std::chrono::milliseconds(300);
      EXPECT_EQ(client.write({{c.earlierItem, SOCmnVariant("1")}}, false, deadline)[0].result, E_TIMEDOUT);
      board().release();
    } else {
      earlier = startWrite(c.earlierItem, SOCmnVariant("1"));
    }
    ASSERT_TRUE(sink.waitArrived(arrivedBefore + 1)) << c.earlier;

    board().hold("T1;S;0");
    auto newer = startWrite("B1.Cmd.TareStable", SOCmnVariant("2"));
    ASSERT_TRUE(waitHandedOver("B1.Cmd.TareStable", handedBefore + (sameItem ? 2 : 1))) << c.earlier;
    sink.hold(false);
    ASSERT_TRUE(board().waitHeld(kWaitMs)) << c.earlier;
    SODaSItemValue running = readNow("B1.Cmd.TareStable");
    EXPECT_EQ(running.value, SOCmnVariant("2")) << c.earlier;
    EXPECT_EQ(running.quality, OPC_QUALITY_BAD) << c.earlier;
    EXPECT_TRUE(path.isCmdActive("B1")) << c.earlier;
    EXPECT_EQ(newer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << c.earlier;
    board().release();

    EXPECT_EQ(newer.get(), S_OK) << c.earlier;
    if (c.withdrawn) {
      EXPECT_EQ(weight.get().result, S_OK);
    } else {
      EXPECT_EQ(earlier.get(), S_OK);
    }
    EXPECT_EQ(readNow("B1.Cmd.TareStable").quality, OPC_QUALITY_GOOD) << c.earlier;
    EXPECT_FALSE(path.isCmdActive("B1")) << c.earlier;
  }
  EXPECT_EQ(board().count("command", "TT;S;0"), 1);
  EXPECT_EQ(board().count("command", "T1;S;0"), 3);
  EXPECT_EQ(board().count("command", "CE"), 0);
}

}  // namespace
