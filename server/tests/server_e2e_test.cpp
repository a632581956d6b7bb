// The whole road from separate processes: the staged Ombrix.exe with four
// simulated balances (balance-sim, qTAV and TLQ, each over loopback TCP and
// over a pseudo-terminal) and a device whose balance is absent, seen by an
// OPC XML-DA client over HTTP: every kind of item of "typecfg.xml", a
// subscription, a balance that falls silent and comes back, and the server
// stopped while requests wait.
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "opckit/xmlda/xsd.h"
#include "platform/clock.h"
#include "server/tests/server_fixture.h"
#include "testsupport/eventually.h"

namespace servertest {
namespace {

using testfix::eventually;
using Values = std::vector<XmlDaClient::Value>;

// What the tests expect of an item: its value text and xsi:type.
struct Expected {
  std::string item;
  std::string text;
  std::string type;
};

// A subscription of `items`, sampled every 200 ms: its handle ("" when refused).
std::string subscribe(const XmlDaClient& client, const std::vector<std::string>& items) {
  std::string request = "<Subscribe xmlns=\"" + xmldatest::kNs +
                        "\" ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"60000\">"
                        "<Options ReturnItemName=\"true\"/><ItemList RequestedSamplingRate=\"200\">";
  for (const std::string& item : items) request += "<Items ItemName=\"" + item + "\"/>";
  const xmldatest::Reply reply = client.call(request + "</ItemList></Subscribe>");
  return xmldatest::attr(reply.response(), "ServerSubHandle");
}

// A polled refresh of a subscription that waits at most `waitMs` for a change.
std::string polledRefresh(const std::string& handle, int waitMs) {
  return "<SubscriptionPolledRefresh xmlns=\"" + xmldatest::kNs + "\" HoldTime=\"" +
         xmlda::formatDateTime(std::chrono::system_clock::now()) + "\" WaitTime=\"" + std::to_string(waitMs) +
         "\"><Options ReturnItemName=\"true\"/><ServerSubHandles>" + handle +
         "</ServerSubHandles></SubscriptionPolledRefresh>";
}

class WholeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qtavTcp_.start("qtav", "tcp", "12.5"));
    ASSERT_TRUE(qtavLine_.start("qtav", "COM3", "2.25"));
    ASSERT_TRUE(tlqTcp_.start("tlq", "tcp", "3.25"));
    ASSERT_TRUE(tlqLine_.start("tlq", "COM4", "0.75"));
    const std::uint16_t port = install_.serve(server_, {qtavTcp_.device("QT"), qtavLine_.device("QS"), tlqTcp_.device("TT"),
                                     tlqLine_.device("TS"),
                                     {"Gone", "qTAV", "TCP IP", "/ip 127.0.0.1 /pt " + std::to_string(freePort())},
                                     {"Spare", "qTAV", "COM9", "/b 9600", "false"}});
    ASSERT_NE(port, 0);
    client_ = XmlDaClient(port);
    ASSERT_EQ(client_.browse(""), (std::vector<std::string>{"QT", "QS", "TT", "TS", "Gone"}));
  }

  static bool allGood(const Values& values) {
    return std::all_of(values.begin(), values.end(),
                       [](const XmlDaClient::Value& v) { return v.quality.empty() && v.resultId.empty(); });
  }

  // True when the items turn good (within kWaitMs).
  bool becomeGood(const std::vector<std::string>& items) {
    const Values values = client_.readUntilGood(items);
    return values.size() == items.size() && allGood(values);
  }

  // Reads the expected items until they are good and compares them.
  void expectGood(const std::vector<Expected>& expected) {
    std::vector<std::string> items;
    for (const Expected& e : expected) items.push_back(e.item);
    const Values values = client_.readUntilGood(items);
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].item);
      EXPECT_EQ(values[i].resultId, "");
      EXPECT_EQ(values[i].quality, "");
      EXPECT_EQ(values[i].text, expected[i].text);
      EXPECT_EQ(values[i].type, expected[i].type);
    }
  }

  // The value of one item once it is good.
  std::string goodValue(const std::string& item) {
    const Values values = client_.readUntilGood({item});
    return values.empty() ? "<no value>" : values[0].text;
  }

  // How often the server's trace file holds `text` so far.
  std::size_t traceCount(const std::string& text) const {
    const std::string trace = install_.readConfig("Trace1.trc").value_or("");
    std::size_t count = 0;
    for (std::size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + text.size())) ++count;
    return count;
  }

  Installation install_;
  Simulator qtavTcp_, qtavLine_, tlqTcp_, tlqLine_;
  testfix::ChildProcess server_;
  XmlDaClient client_{0};
};

