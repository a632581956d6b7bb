// The OPC DA status client without windows: each failing step of the
// connection with its message against registrations and a scripted server
// object, everything released afterwards; the status copied and its task
// memory freed; COM set up and undone in balance; the status texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "platform/files.h"
#include "platform/machine.h"
#include "testsupport/eventually.h"
#include "wizard/opc_client.h"
#include "wizard/tests/scripted_opc_server.h"

namespace {

using namespace plat;
using wiztest::OpcServerScript;
using wiztest::ScriptedOpcServer;

// Class ID used only for this file's registrations; SetUp and TearDown remove it, so no test sees
// another's leftovers.
const CLSID kClsid = {0x5B0E8E21, 0x4C1D, 0x4A7F, {0x9E, 0x33, 0x1F, 0x6A, 0x20, 0x8C, 0x47, 0xD2}};
// The same ProgID twice: the narrow form is for the registry helpers and the wide form is for
// ConnectDAServer, and both must name one class.
const char kProgId[] = "Pelda.StatusTestServer.1";
const wchar_t kWideProgId[] = L"Pelda.StatusTestServer.1";

FILETIME Utc(std::chrono::sys_seconds time) { return filetime_from(time); }

class StatusClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wiztest::RemoveClassRegistration(kProgId, kClsid);
    InitCOM();
  }
  void TearDown() override {
    UninitCOM();
    wiztest::RemoveClassRegistration(kProgId, kClsid);
  }

  // The exception of a connection to kProgId, or nothing when it succeeded.
  static std::optional<OPCException> ConnectionFailure() {
    try {
      // Any client returned is dropped at the end of this statement; only a thrown exception
      // matters here.
      CLocalHost().ConnectDAServer(kWideProgId);
    } catch (const OPCException& failure) {
      // The exception is copied into the optional so that its message and HRESULT can be read
      // after the handler ends.
      return failure;
    }
    return std::nullopt;
  }

  // Each field holds a value unlike the others, so a field copied into the wrong place cannot
  // pass: the all-ones bandwidth spans the full 32 bits, the minor version has two different
  // bytes, and the vendor text has non-ASCII letters for the wide conversion.
  static OpcServerScript RunningServer() {
    OpcServerScript script;
    script.status.startTime = Utc(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours{9});
    script.status.currentTime = Utc(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours{10});
    script.status.lastUpdateTime = FILETIME{7, 0};
    script.status.serverState = OPC_STATUS_RUNNING;
    script.status.groupCount = 3;
    script.status.bandWidth = 0xFFFFFFFF;
    script.status.majorVersion = 1;
    script.status.minorVersion = 0x0501;
    script.status.buildNumber = 485;
    script.status.vendorInfo = "Kelvaring Wägetechnik";
    return script;
  }
};

