// The application object in the test process: the command-line switches
// (case, substrings, embedding), and stop without COM clients (the wait for
// them is tested across processes).
#include <gtest/gtest.h>

#include "opckit/da/client.h"
#include "platform/clock.h"
#include "platform/service.h"
#include "server/server_app.h"

namespace {

using namespace plat;

bool serviceExists() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(manager, ServerIdentity::kServiceName, SERVICE_QUERY_STATUS);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return service != nullptr;
}

struct CommandLine {
  const char* text;
  bool program;  // the program variant (no service name)
  bool ends;     // a registration run
  bool startedByCom;
  bool serviceAfter;
};

void PrintTo(const CommandLine& c, std::ostream* os) { *os << '"' << c.text << '"' << (c.program ? " (program)" : ""); }

// Run in this order: each case starts from the service record the case
// before left.
const CommandLine kCommandLines[] = {
    {"", false, false, true, false},  // leaves the flag as it was
    {"-Embedding", false, false, true, false},
    {"/EMBEDDING", false, false, true, false},
    {"-embedded", false, false, true, false},
    {"/Embedded /x", false, false, true, false},
    {"/automation", false, false, false, false},
    {"/RegServer", false, true, false, true},
    {"-unregserver -embedding", false, true, false, false},
    {"x-regserverx", false, true, false, true},
    {"/regserver", true, true, false, false},  // the program removes the service
    {"-regserver", false, true, false, true},
    {"/UNREGSERVER", true, true, false, false},
};

TEST(ServerCommandLine, SwitchesAreFoundAsSubstringsInAnyCase) {
  for (const CommandLine& c : kCommandLines) {
    SCOPED_TRACE(::testing::PrintToString(c));
    CServerApp* app = CServerApp::create();
    if (c.program) app->clearServiceName();
    app->handleCommandLine("-embedding");  // set before, to see what the case leaves
    EXPECT_EQ(app->handleCommandLine(c.text), c.ends);
    EXPECT_EQ(app->isStartedByCom(), c.startedByCom);
    EXPECT_EQ(serviceExists(), c.serviceAfter);
    CServerApp::destroy();
  }
}

class ServerStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = CServerApp::create();
    ASSERT_TRUE(app_->initialize());
    ASSERT_TRUE(app_->prepare());
  }
  void TearDown() override {
    app_->finalize();
    app_->removeTraceHandler();
    CServerApp::destroy();
  }
  // How long stop() took, in ms.
  std::uint64_t timedStop() {
    const std::uint64_t begin = monotonic_ms();
    app_->stop();
    return monotonic_ms() - begin;
  }
  CServerApp* app_ = nullptr;
};

TEST_F(ServerStopTest, WithoutLocalClientsItDoesNotWait) {
  EXPECT_LT(timedStop(), CServerApp::kLastClientWaitMs / 2);
  EXPECT_TRUE(app_->nameSpaceBuiltEvent().is_set());
  EXPECT_TRUE(app_->ioStartedEvent().is_set());
}

TEST_F(ServerStopTest, AnInProcessClientIsNotWaitedFor) {
  SODaSClient client(*SODaSEntry::getInstance());
  EXPECT_LT(timedStop(), CServerApp::kLastClientWaitMs / 2);
  EXPECT_EQ(client.getServer()->getShutdownReason(), "") << "only COM clients are asked to let go";
}

}  // namespace