TEST_F(WholeRoad, WeightStatusInformationDisplayAndPowerFailItems) {
  expectGood({
      // weight
      {"QT.Weight.Net.Value", "12.5", "double"},
      {"QT.Weight.Net.Unit", "kg", "string"},
      {"QT.Weight.Net.Decimals", "3", "int"},
      {"QT.Weight.Net.Range", "1", "int"},
      {"QT.Weight.Net.FlagSign", "2", "int"},
      {"QT.Weight.Net.FlagStandStill", "1", "int"},
      {"QT.Weight.Gross.Value", "12.5", "double"},
      {"QT.Weight.NetStable.Value", "12.5", "double"},
      {"QT.Weight.Tare1.Value", "0", "double"},
      {"QS.Weight.Net.Value", "2.25", "double"},
      {"QS.Weight.NetHighRes.Value", "2.25", "double"},
      {"TT.Weight.Net.Value", "3.25", "double"},
      {"TT.Weight.Net.Unit", "g", "string"},
      {"TT.Weight.NetStable.Value", "3.25", "double"},
      {"TS.Weight.Net.Value", "0.75", "double"},
      // status
      {"QT.Status.ErrorCode", "", "string"},
      {"QT.Status.ErrorString", "", "string"},
      {"QT.Status.DeviceStat", "2", "int"},
      {"QT.Status.FlagActive", "0", "int"},
      {"TT.Status.ErrorCode", "", "string"},
      // information
      {"QT.Info.Model", "QX 220", "string"},
      {"QT.Info.SerNo", "1234567890", "string"},
      {"QT.Info.Ranges", "1", "int"},
      {"QS.Info.Model", "QX 220", "string"},
      // display lines
      {"QT.Weight.Net.Display", " 1N     +12.500kg ", "string"},
      {"QS.Weight.Net.Display", " 1N      +2.250kg ", "string"},
      {"TT.Weight.Net.TLQDisplay", "+    3.250 g  ", "string"},
      {"TS.Weight.Net.TLQDisplay", "+    0.750 g  ", "string"},
      // power fail
      {"QT.Status.PowerFail", "0", "int"},
      {"QS.Status.PowerFail", "0", "int"},
      {"TT.Status.PowerFail", "0", "int"},
      {"TS.Status.PowerFail", "0", "int"},
      {"Gone.Status.PowerFail", "1", "int"},
  });
  // A subscription samples the balances: each weight arrives with a good quality.
  const std::string handle = subscribe(client_, {"QT.Weight.Net.Value", "QS.Weight.Net.Value", "TT.Weight.Net.Value",
                                                  "TS.Weight.Net.Value"});
  ASSERT_FALSE(handle.empty());
  std::map<std::string, std::string> sampled;
  EXPECT_TRUE(eventually(
      [&] {
        const xmldatest::Reply reply = client_.call(polledRefresh(handle, 1000));
        for (const auto* list : xmldatest::children(reply.response(), "RItemList"))
          for (const auto* item : xmldatest::children(list, "Items"))
            if (xmldatest::attr(xmldatest::child(item, "Quality"), "QualityField").empty())
              sampled[xmldatest::attr(item, "ItemName")] = std::string(xmldatest::child(item, "Value")->text);
        return sampled.size() == 4;
      },
      kWaitMs));
  EXPECT_EQ(sampled, (std::map<std::string, std::string>{{"QT.Weight.Net.Value", "12.5"},
                                                         {"QS.Weight.Net.Value", "2.25"},
                                                         {"TT.Weight.Net.Value", "3.25"},
                                                         {"TS.Weight.Net.Value", "0.75"}}));

  // The device whose balance is absent answers at once, without a value.
  const Values gone = client_.read({"Gone.Weight.Net.Value", "Gone.Info.Model"});
  ASSERT_EQ(gone.size(), 2u);
  for (const XmlDaClient::Value& value : gone) EXPECT_EQ(value.quality, "badDeviceFailure");
}

