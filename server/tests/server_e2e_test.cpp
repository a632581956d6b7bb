// The whole road from separate processes: the staged Ombrix.exe with four
// simulated balances (balance-sim, qTAV and TLQ, each over loopback TCP and
// over a pseudo-terminal) and a device whose balance is absent, seen by an
// OPC XML-DA client over HTTP: every kind of item of "typecfg.xml", a
// subscription, a balance that falls silent and comes back, and the server
// stopped while requests wait.
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "opckit/xmlda/xsd.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "server/tests/server_fixture.h"
#include "sim/tlq_sim.h"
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

// How often the server's trace file holds `text` so far.
std::size_t traceCount(const Installation& install, const std::string& text) {
  const std::string trace = install.readConfig("Trace1.trc").value_or("");
  std::size_t count = 0;
  for (std::size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + text.size())) ++count;
  return count;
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
                                     {"Gone", "qTAV", "TCP IP",
                                      "/ip 127.0.0.1 /pt " + std::to_string(testfix::reserved_port())},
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

  std::size_t traceCount(const std::string& text) const { return servertest::traceCount(install_, text); }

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

// Balances as a user meets them in the first week: replies in the balance's
// 8-bit code page, a serial port that is missing until its balance appears,
// a moving TLQ balance that prints only on request.
class FirstWeek : public ::testing::Test {
 protected:
  void startServer(const std::vector<Device>& devices) {
    install_.writeConfig("devcfg.xml", devcfg(devices, port_));
    ASSERT_TRUE(install_.start(server_, kProgram));
    ASSERT_TRUE(client_.waitUntilServing());
  }

  // The values of good items a subscription's polled refreshes bring until
  // `done` holds of them (at most kWaitMs).
  std::map<std::string, std::string> sample(const std::string& handle,
                                            const std::function<bool(const std::map<std::string, std::string>&)>& done) {
    std::map<std::string, std::string> sampled;
    EXPECT_TRUE(eventually(
        [&] {
          const xmldatest::Reply reply = client_.call(polledRefresh(handle, 1000));
          EXPECT_TRUE(reply.doc) << "not well-formed: " << reply.body;
          for (const auto* list : xmldatest::children(reply.response(), "RItemList"))
            for (const auto* item : xmldatest::children(list, "Items"))
              if (xmldatest::attr(xmldatest::child(item, "Quality"), "QualityField").empty())
                sampled[xmldatest::attr(item, "ItemName")] = std::string(xmldatest::child(item, "Value")->text);
          return done(sampled);
        },
        kWaitMs));
    return sampled;
  }

  Installation install_;
  std::uint16_t port_ = testfix::reserved_port();
  testfix::ChildProcess server_;
  XmlDaClient client_{port_};
};

// The balance's texts are Windows-1252 ("\xB0" for the degree sign); every
// reply of the server is well-formed UTF-8 with "°" in it, the other items
// of the same Read or refresh included.
TEST_F(FirstWeek, EightBitTextOfABalanceReachesClientsAsUtf8) {
  const std::string model = "QX 220 (5-40 \u00B0C)";
  Simulator balance;
  ASSERT_TRUE(balance.start("qtav", "tcp", "12.5", {"--model", model}));
  startServer({balance.device("QT")});
  const std::vector<std::string> items{"QT.System.Config.Response", "QT.Info.Model", "QT.Weight.Net.Value"};
  ASSERT_EQ(client_.readUntilGood({"QT.Info.Model"}).at(0).text, model);
  const std::string handle = subscribe(client_, items);
  ASSERT_FALSE(handle.empty());

  EXPECT_EQ(client_.write("QT.System.Config.Request", "BI;K;1"), "");
  Values values;
  EXPECT_TRUE(eventually(
      [&] {
        values = client_.read(items);
        // A weight telegram that timed out on a loaded machine reads bad:
        // the Read that counts has every item good.
        return values.size() == 3 && !values[0].text.empty() && values[1].quality.empty() &&
               values[2].quality.empty() && values[2].resultId.empty();
      },
      kWaitMs));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].text, "BI;+220.0000;\u00B0C");
  EXPECT_EQ(values[1].text, model);
  EXPECT_EQ(values[2].text, "12.5");

  const auto sampled = sample(handle, [](const auto& s) {
    return s.size() == 3 && !s.at("QT.System.Config.Response").empty();
  });
  EXPECT_EQ(sampled, (std::map<std::string, std::string>{{"QT.System.Config.Response", "BI;+220.0000;\u00B0C"},
                                                         {"QT.Info.Model", model},
                                                         {"QT.Weight.Net.Value", "12.5"}}));
}

