// The server's whole road in one process: the staged "typecfg.xml" and
// "errcfg.xml", a qTAV and a TLQ balance (simulated, on loopback TCP) behind
// the staged Qtavlink.dll and Tlqlink.dll, the request path and the kit's
// in-process client. The client reads weights, status and information
// items and writes every command item of both device types.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/tests/request_path_fixture.h"
#include "sim/qtav_sim.h"
#include "sim/tlq_sim.h"

namespace {

using pathtest::kWaitMs;
using testfix::eventually;

class RequestPathEndToEnd : public pathtest::RequestPathTest {
 protected:
  void SetUp() override {
    RequestPathTest::SetUp();
    // The libraries write their files into the working folder.
    oldDir_ = plat::current_dir();
    ASSERT_TRUE(plat::change_dir(folder.path()));
    for (const char* library : {"Qtavlink.dll", "Tlqlink.dll"})
      ASSERT_TRUE(folder.add(std::string(PELDA_STAGE_BIN) + "/" + library, library));
    ASSERT_TRUE(readConfig(std::string(PELDA_STAGE_BIN) + "/typecfg.xml"));
    ASSERT_TRUE(readConfig(std::string(PELDA_STAGE_BIN) + "/errcfg.xml"));
  }
  void TearDown() override {
    shutDown();
    plat::change_dir(oldDir_);
    RequestPathTest::TearDown();
  }

  // Simulated balances on loopback TCP, a device for each ("Q1" ... of type
  // qTAV loaded with 12.5 kg, "T1" ... of type TLQ with 7.25 g), their
  // branches, the I/O thread and a connected unit per device.
  void startBalances(int qtavCount, int tlqCount) {
    std::string devices;
    auto addDevice = [&](const std::string& name, const char* type, std::uint16_t port) {
      devices += "<device name='" + name + "' deviceType='" + type + "' port='TCP IP' modus='/ip 127.0.0.1 /pt " +
                 std::to_string(port) + "' activate='true'/>";
    };
    for (int i = 1; i <= qtavCount; ++i) {
      auto& balance = qtav.emplace_back(std::make_unique<sim::QtavSim>());
      balance->set_load(12.5);
      ASSERT_TRUE(balance->start_tcp());
      addDevice("Q" + std::to_string(i), "qTAV", balance->tcp_port());
    }
    for (int i = 1; i <= tlqCount; ++i) {
      auto& balance = tlq.emplace_back(std::make_unique<sim::TlqSim>());
      balance->set_load(7.25);
      ASSERT_TRUE(balance->start_tcp());
      addDevice("T" + std::to_string(i), "TLQ", balance->tcp_port());
    }
    const std::string devcfg = plat::join_path(folder.path(), "devcfg.xml");
    ASSERT_TRUE(
        plat::write_file_atomic(devcfg, "<configuration><addressSpace>" + devices + "</addressSpace></configuration>"));
    ASSERT_TRUE(readConfig(devcfg));

    for (const SOCmnPointer<DeviceConfig>& device : ConfigRepository::instance().getDevices())
      ASSERT_TRUE(CNode::addDeviceBranch(entry.getNameSpaceRoot(), *device, path.getTags()));
    startIo();
    for (const SOCmnPointer<DeviceConfig>& device : ConfigRepository::instance().getDevices()) {
      path.addCommsUnit(std::make_unique<CommsUnit>(device->getName(), device->getPort(), device->getModus(),
                                                    device->getDeviceType()->getCommunicationLib(), path, folder.path(),
                                                    200));
    }
    for (const SOCmnPointer<DeviceConfig>& device : ConfigRepository::instance().getDevices())
      ASSERT_TRUE(eventually([&] { return path.isConnected(device->getName()); }, kWaitMs)) << device->getName().str();
  }

  // The value and quality of a second read: the first value a weight or
  // status item takes after start-up carries quality 0.
  SODaSItemValue readTwice(const char* itemId) {
    readNow(itemId);
    return readNow(itemId);
  }