TEST_F(StatusClientTest, EachFailingStepOfTheConnectionHasItsMessage) {
  // A program path that the cases register as LocalServer32 without placing a file there, so COM's
  // launch fails with CO_E_SERVER_EXEC_FAILURE.
  const std::string missingProgram = join_path(machine_dir(), "nowhere/Ombrix.exe");
  struct Case {
    const char* name;
    bool progId;           // the ProgID is registered
    const char* program;   // the class's LocalServer32, when registered
    std::optional<OpcServerScript> server;  // a running server object
    HRESULT result;
    const wchar_t* message;
  };
  // Builds a script whose QueryInterface answers E_NOINTERFACE for one interface, keyed by its
  // GUID text, so the connection fails at exactly that step.
  auto refusing = [](const IID& iid) {
    OpcServerScript script;
    script.queryInterface[guid_to_string(iid)] = E_NOINTERFACE;
    return script;
  };
  OpcServerScript noInstance;
  noInstance.createInstance = E_OUTOFMEMORY;
  // The cases are ordered by how far the connection gets before it fails; the HRESULT of the
  // failing call is expected back unchanged in the exception.
  const Case cases[] = {
      {"ProgID missing", false, nullptr, std::nullopt, CO_E_CLASSSTRING, L"Failed to convert progID to class ID"},
      {"class not registered", true, nullptr, std::nullopt, REGDB_E_CLASSNOTREG, L"Failed get Class factory"},
      {"program missing", true, missingProgram.c_str(), std::nullopt, CO_E_SERVER_EXEC_FAILURE,
       L"Failed get Class factory"},
      {"no instance", true, nullptr, noInstance, E_OUTOFMEMORY, L"Failed get create OPC server ref"},
      {"IOPCServer missing", true, nullptr, refusing(IID_IOPCServer), E_NOINTERFACE,
       L"Failed obtain IID_IOPCServer interface from server"},
      {"IOPCBrowseServerAddressSpace missing", true, nullptr, refusing(IID_IOPCBrowseServerAddressSpace),
       E_NOINTERFACE, L"Failed to obtain IID_IOPCBrowseServerAddressSpace interface"},
      {"IOPCItemProperties missing", true, nullptr, refusing(IID_IOPCItemProperties), E_NOINTERFACE,
       L"Failed to obtain IID_IOPCItemProperties interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no registration, because the case before may have registered the
    // ProgID or a program.
    wiztest::RemoveClassRegistration(kProgId, kClsid);
    if (c.progId) wiztest::RegisterProgId(kProgId, kClsid);
    if (c.program) wiztest::RegisterLocalServer(kClsid, c.program);
    std::optional<ScriptedOpcServer> server;
    if (c.server) {
      // The scripted class object must be registered, or the case would test an unregistered class
      // instead.
      ASSERT_TRUE(server.emplace(kClsid, *c.server).registered());
    }

    const std::optional<OPCException> failure = ConnectionFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->GetMessage(), c.message);
    EXPECT_EQ(failure->GetResult(), c.result);
    if (server) {
      // Releases over COM may arrive late, hence the polling; zero open connections means both the
      // class object and the server object were let go.
      EXPECT_TRUE(testfix::eventually([&] { return server->connectionsOpen() == 0; }))
          << "the class object and the server object are released";
      EXPECT_GE(server->connectionsMade(), 2);
    }
  }
}

TEST_F(StatusClientTest, TheStatusIsCopiedAndItsTaskMemoryFreed) {
  wiztest::RegisterProgId(kProgId, kClsid);
  ScriptedOpcServer server(kClsid, RunningServer());
  ASSERT_TRUE(server.registered());
  // Counts the task-allocator blocks before connecting; the same count afterwards means GetStatus
  // freed the status record and the vendor string that the server allocated.
  const std::size_t blocksBefore = task_memory_blocks();
  {
    const std::unique_ptr<COPCServer> client = MakeHost(L"")->ConnectDAServer(kWideProgId);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(testfix::eventually([&] { return server.connectionsOpen() == 1; }))
        << "only the server object's connection stays";
    ServerStatus status;
    client->GetStatus(status);
    const OpcServerScript expected = RunningServer();
    EXPECT_EQ(time_from(status.startTime), time_from(expected.status.startTime));
    EXPECT_EQ(time_from(status.currentTime), time_from(expected.status.currentTime));
    EXPECT_EQ(status.lastUpdateTime.dwLowDateTime, 7u);
    EXPECT_EQ(status.serverState, static_cast<std::uint32_t>(OPC_STATUS_RUNNING));
    EXPECT_EQ(status.groupCount, 3u);
    EXPECT_EQ(status.bandWidth, 0xFFFFFFFFu);
    EXPECT_EQ(status.majorVersion, 1);
    EXPECT_EQ(status.minorVersion, 0x0501);
    EXPECT_EQ(status.buildNumber, 485);
    EXPECT_EQ(status.vendorInfo, L"Kelvaring Wägetechnik");
    // Checked while the client still lives, so any blocks freed belong to the status call and not
    // to the release.
    EXPECT_EQ(task_memory_blocks(), blocksBefore) << "record and vendor text freed";
  }
  EXPECT_TRUE(testfix::eventually([&] { return server.connectionsOpen() == 0; })) << "released with the object";
}

