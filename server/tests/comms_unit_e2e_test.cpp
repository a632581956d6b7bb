// The communication unit end to end: the staged Qtavlink.dll and Tlqlink.dll
// against the balance-sim program on loopback TCP. The simulator goes away
// (the unit closes the session and waits disconnected) and comes back on the
// same port (the unit reopens and the next command succeeds).
#include <string>

#include "server/tests/comms_unit_fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/eventually.h"

namespace {

using testfix::ChildProcess;
using testfix::eventually;
using unittest::newTag;
using unittest::ProgramFolder;
using unittest::RecordingSink;
using unittest::TraceCapture;

// Generous: Tlqlink's open over TCP alone takes about 1.5 s.
constexpr int kWaitMs = 60000;

struct Protocol {
  const char* library;
  const char* simulator;
};

class CommsUnitEndToEnd : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    // The libraries write their files into the working folder.
    oldDir_ = plat::current_dir();
    ASSERT_TRUE(plat::change_dir(folder_.path()));
    ASSERT_TRUE(folder_.add(std::string(PELDA_STAGE_BIN) + "/" + GetParam().library, GetParam().library));
  }
  void TearDown() override { plat::change_dir(oldDir_); }

  // Starts the simulator on `port` (0: any); the port it listens on, 0 on failure.
  std::uint16_t startSimulator(ChildProcess& sim, std::uint16_t port) {
    if (!sim.start(BALANCE_SIM_EXE, {"--protocol", GetParam().simulator, "--tcp", std::to_string(port), "--weight",
                                     "12.5", "--decimals", "3"}))
      return 0;
    const std::string where = sim.readLine();
    const auto colon = where.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(where.substr(colon + 1)));
  }

  // Sends "W" and waits for its result: the reply, or "" when none came.
  std::string weigh(CommsUnit& unit) {
    const std::size_t before = sink_.results().size();
    if (unit.sendCommand("W", newTag(), false) != S_OK || !sink_.waitFor(before + 1, kWaitMs)) return "";
    return sink_.results().back().reply;
  }

  TraceCapture trace_;
  ProgramFolder folder_;
  RecordingSink sink_;
  std::string oldDir_;
};

std::string protocolName(const ::testing::TestParamInfo<Protocol>& info) { return info.param.simulator; }

std::size_t threadCount() { return plat::list_dir("/proc/self/task").size(); }

TEST_P(CommsUnitEndToEnd, LosesTheBalanceAndReopensWhenItReturns) {
  const std::size_t threads = threadCount();
  ChildProcess sim;
  const std::uint16_t port = startSimulator(sim, 0);
  ASSERT_NE(port, 0);
  {
    CommsUnit unit("Scale1", "TCP IP", ("/ip 127.0.0.1 /pt " + std::to_string(port)).c_str(), GetParam().library,
                   sink_, folder_.path(), 200);
    unit.start();
    ASSERT_TRUE(eventually([&] { return unit.isConnected(); }, kWaitMs));
    EXPECT_EQ(weigh(unit).rfind("W;S;+12.500;", 0), 0u);
    const unittest::Result first = sink_.results().back();
    EXPECT_GT(first.libraryResult, 0);
    EXPECT_EQ(first.errorCode, 0);

    sim.stop();
    EXPECT_TRUE(eventually([&] { return unit.getLayerState() == UNIT_DISCONNECTED; }, kWaitMs));
    // The unit reads as disconnected just before it traces the close.
    EXPECT_TRUE(eventually([&] { return trace_.count("Device communication closed") >= 1; }, kWaitMs));
    EXPECT_EQ(unit.sendCommand("W", newTag(), false), E_FAIL);

    ASSERT_EQ(startSimulator(sim, port), port);
    ASSERT_TRUE(eventually([&] { return unit.isConnected(); }, kWaitMs));
    std::string reply;
    // A keep-alive may still find the new connection settling; the next turn reopens.
    ASSERT_TRUE(eventually([&] { return unit.isConnected() && (reply = weigh(unit)).rfind("W;S;", 0) == 0; },
                           kWaitMs))
        << reply;
    EXPECT_EQ(reply.rfind("W;S;+12.500;", 0), 0u) << reply;
  }
  EXPECT_EQ(threadCount(), threads);
  EXPECT_TRUE(plat::list_dir(folder_.copies()).empty());
}

INSTANTIATE_TEST_SUITE_P(Staged, CommsUnitEndToEnd,
                         ::testing::Values(Protocol{"Qtavlink.dll", "qtav"}, Protocol{"Tlqlink.dll", "tlq"}),
                         protocolName);

}  // namespace