  // The command items of a device type, by their item ids.
  static std::vector<std::string> commandItems(const char* deviceType) {
    std::vector<std::string> ids;
    for (const SOCmnPointer<ItemConfig>& item : ConfigRepository::instance().findDeviceType(deviceType)->getItems()) {
      const std::string id = item->getId().str();
      if (id.rfind("Cmd.", 0) == 0 || id.rfind("DraftShield.Cmd.", 0) == 0) ids.push_back(id);
    }
    return ids;
  }

  // Writes every command item of the device and checks that its command
  // reached the library, that the write failed exactly for the items in
  // `refused` (the balance answers them with an error reply), and that the
  // item reads empty again afterwards.
  void writeEveryCommandItem(const char* device, const char* deviceType, const std::set<std::string>& refused) {
    // The value written to each item and the command it stands for.
    const std::map<std::string, std::pair<const char*, const char*>> writes = {
        {"TareStable", {"3", "T;S;0"}},
        {"Tare", {"3", "T;D"}},
        {"ZeroStable", {"1", "TZ;S;0"}},
        {"Zero", {"1", "TZ;D"}},
        {"DefCal", {"0", "C;BC"}},
        {"Cal", {"0", "C;OBC"}},
        {"ConfirmCal", {"1", "OBC;11"}},
        {"SetTare2", {"0.5", "TP;W;0.5"}},
        {"ClearTare", {"1", "T;C"}},
        {"ClearError", {"1", "CE"}},
        {"SetAmbientConditions", {"2", "BS;W;M;2"}},
        {"KeyboardLock", {"0", "KB;F"}},
        {"WeightSetNo", {"3", "SV;W;G;3"}},
        {"WeighingSeriesNo", {"4", "SV;W;S;4"}},
        {"Open", {"1", "DS;O;1"}},
        {"Close", {"1", "DS;C;1"}},
        {"Ionizer", {"1", "DS;I;1"}},
        {"Key", {"1", "DS;K;1"}},
        {"Restart", {"1", "SD;R"}},
    };
    std::vector<std::string> items = commandItems(deviceType);
    ASSERT_FALSE(items.empty());
    // Restart last: it may keep the balance busy for a while.
    std::stable_partition(items.begin(), items.end(), [](const std::string& id) { return id != "Cmd.Restart"; });
    for (const std::string& id : items) {
      const std::string name = id.substr(id.rfind('.') + 1);
      SCOPED_TRACE(std::string(device) + "." + id);
      ASSERT_EQ(writes.count(name), 1u);
      const auto& [value, command] = writes.at(name);
      ASSERT_TRUE(eventually([&] { return path.isConnected(device); }, kWaitMs));
      const std::string itemId = std::string(device) + "." + id;
      const int sentBefore = trace.count(std::string("Command ") + command + " sent");
      EXPECT_EQ(writeNow(itemId.c_str(), SOCmnVariant(value)), refused.count(name) ? E_FAIL : S_OK);
      EXPECT_EQ(trace.count(std::string("Command ") + command + " sent"), sentBefore + 1);
      SODaSItemValue after = readNow(itemId.c_str());
      EXPECT_EQ(after.value, SOCmnVariant(""));
      EXPECT_EQ(after.quality, OPC_QUALITY_GOOD);
    }
  }

