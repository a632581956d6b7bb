// The staged Ombrix.exe with a simulated qTAV balance on loopback TCP and a
// simulated TLQ balance on the pseudo-terminal COM4, seen by an OPC XML-DA
// client: the address space, weights from both, a tare through a command
// item, a raw request, and the library copies of the units.
#include <sys/wait.h>

#include "platform/files.h"
#include "server/tests/server_fixture.h"
#include "testsupport/eventually.h"

namespace servertest {
namespace {

using testfix::eventually;

class ServerWithBalances : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qtav_.start("qtav", "tcp", "12.5"));
    ASSERT_TRUE(tlq_.start("tlq", "COM4", "3.25"));
    const std::uint16_t port = install_.serve(server_,
                           {qtav_.device("Scale1"), tlq_.device("Scale2"), {"Spare", "qTAV", "COM9", "/b 9600", "false"}});
    ASSERT_NE(port, 0);
    client_ = XmlDaClient(port);
  }

  // Reads `item` until it has a good value: that value ("" when none came).
  std::string goodValue(const std::string& item) {
    const auto values = client_.readUntilGood({item});
    return values.size() == 1 && values[0].quality.empty() && values[0].resultId.empty() ? values[0].text : "";
  }

  Installation install_;
  Simulator qtav_, tlq_;
  testfix::ChildProcess server_;
  XmlDaClient client_{0};
};

TEST_F(ServerWithBalances, ServesBothBalancesUntilSigterm) {
  EXPECT_EQ(client_.browse(""), (std::vector<std::string>{"Scale1", "Scale2"}));
  const std::vector<std::string> branches = client_.browse("Scale1");
  for (const char* name : {"Weight", "Status", "Info", "Cmd", "System"})
    EXPECT_NE(std::find(branches.begin(), branches.end(), name), branches.end()) << name;

  EXPECT_EQ(goodValue("Scale1.Weight.Net.Value"), "12.5");
  EXPECT_EQ(goodValue("Scale2.Weight.Net.Value"), "3.25");
  EXPECT_EQ(goodValue("Scale1.Weight.Net.Unit"), "kg");
  EXPECT_EQ(plat::list_dir(install_.path("Comm_Dll")).size(), 2u) << "one library copy per active device";

  int status = 0;
  server_.signal(SIGTERM);
  ASSERT_TRUE(server_.waitFor(kWaitMs, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(plat::list_dir(install_.path("Comm_Dll")).empty()) << "the copies go with their units";
}

TEST_F(ServerWithBalances, ATareThroughACommandItem) {
  ASSERT_EQ(goodValue("Scale1.Weight.Net.Value"), "12.5");
  EXPECT_EQ(client_.write("Scale1.Cmd.Tare", "1"), "");
  EXPECT_EQ(goodValue("Scale1.Weight.Net.Value"), "0");
  EXPECT_EQ(goodValue("Scale1.Weight.Tare1.Value"), "12.5");
}

TEST_F(ServerWithBalances, ARawRequestAndItsResponse) {
  ASSERT_EQ(goodValue("Scale2.Weight.Net.Value"), "3.25");
  EXPECT_EQ(client_.write("Scale1.System.Config.Request", "SI;M"), "");
  std::string response;
  EXPECT_TRUE(eventually(
      [&] {
        response = client_.read({"Scale1.System.Config.Response"}).at(0).text;
        return !response.empty();
      },
      kWaitMs));
  EXPECT_EQ(response, "SI;QX 220") << "the model of the simulated balance";
}

}  // namespace
}  // namespace servertest