TEST_F(WholeRoad, CommandRawRequestAndMemoryItems) {
  // command: a stable tare on a qTAV and on a TLQ balance
  ASSERT_EQ(goodValue("QT.Weight.Net.Value"), "12.5");
  EXPECT_EQ(client_.write("QT.Cmd.TareStable", "1"), "");
  ASSERT_EQ(goodValue("TS.Weight.Net.Value"), "0.75");
  EXPECT_EQ(client_.write("TS.Cmd.TareStable", "3"), "");
  expectGood({
      {"QT.Weight.Net.Value", "0", "double"},
      {"QT.Weight.Tare1.Value", "12.5", "double"},
      {"QT.Cmd.TareStable", "", "string"},
      {"TS.Weight.Net.Value", "0", "double"},
      {"TS.Cmd.TareStable", "", "string"},
  });

  // raw request and response, both protocols
  EXPECT_EQ(client_.write("QS.System.Config.Request", "SI;M"), "");
  EXPECT_EQ(client_.write("TT.System.Config.Request", "W"), "");
  std::map<std::string, std::string> responses;
  EXPECT_TRUE(eventually(
      [&] {
        const Values values = client_.read({"QS.System.Config.Response", "TT.System.Config.Response"});
        if (values.size() != 2) return false;
        responses = {{"QS", values[0].text}, {"TT", values[1].text}};
        return !values[0].text.empty() && !values[1].text.empty();
      },
      kWaitMs));
  EXPECT_EQ(responses["QS"], "SI;QX 220");
  EXPECT_EQ(responses["TT"].rfind("W;", 0), 0u) << responses["TT"];
  const Values request = client_.read({"QS.System.Config.Request"});
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].resultId, "E_WRITEONLY");

  // memory: each device keeps its own
  EXPECT_EQ(client_.write("QT.Mem.Comment", "first balance"), "");
  EXPECT_EQ(client_.write("TS.Mem.Comment", "second balance"), "");
  expectGood({
      {"QT.Mem.Comment", "first balance", "string"},
      {"TS.Mem.Comment", "second balance", "string"},
      {"QS.Mem.Comment", "", "string"},
  });
}

TEST_F(WholeRoad, ASilentBalanceGoesBadAndComesBackWhileTheOthersServe) {
  const std::vector<std::string> silent{"QT.Weight.Net.Value", "TS.Weight.Net.Value"};
  const std::vector<std::string> others{"QS.Weight.Net.Value", "TT.Weight.Net.Value"};
  ASSERT_TRUE(becomeGood({"QT.Weight.Net.Value", "TS.Weight.Net.Value", "QS.Weight.Net.Value", "TT.Weight.Net.Value"}));
  qtavTcp_.silence();
  tlqLine_.silence();
  // Every read is answered; the silent balances' weights turn bad, the
  // others stay good meanwhile.
  std::set<std::string> wentBad;
  int unanswered = 0, othersBad = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const Values silentValues = client_.read(silent);
        const Values otherValues = client_.read(others);
        if (silentValues.size() != silent.size() || otherValues.size() != others.size()) ++unanswered;
        if (!allGood(otherValues)) ++othersBad;
        for (std::size_t i = 0; i < silentValues.size(); ++i)
          if (!allGood({silentValues[i]})) wentBad.insert(silent[i]);
        return wentBad.size() == silent.size();
      },
      kWaitMs));
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(othersBad, 0);
  EXPECT_TRUE(eventually([&] { return client_.read({"QT.Status.PowerFail"}).at(0).text == "1"; }, kWaitMs))
      << "the qTAV balance cannot be reached any more";

  qtavTcp_.resume();
  tlqLine_.resume();
  expectGood({
      {"QT.Weight.Net.Value", "12.5", "double"},
      {"TS.Weight.Net.Value", "0.75", "double"},
      {"QT.Status.PowerFail", "0", "int"},
      {"TS.Status.PowerFail", "0", "int"},
  });
}