// A TLQ device whose serial port does not exist is never connected, and
// connects once its balance appears there. (Before, the open counted as a
// session and the keep-alive ended it a second later, over and over:
// PowerFail read "0" in about half of the reads; twelve seconds hold six of
// those rounds.)
TEST_F(FirstWeek, ATlqBalanceOnAMissingPortIsNeverConnectedUntilItAppears) {
  const std::filesystem::path link = std::filesystem::path(plat::ports_dir()) / "COM7";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(std::filesystem::path(plat::machine_dir()) / "no-such-device", link);
  startServer({{"TS", "TLQ", "COM7", "/b 9600"}});

  const std::uint64_t end = plat::monotonic_ms() + 12000;
  int reads = 0;
  while (plat::monotonic_ms() < end) {
    const Values values = client_.read({"TS.Status.PowerFail", "TS.Weight.Net.Value"});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].text, "1") << "read " << reads;
    EXPECT_EQ(values[1].quality, "badDeviceFailure") << "read " << reads;
    ++reads;
    plat::sleep_ms(200);
  }

  Simulator balance;
  ASSERT_TRUE(balance.start("tlq", "COM7", "0.75"));
  // Found by the unit's next open, a second later, and read within about
  // another second; the bound is wide for a loaded machine.
  EXPECT_TRUE(eventually([&] { return client_.read({"TS.Status.PowerFail"}).at(0).text == "0"; }, 15000));
  EXPECT_EQ(client_.readUntilGood({"TS.Weight.Net.Value"}).at(0).text, "0.75");
}

// A stable-weight read of a moving TLQ balance that prints only on request
// gives its time-out answer; the session stays open and the balance's other
// items stay good. (The balance is the simulator balance-sim runs, here in
// the test's process so that it can start moving once the server has it
// online: a TLQ balance goes online with its first stable line.)
TEST_F(FirstWeek, StableReadsOfAMovingTlqBalanceTimeOutAndKeepTheSession) {
  sim::TlqSim balance;
  ASSERT_TRUE(balance.start_pty("COM5")) << balance.error();
  balance.set_load(2.5);
  startServer({{"TS", "TLQ", "COM5", "/b 9600"}});
  // (The first value an item takes after the server's start has a bad quality.)
  ASSERT_EQ(client_.readUntilGood({"TS.Weight.NetStable.Value", "TS.Weight.Net.Value", "TS.Weight.Net.FlagStandStill"})
                .at(0)
                .text,
            "2.5");

  balance.set_load(2.75, false);
  for (int i = 0; i < 3; ++i) {
    const Values stable = client_.read({"TS.Weight.NetStable.Value", "TS.Status.PowerFail"});
    ASSERT_EQ(stable.size(), 2u);
    EXPECT_NE(stable[0].quality, "") << "no stable weight";
    EXPECT_EQ(stable[1].text, "0");
    const Values moving = client_.read({"TS.Weight.Net.Value", "TS.Weight.Net.FlagStandStill"});
    ASSERT_EQ(moving.size(), 2u);
    EXPECT_EQ(moving[0].text, "2.75");
    EXPECT_EQ(moving[1].text, "0");
  }
  EXPECT_GE(traceCount(install_, "Command WS;S;2 sent; the respone: EF;T;WS"), 3u);
  EXPECT_EQ(traceCount(install_, "Reopen device"), 0u);
  EXPECT_EQ(traceCount(install_, "Device communication closed"), 0u);
  balance.set_load(2.75, true);
  EXPECT_EQ(client_.readUntilGood({"TS.Weight.NetStable.Value"}).at(0).text, "2.75");
}

}  // namespace
}  // namespace servertest