  std::vector<std::unique_ptr<sim::QtavSim>> qtav;
  std::vector<std::unique_ptr<sim::TlqSim>> tlq;
  std::string oldDir_;
};

TEST_F(RequestPathEndToEnd, ReadsWeightsStatusAndInformation) {
  startBalances(1, 1);
  SODaSItemValue net = readTwice("Q1.Weight.Net.Value");
  EXPECT_EQ(net.result, S_OK);
  EXPECT_EQ(net.value, SOCmnVariant(12.5));
  EXPECT_EQ(net.quality, OPC_QUALITY_GOOD);
  std::vector<SODaSItemValue> sameCommand =
      client.read({"Q1.Weight.Net.Unit", "Q1.Weight.Net.Display", "Q1.Status.ErrorCode", "Q1.Weight.Gross.Value"}, 0,
                  std::chrono::milliseconds(kWaitMs));
  EXPECT_EQ(sameCommand[0].value, SOCmnVariant("kg"));
  EXPECT_EQ(sameCommand[1].value, SOCmnVariant(" 1N     +12.500kg "));
  EXPECT_EQ(sameCommand[1].quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(sameCommand[2].result, S_OK);
  EXPECT_EQ(sameCommand[3].value, SOCmnVariant(12.5));
  EXPECT_EQ(readNow("Q1.Info.Model").value, SOCmnVariant("QX 220"));
  EXPECT_EQ(readNow("Q1.Info.Range1.Max").result, S_OK);
  EXPECT_EQ(readNow("Q1.Status.PowerFail").value, SOCmnVariant(std::int32_t{0}));

  SODaSItemValue tlqNet = readTwice("T1.Weight.Net.Value");
  EXPECT_EQ(tlqNet.result, S_OK);
  EXPECT_EQ(tlqNet.value, SOCmnVariant(7.25));
  EXPECT_EQ(tlqNet.quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(readNow("T1.Weight.Net.Unit").value, SOCmnVariant("g"));
  EXPECT_EQ(readNow("T1.Weight.Net.TLQDisplay").value, SOCmnVariant("+    7.250 g  "));
  EXPECT_EQ(readTwice("T1.Status.ErrorCode").quality, OPC_QUALITY_GOOD);

  // Raw requests of both protocols; their replies show in the responses.
  EXPECT_EQ(writeNow("Q1.System.Config.Request", SOCmnVariant("SI;M")), S_OK);
  EXPECT_TRUE(eventually(
      [&] { return readNow("Q1.System.Config.Response").value.toString().find("QX 220") != std::string::npos; }));
  EXPECT_EQ(writeNow("T1.System.Config.Request", SOCmnVariant("W")), S_OK);
  EXPECT_TRUE(eventually([&] { return readNow("T1.System.Config.Response").value.toString().rfind("W;", 0) == 0; }));
}

TEST_F(RequestPathEndToEnd, AStableTareReachesBothBalances) {
  startBalances(1, 1);
  EXPECT_EQ(writeNow("Q1.Cmd.TareStable", SOCmnVariant("1")), S_OK);
  EXPECT_EQ(qtav[0]->state().tare, 12.5);
  EXPECT_EQ(readTwice("Q1.Weight.Tare1.Value").value, SOCmnVariant(12.5));
  EXPECT_EQ(readNow("Q1.Weight.Net.Value").value, SOCmnVariant(0.0));
  // Tlqlink tares with "T;S;0" (the value 3), the balance's only tare memory.
  EXPECT_EQ(writeNow("T1.Cmd.TareStable", SOCmnVariant("3")), S_OK);
  EXPECT_EQ(tlq[0]->state().tares, 1);
  EXPECT_EQ(readTwice("T1.Weight.Net.Value").value, SOCmnVariant(0.0));
}

TEST_F(RequestPathEndToEnd, WritesEveryCommandItemOfAQtavBalance) {
  startBalances(1, 0);
  // No calibration runs, no preset tare is allowed, and Qtavlink has no "SV".
  writeEveryCommandItem("Q1", "qTAV", {"ConfirmCal", "SetTare2", "WeightSetNo", "WeighingSeriesNo"});
}

TEST_F(RequestPathEndToEnd, WritesEveryCommandItemOfATlqBalance) {
  startBalances(0, 1);
  writeEveryCommandItem("T1", "TLQ", {});
}

// The write result of a tare by the value written and the device type: the
// values that stand for commands Tlqlink does not know fail on TLQ.
TEST_F(RequestPathEndToEnd, TareWritesSucceedOnlyWhenTheBalanceTares) {
  startBalances(1, 1);
  const struct {
    const char* item;
    const char* value;
    HRESULT result;
  } rows[] = {
      {"Q1.Cmd.Tare", "1", S_OK},         {"Q1.Cmd.TareStable", "1", S_OK}, {"Q1.Cmd.Tare", "0", S_OK},
      {"T1.Cmd.Tare", "3", S_OK},         {"T1.Cmd.TareStable", "3", S_OK}, {"T1.Cmd.Tare", "0", E_FAIL},
      {"T1.Cmd.Tare", "1", E_FAIL},       {"T1.Cmd.Tare", "2", E_FAIL},     {"T1.Cmd.TareStable", "1", E_FAIL},
      {"T1.Cmd.KeyboardLock", "7", E_FAIL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.item) + " = " + row.value);
    EXPECT_EQ(writeNow(row.item, SOCmnVariant(row.value)), row.result);
    EXPECT_EQ(readNow(row.item).value, SOCmnVariant(""));
  }
}

// Many clients read and write command items of many balances at once: every
// request completes, and none stays in the queue. The run lasts
// PELDA_LOAD_SECONDS seconds (3 unless set; 30 for the full run).
TEST_F(RequestPathEndToEnd, ManyClientsOnManyBalancesAllComplete) {
  constexpr int kClients = 50;
  startBalances(6, 2);
  SOCmnTrace::instance().setLevels(0, 0, 0, 0);  // a trace line per request would only slow the run
  const char* seconds = std::getenv("PELDA_LOAD_SECONDS");
  const std::uint64_t end = plat::monotonic_ms() + 1000 * static_cast<std::uint64_t>(seconds ? std::atoi(seconds) : 3);

  std::atomic<int> reads{0}, writes{0};
  auto runClient = [&](int number) {
    SODaSClient own(entry);
    std::mt19937 random(static_cast<unsigned>(number));
    std::vector<std::string> failures;
    while (plat::monotonic_ms() < end && failures.size() < 5) {
      const bool qtavDevice = random() % 4 != 0;
      const std::string device =
          qtavDevice ? "Q" + std::to_string(1 + random() % 6) : "T" + std::to_string(1 + random() % 2);
      const std::string display = device + (qtavDevice ? ".Weight.Net.Display" : ".Weight.Net.TLQDisplay");
      if (random() % 3 != 0) {
        std::vector<SODaSItemValue> values = own.read(
            {device + ".Weight.Net.Value", device + ".Status.ErrorCode", display, device + ".Cmd.KeyboardLock"}, 0,
            std::chrono::milliseconds(kWaitMs));
        for (const SODaSItemValue& value : values)
          if (value.result != S_OK)
            failures.push_back("read " + value.itemId.str() + ": " + std::to_string(value.result));
        ++reads;
      } else {
        // Values each balance carries out: a refused command fails its write.
        const bool keyboard = random() % 2 != 0;
        const char* item = keyboard ? ".Cmd.KeyboardLock" : ".Cmd.TareStable";
        const char* value = keyboard ? (random() % 2 ? "1" : "0") : qtavDevice ? "1" : "3";
        std::vector<SODaSItemValue> results =
            own.write({{device + item, SOCmnVariant(value)}}, false, std::chrono::milliseconds(kWaitMs));
        if (results[0].result != S_OK)
          failures.push_back("write " + device + item + ": " + std::to_string(results[0].result));
        ++writes;
      }
    }
    return failures;
  };
  std::vector<std::future<std::vector<std::string>>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::async(std::launch::async, runClient, i));
  for (auto& c : clients) EXPECT_EQ(c.get(), std::vector<std::string>());
  EXPECT_GT(reads.load(), kClients);
  EXPECT_GT(writes.load(), kClients / 2);
  for (const SOCmnPointer<SODaSRequest>& request : path.getRequestQueue()->snapshot())
    EXPECT_TRUE(request->isCompleted());
  for (const auto& device : {"Q1", "Q6", "T2"}) EXPECT_FALSE(path.isCmdActive(device)) << device;
}

}  // namespace