// One call of a client while the server stops: the reply (status 0 when the
// connection failed), whether it ended before the client gave up waiting,
// and when it ended.
struct CallOutcome {
  xmldatest::Reply reply;
  bool endedInTime = false;
  std::uint64_t endMs = 0;
};

TEST_F(WholeRoad, StoppingTheServerWhileRequestsWait) {
  ASSERT_TRUE(becomeGood({"QT.Weight.Net.Value", "TT.Weight.Net.Value"}));
  const std::string handle = subscribe(client_, {"TT.Weight.Net.Value"});
  ASSERT_FALSE(handle.empty());
  client_.call(polledRefresh(handle, 0));  // the first values; the weight does not change after them
  const char* const handled = "Handle Request for tag QT.";
  const std::size_t handledBefore = traceCount(handled);
  qtavTcp_.silence();

  // Requests that wait: reads, a command write and a raw request to the
  // silent balance (its unit waits for the library, the others queue behind
  // it), and a polled refresh that waits for a change that never comes.
  const std::vector<std::string> operations{
      polledRefresh(handle, 60000),
      XmlDaClient::readRequest({"QT.Weight.Net.Value"}),
      XmlDaClient::readRequest({"QT.Info.Model", "QT.Weight.Gross.Value"}),
      XmlDaClient::writeRequest("QT.Cmd.Tare", "1"),
      XmlDaClient::writeRequest("QT.System.Config.Request", "SI;M"),
  };
  constexpr std::uint64_t kClientTimeoutMs = 60000;  // XmlDaClient's read time-out
  std::vector<std::future<CallOutcome>> calls;
  for (const std::string& operation : operations) {
    calls.push_back(std::async(std::launch::async, [this, operation] {
      const std::uint64_t start = plat::monotonic_ms();
      CallOutcome outcome{client_.call(operation)};
      outcome.endMs = plat::monotonic_ms();
      outcome.endedInTime = outcome.endMs - start < kClientTimeoutMs - 10000;
      return outcome;
    }));
  }
  // Stop the server once a request for the silent balance has reached its
  // tag: the unit waits for the library's answer at least one reply time-out.
  EXPECT_TRUE(eventually([&] { return traceCount(handled) > handledBefore; }, kWaitMs));
  const std::uint64_t stopMs = plat::monotonic_ms();
  server_.signal(SIGTERM);

  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(operations[i]);
    const CallOutcome outcome = calls[i].get();
    EXPECT_TRUE(outcome.endedInTime) << "the call hung";
    if (i == 0) {
      EXPECT_GE(outcome.endMs, stopMs) << "the refresh waited until the server stopped";
    }
    if (outcome.reply.status == 0) continue;  // the server closed the connection
    EXPECT_EQ(outcome.reply.status, 200) << outcome.reply.body;
    EXPECT_NE(outcome.reply.response(), nullptr) << outcome.reply.body;
  }
  int status = 0;
  ASSERT_TRUE(server_.waitFor(kWaitMs, status)) << "the server does not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace servertest