TEST_F(StatusClientTest, AFailedGetStatusHasItsMessage) {
  wiztest::RegisterProgId(kProgId, kClsid);
  OpcServerScript script = RunningServer();
  script.getStatus = E_FAIL;
  ScriptedOpcServer server(kClsid, script);
  ASSERT_TRUE(server.registered());
  const std::unique_ptr<COPCServer> client = CLocalHost().ConnectDAServer(kWideProgId);
  ServerStatus status;
  try {
    client->GetStatus(status);
    ADD_FAILURE() << "GetStatus succeeded";
  } catch (const OPCException& failure) {
    EXPECT_EQ(failure.GetMessage(), L"Failed to get status");
    EXPECT_EQ(failure.GetResult(), E_FAIL);
  }
}

// CoInitialize answers S_FALSE while the thread is already initialised and S_OK on a first
// initialisation. Each call here is paired with CoUninitialize, so the final S_OK shows that
// InitCOM and UninitCOM left no count behind after both rounds.
TEST(ComSetUp, InitAndUninitLeaveComAsItWas) {
  for (int round = 0; round < 2; ++round) {
    InitCOM();
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "initialised by InitCOM";
    CoUninitialize();
    UninitCOM();
  }
  EXPECT_EQ(CoInitialize(nullptr), S_OK) << "the thread's first initialisation again";
  CoUninitialize();
}

TEST(StatusTexts, StateNames) {
  // Index 7 lies past the known states and, like 0xFFFFFFFF, reads UNKNOWN.
  const char* const names[] = {"UNKNOWN", "RUNNING", "FAILED",     "NOCONFIG",
                               "SUSPENDED", "TEST", "COMM FAULT", "UNKNOWN"};
  for (std::uint32_t state = 0; state < 8; ++state) EXPECT_STREQ(GetServerStateName(state), names[state]) << state;
  EXPECT_STREQ(GetServerStateName(0xFFFFFFFF), "UNKNOWN");
}

TEST(StatusTexts, VersionShowsBothBytesOfTheMinorVersion) {
  ServerStatus status;
  status.majorVersion = 1;
  status.minorVersion = 0x0501;
  status.buildNumber = 485;
  EXPECT_EQ(FormatServerVersion(status), "1.5.1.485");
  status.majorVersion = 65535;
  status.minorVersion = 0xFF00;
  status.buildNumber = 65535;
  EXPECT_EQ(FormatServerVersion(status), "65535.255.0.65535");
}

TEST(StatusTexts, StartTimeInTheLocalTimeZone) {
  const char* const saved = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  using namespace std::chrono;
  // The seconds are dropped in the output; under the POSIX rules below this instant falls in
  // summer time, two hours ahead of UTC in the first zone and four hours behind in the second.
  const FILETIME summer = Utc(sys_days{year{2026} / 7 / 1} + hours{10} + minutes{5} + seconds{59});
  // Half past midnight UTC at the start of a year, which five hours west lands on the previous day
  // and year.
  const FILETIME newYear = Utc(sys_days{year{2026} / 1 / 1} + minutes{30});
  struct Case {
    const char* zone;
    const char* summer;
    const char* newYear;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026/07/01  12:05", "2026/01/01  01:30"},
      {"EST5EDT,M3.2.0,M11.1.0", "2026/07/01  06:05", "2025/12/31  19:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    EXPECT_EQ(FormatLocalTime(summer), c.summer);
    EXPECT_EQ(FormatLocalTime(newYear), c.newYear);
  }
  if (before) setenv("TZ", before->c_str(), 1);
  else unsetenv("TZ");
  // The old zone is restored and tzset is run, so later code in the process reads that zone again.
  tzset();
}

}  // namespace
