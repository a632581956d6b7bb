// The staged Ombrix.exe as a separate process in a fresh machine folder:
// start-up failures and the fatal-error log, a program started by hand that
// serves OPC XML-DA until SIGTERM, and the receiver path.
#include <sys/wait.h>

#include "platform/files.h"
#include "server/tests/server_fixture.h"
#include "testsupport/eventually.h"

namespace servertest {
namespace {

using xmldatest::attr;
using xmldatest::child;
using xmldatest::kNs;

struct MissingFiles {
  const char* name;
  bool devcfg;
  bool typecfg;
  bool errcfg;
  std::vector<std::string> log;
};

void PrintTo(const MissingFiles& c, std::ostream* os) { *os << c.name; }

const char* const kNoDevcfg = "Device configuation file 'devcfg.xml' does't exist.";
const char* const kNoTypecfg = "Type configuation file 'typecfg.xml' does't exist.";
const char* const kNoErrcfg = "Error configuation file 'errcfg.xml' does 't exist.";
const char* const kNotLoaded = "Could not load the OPC server configuration.";

class StartupFailure : public ::testing::TestWithParam<MissingFiles> {};

TEST_P(StartupFailure, LogsEachMissingFileAndStartsNoUnit) {
  const MissingFiles& c = GetParam();
  Installation install;
  Simulator sim;
  ASSERT_TRUE(sim.start("qtav", "tcp"));
  const std::string config =
      devcfg({{"Balance1", "qTAV", "TCP IP", "/ip 127.0.0.1 /pt " + std::to_string(sim.tcpPort())}}, freePort());
  install.writeConfig(c.devcfg ? "devcfg.xml" : "unrelated.xml", config);
  if (!c.typecfg) {
    ASSERT_TRUE(plat::remove_file(install.path("typecfg.xml")));
  }
  if (!c.errcfg) {
    ASSERT_TRUE(plat::remove_file(install.path("errcfg.xml")));
  }

  EXPECT_EQ(install.run(kProgram), 0);
  EXPECT_EQ(install.fatalLog(kProgramLog), c.log);
  EXPECT_FALSE(plat::file_exists(install.path("Comm_Dll"))) << "no unit started";
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartupFailure,
    ::testing::Values(MissingFiles{"devcfg", false, true, true, {kNoDevcfg, kNotLoaded}},
                      MissingFiles{"typecfg", true, false, true, {kNoTypecfg, kNotLoaded}},
                      MissingFiles{"errcfg", true, true, false, {kNoErrcfg, kNotLoaded}},
                      MissingFiles{"all", false, false, false, {kNoDevcfg, kNoTypecfg, kNoErrcfg, kNotLoaded}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ServerStartup, WritesNoLogWithoutTheConfigurationFolder) {
  Installation install;
  EXPECT_EQ(install.run(kProgram), 0);
  EXPECT_FALSE(plat::file_exists(install.configFolder()));
  for (const std::string& name : plat::list_dir(install.bin()))
    EXPECT_EQ(name.find(".log"), std::string::npos) << name;
}

TEST(ServerStartup, ServesUntilSigtermAndDeletesTheLastLog) {
  Installation install;
  const std::uint16_t port = freePort();
  install.writeConfig("devcfg.xml", devcfg({}, port));
  install.writeConfig(kProgramLog, "01/02/03 04:05:06: an old entry\n");
  testfix::ChildProcess server;
  ASSERT_TRUE(install.start(server, kProgram));
  XmlDaClient client(port);
  ASSERT_TRUE(client.waitUntilServing());
  EXPECT_FALSE(install.fatalLog(kProgramLog)) << "deleted at the start";

  // Started by hand, it keeps running while clients come and go.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.call("<GetStatus xmlns=\"" + kNs + "\"/>").status, 200);
  int status = 0;
  EXPECT_FALSE(server.waitFor(500, status));

  server.signal(SIGTERM);
  ASSERT_TRUE(server.waitFor(kWaitMs, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(install.fatalLog(kProgramLog));
}

TEST(ServerStartup, GetStatusNamesTheVendorAndVersion) {
  Installation install;
  const std::uint16_t port = freePort();
  install.writeConfig("devcfg.xml", devcfg({}, port));
  testfix::ChildProcess server;
  ASSERT_TRUE(install.start(server, kProgram));
  XmlDaClient client(port);
  ASSERT_TRUE(client.waitUntilServing());
  xmldatest::Reply reply = client.call("<GetStatus xmlns=\"" + kNs + "\"/>");
  const auto* status = child(reply.response(), "Status");
  ASSERT_NE(status, nullptr) << reply.body;
  EXPECT_EQ(attr(status, "ProductVersion"), "1.5.1.485");
  EXPECT_EQ(child(status, "VendorInfo")->text, "Kelvaring");
  EXPECT_EQ(child(status, "StatusInfo")->text, "running");
}

// An ipPort that gives port 0 leaves the HTTP server off: that is traced and
// written to the fatal log, and the server runs on.
TEST(ServerStartup, AnUnusableHttpPortIsTracedAndLogged) {
  const std::string message = "HTTP port 0 (ipPort is empty, 0 or no number): the HTTP server is off";
  for (const char* ipPort : {"", "0", "http", "65536"}) {
    SCOPED_TRACE(std::string("ipPort=\"") + ipPort + "\"");
    Installation install;
    std::string config = devcfg({}, 8087);
    config.replace(config.find("ipPort=\"8087\""), 13, std::string("ipPort=\"") + ipPort + "\"");
    install.writeConfig("devcfg.xml", config);
    plat::remove_file(plat::join_path(install.configFolder(), kProgramLog));  // an earlier round's
    plat::remove_file(plat::join_path(install.configFolder(), "Trace1.trc"));
    testfix::ChildProcess server;
    ASSERT_TRUE(install.start(server, kProgram));
    // Read whole once the entry's line has ended (the reader checks every line).
    EXPECT_TRUE(testfix::eventually(
        [&] { return install.readConfig(kProgramLog).value_or("").find(message + "\n") != std::string::npos; },
        kWaitMs));
    EXPECT_EQ(install.fatalLog(kProgramLog), std::vector<std::string>{message});
    EXPECT_TRUE(testfix::eventually(
        [&] { return install.readConfig("Trace1.trc").value_or("").find(message) != std::string::npos; }, kWaitMs));
    int status = 0;
    EXPECT_FALSE(server.waitFor(200, status)) << "it runs on";
    server.signal(SIGTERM);
    EXPECT_TRUE(server.waitFor(kWaitMs, status));
  }
}

// The wizard writes "/Kelvaring/PELDA", the default is "Kelvaring/PELDA":
// both serve OPC XML-DA and the pages at the same URL.
class ReceiverPath : public ::testing::TestWithParam<const char*> {};

TEST_P(ReceiverPath, ServesXmlDaAndPagesAtTheSameUrl) {
  Installation install;
  const std::uint16_t port = freePort();
  install.writeConfig("devcfg.xml", devcfg({}, port, GetParam()));
  testfix::ChildProcess server;
  ASSERT_TRUE(install.start(server, kProgram));
  XmlDaClient client(port, "/Kelvaring/PELDA");
  ASSERT_TRUE(client.waitUntilServing());
  EXPECT_EQ(XmlDaClient(port, "/Kelvaring/PELDA/").call("<GetStatus xmlns=\"" + kNs + "\"/>").status, 200);
  EXPECT_NE(XmlDaClient(port, "/Kelvaring").call("<GetStatus xmlns=\"" + kNs + "\"/>").status, 200);
  httplib::Client web("127.0.0.1", port);
  auto page = web.Get("/Kelvaring/PELDA/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReceiverPath, ::testing::Values("Kelvaring/PELDA", "/Kelvaring/PELDA"),
                         [](const auto& param) { return std::string(param.param[0] == '/' ? "Leading" : "Plain"); });

TEST(ServerStartup, AnInactiveDeviceGetsNoBranch) {
  Installation install;
  Simulator sim;
  ASSERT_TRUE(sim.start("qtav", "tcp"));
  const std::string modus = "/ip 127.0.0.1 /pt " + std::to_string(sim.tcpPort());
  const std::uint16_t port = freePort();
  install.writeConfig("devcfg.xml", devcfg({{"Balance1", "qTAV", "TCP IP", modus},
                                            {"Balance2", "qTAV", "TCP IP", modus, "FALSE"}},
                                           port));
  testfix::ChildProcess server;
  ASSERT_TRUE(install.start(server, kProgram));
  XmlDaClient client(port);
  ASSERT_TRUE(client.waitUntilServing());
  EXPECT_EQ(client.browse(""), std::vector<std::string>{"Balance1"});
  const std::string trace = install.readConfig("Trace1.trc").value_or("");
  EXPECT_NE(trace.find("Device 'Balance2' is deactivated"), std::string::npos);
  EXPECT_EQ(trace.find("Device 'Balance1' is deactivated"), std::string::npos);
}

}  // namespace
}  // namespace servertest
