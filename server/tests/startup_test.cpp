// The staged Ombrix.exe as a separate process in a fresh machine folder:
// start-up failures and the fatal-error log, a program started by hand that
// serves OPC XML-DA until SIGTERM, and the receiver path.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "server/tests/server_fixture.h"
#include "testsupport/eventually.h"
#include "testsupport/other_user.h"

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
  const std::string config = devcfg({{"Balance1", "qTAV", "TCP IP", "/ip 127.0.0.1 /pt " + std::to_string(sim.tcpPort())}},
                                    testfix::reserved_port());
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
  install.writeConfig(kProgramLog, "01/02/03 04:05:06: an old entry\n");
  testfix::ChildProcess server;
  const std::uint16_t port = install.serve(server, {});
  ASSERT_NE(port, 0);
  XmlDaClient client(port);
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

// Another program listens on the configured port (and would share it, as
// cpp-httplib's default options ask): the server does not bind it beside
// that program, says so in its fatal log and goes on without HTTP.
TEST(ServerStartup, APortHeldByAnotherProgramIsReportedAndTheServerGoesOn) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(holder, 16), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  Installation install;
  install.writeConfig("devcfg.xml", devcfg({}, port));
  testfix::ChildProcess server;
  ASSERT_TRUE(install.start(server, kProgram));
  const std::string expected = "HTTP server could not be started on port " + std::to_string(port);
  EXPECT_TRUE(testfix::eventually(
      [&] { return install.fatalLog(kProgramLog) == std::vector<std::string>{expected}; }, kWaitMs));
  EXPECT_NE(install.readConfig("Trace1.trc").value_or("").find(expected), std::string::npos);
  int status = 0;
  EXPECT_FALSE(server.waitFor(500, status)) << "it goes on without HTTP";
  ::close(holder);
  server.signal(SIGTERM);
  ASSERT_TRUE(server.waitFor(kWaitMs, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Another user's program named Ombrix.exe, run for this machine folder, is
// no instance of the server: the server starts beside it.
TEST(ServerStartup, AnotherUsersProgramOfTheSameNameIsNoInstance) {
  if (testfix::other_user() == 0) GTEST_SKIP() << "not root: cannot act as another user";
  const std::string folder = plat::make_private_temp_dir("impostor-");
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const std::string impostor = folder + "/" + kProgram;
  ASSERT_TRUE(plat::copy_file("/bin/sleep", impostor));
  ASSERT_EQ(::chmod(impostor.c_str(), 0755), 0);
  testfix::ChildProcess other;
  ASSERT_TRUE(other.start(testfix::kSetpriv, testfix::as_other_user({impostor, "600"})));
  const std::string exe = "/proc/" + std::to_string(other.pid()) + "/exe";
  std::error_code error;
  EXPECT_TRUE(testfix::eventually([&] { return std::filesystem::read_symlink(exe, error) == impostor; }));

  Installation install;
  testfix::ChildProcess server;
  EXPECT_NE(install.serve(server, {}), 0);
  EXPECT_FALSE(install.fatalLog(kProgramLog));
  other.stop();
  plat::remove_tree(folder);
}

// The configuration names the code the server loads: a configuration folder
// that another user could have prepared is refused like an unsafe machine
// folder, with a message naming it, before anything in it is read.
TEST(ServerStartup, AConfigurationFolderAnotherUserCouldPrepareIsRefused) {
  const std::uint32_t other = testfix::other_user();
  const std::uint32_t me = ::geteuid();
  const std::string kelvaring = plat::program_data_dir() + "/Kelvaring";
  const std::string owner =
      "belongs to user " + std::to_string(other) + ", neither to this user (" + std::to_string(me) + ") nor to root.";
  struct Case {
    const char* what;
    unsigned mode;              // of the folder the configuration is in
    std::uint32_t owner;        // of that folder
    std::uint32_t parentOwner;  // of Kelvaring
    bool linked;                // PeldaOPC a link to that folder elsewhere
    std::string why;            // "" when the folder is used
  };
  std::vector<Case> cases = {
      {"ours, open to all", 0777, me, me, false, "users other than its owner may write to it."},
      {"ours, open to its group", 0775, me, me, false, "users other than its owner may write to it."},
      {"ours, closed to others", 0755, me, me, false, ""},
  };
  if (other != 0) {
    cases.push_back({"another user's, open to all", 0777, other, me, false, "it " + owner});
    cases.push_back({"below another user's Kelvaring", 0755, me, other, false,
                     "the folder '" + kelvaring + "' on its way " + owner});
    cases.push_back({"a link to another user's folder", 0755, other, me, true, "it " + owner});
  } else {
    std::puts("not root: the cases of another user's folders are left out");
  }
  Simulator sim;
  ASSERT_TRUE(sim.start("qtav", "tcp"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation install;
    const std::string config = install.configFolder();
    install.writeConfig("devcfg.xml", devcfg({sim.device("Balance1")}, testfix::reserved_port()));
    const std::string real = c.linked ? plat::make_private_temp_dir("foreign-config-") : config;
    if (c.linked) {
      ASSERT_TRUE(plat::copy_file(config + "/devcfg.xml", real + "/devcfg.xml"));
      ASSERT_TRUE(plat::remove_tree(config));
      ASSERT_EQ(::symlink(real.c_str(), config.c_str()), 0);
    }
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(real.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown(kelvaring.c_str(), c.parentOwner, static_cast<gid_t>(-1)), 0);

    testfix::ChildProcess server;
    ASSERT_TRUE(server.start(install.path(kProgram), {}, "", testfix::ChildProcess::Output::with_stderr));
    if (c.why.empty()) {
      EXPECT_TRUE(testfix::eventually([&] { return plat::file_exists(install.path("Comm_Dll")); }, kWaitMs))
          << "the devices of a folder of ours start";
      server.stop();
    } else {
      EXPECT_EQ(server.rest(), "The machine folder '" + config + "' cannot be used: " + c.why + "\n");
      int status = 0;
      ASSERT_TRUE(server.waitFor(kWaitMs, status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == plat::kUnusableMachineExit) << status;
      EXPECT_FALSE(plat::file_exists(install.path("Comm_Dll"))) << "no device of that folder started";
      EXPECT_EQ(plat::list_dir(real), std::vector<std::string>{"devcfg.xml"}) << "nothing written into it";
    }
    ASSERT_EQ(::chown(kelvaring.c_str(), me, static_cast<gid_t>(-1)), 0);
    plat::remove_tree(real);
    plat::remove_file(config);
  }
}

TEST(ServerStartup, GetStatusNamesTheVendorAndVersion) {
  Installation install;
  testfix::ChildProcess server;
  const std::uint16_t port = install.serve(server, {});
  ASSERT_NE(port, 0);
  XmlDaClient client(port);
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
  testfix::ChildProcess server;
  const std::uint16_t port = install.serve(server, {}, GetParam());
  ASSERT_NE(port, 0);
  EXPECT_EQ(XmlDaClient(port, "/Kelvaring/PELDA/").call("<GetStatus xmlns=\"" + kNs + "\"/>").status, 200);
  EXPECT_NE(XmlDaClient(port, "/Kelvaring").call("<GetStatus xmlns=\"" + kNs + "\"/>").status, 200);
  httplib::Client web("127.0.0.1", port);
  auto page = web.Get("/Kelvaring/PELDA/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReceiverPath, ::testing::Values("Kelvaring/PELDA", "/Kelvaring/PELDA"),
                         [](const auto& param) { return std::string(param.param[0] == '/' ? "Leading" : "Plain"); });

// An inactive device and one whose name holds a '.' get no branch, and no
// unit that would take the balance's one connection from the device that
// serves it.
TEST(ServerStartup, DevicesWithoutABranchGetNoUnit) {
  Installation install;
  Simulator sim;
  ASSERT_TRUE(sim.start("qtav", "tcp"));
  const std::string modus = "/ip 127.0.0.1 /pt " + std::to_string(sim.tcpPort());
  testfix::ChildProcess server;
  const std::uint16_t port =
      install.serve(server, {{"Balance1", "qTAV", "TCP IP", modus},
                             {"Balance2", "qTAV", "TCP IP", modus, "FALSE"},
                             {"Balance.3", "qTAV", "TCP IP", modus}});
  ASSERT_NE(port, 0);
  XmlDaClient client(port);
  EXPECT_EQ(client.browse(""), std::vector<std::string>{"Balance1"});
  EXPECT_EQ(client.readUntilGood({"Balance1.Weight.Net.Value"}).at(0).text, "12.5");
  const std::string trace = install.readConfig("Trace1.trc").value_or("");
  EXPECT_NE(trace.find("Device 'Balance2' is deactivated"), std::string::npos);
  EXPECT_EQ(trace.find("Device 'Balance1' is deactivated"), std::string::npos);
  EXPECT_NE(trace.find("Device name 'Balance.3' holds a '.'; the device is left out"), std::string::npos);
  EXPECT_EQ(trace.find("Try to open communication for Balance.3"), std::string::npos);
  EXPECT_EQ(trace.find("Try to open communication for Balance2"), std::string::npos);
  EXPECT_EQ(plat::list_dir(install.path("Comm_Dll")), std::vector<std::string>{"qtavlink_1.dll"});
}

// The start removes what copies into "Comm_Dll" that a kill interrupted
// left behind; a hang-up ends the program as SIGTERM does, with its
// clean-up (the units' library copies removed) and exit code 0.
TEST(ServerStartup, LeftoversOfKilledCopiesGoAndAHangUpEndsTheProgramCleanly) {
  Installation install;
  Simulator sim;
  ASSERT_TRUE(sim.start("qtav", "tcp"));
  const std::uint16_t port = testfix::reserved_port();
  install.writeConfig("devcfg.xml", devcfg({sim.device("Balance1")}, port));
  ASSERT_TRUE(plat::make_dirs(install.path("Comm_Dll"), 0700));
  for (const char* leftover : {".qtavlink_1.dll.Ab12Cd", ".qtavlink_7.dll.xY34zW", ".tlqlink_2.dll.000000"})
    ASSERT_TRUE(plat::write_file_atomic(install.path("Comm_Dll/") + leftover, "part of a library"));
  testfix::ChildProcess server;
  ASSERT_TRUE(install.start(server, kProgram));
  XmlDaClient client(port);
  ASSERT_TRUE(client.waitUntilServing());
  EXPECT_EQ(client.readUntilGood({"Balance1.Weight.Net.Value"}).at(0).text, "12.5") << "the unit has its copy";
  EXPECT_EQ(plat::list_dir(install.path("Comm_Dll")), std::vector<std::string>{"qtavlink_1.dll"});

  server.signal(SIGHUP);
  int status = 0;
  ASSERT_TRUE(server.waitFor(kWaitMs, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(plat::list_dir(install.path("Comm_Dll")).empty());
}

// Stopping asks every unit to stop before it waits for them: three devices
// whose balances do not answer (each unit inside the library's open, under
// a second each) hold the stop about as long as one of them. The bound is
// wide, for a loaded machine; RequestPathFakeTest shows the order of the
// stop itself.
TEST(ServerStop, BalancesThatDoNotAnswerHoldTheStopNoLongerThanOne) {
  Installation install;
  Simulator sims[3];
  std::vector<Device> devices;
  for (Simulator& sim : sims) {
    ASSERT_TRUE(sim.start("qtav", "tcp"));
    sim.silence();
    devices.push_back(sim.device("Silent" + std::to_string(devices.size() + 1)));
  }
  const std::uint16_t port = testfix::reserved_port();
  install.writeConfig("devcfg.xml", devcfg(devices, port));
  testfix::ChildProcess server;
  ASSERT_TRUE(install.start(server, kProgram));
  ASSERT_TRUE(XmlDaClient(port).waitUntilServing());
  const std::string opening = "Try to open communication for Silent";
  ASSERT_TRUE(testfix::eventually(
      [&] {
        const std::string trace = install.readConfig("Trace1.trc").value_or("");
        std::size_t count = 0;
        for (std::size_t at = trace.find(opening); at != std::string::npos; at = trace.find(opening, at + 1)) ++count;
        return count >= devices.size();
      },
      kWaitMs));
  const std::uint64_t begin = plat::monotonic_ms();
  server.signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(server.waitFor(kWaitMs, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(plat::monotonic_ms() - begin, 6000u) << "a wide margin over one open of a silent balance";
}

}  // namespace
}  // namespace servertest
