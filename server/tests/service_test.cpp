// The staged OmbrixService.exe and Ombrix.exe as separate processes in a
// fresh machine folder: registration and unregistration, the service under
// the service manager (net start / net stop, its states, a failed load), the
// service started from a shell, and the program refused beside the service.
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/names.h"
#include "platform/opc_da.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "server/tests/server_fixture.h"
#include "testsupport/eventually.h"

namespace servertest {
namespace {

using namespace plat;

const std::string kServiceKey = std::string("SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
constexpr char kClsid[] = "{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}";
constexpr char kProgId[] = "Kelvaring.PeldaOPCDriver.DA.1";
const std::string kClassKey = std::string("CLSID\\") + kClsid;
const std::string kLocalServerKey = kClassKey + "\\LocalServer32";
const std::string kAppIdKey = std::string("AppID\\") + kClsid;

// Opens the key under HKEY_CLASSES_ROOT with read access only to test whether it is there, then
// closes it at once; any failure to open, not only a missing key, reads as absent.
bool keyExists(const std::string& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

// A value of the registry store as its bytes; none when it is missing.
std::optional<std::string> registryValue(HKEY root, const std::string& key, const char* name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::string> value;
  // The first query passes no buffer and only learns the size; the second fills a string of
  // exactly that size.
  if (RegQueryValueExA(handle, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    // For a string value the size counts its terminating null, which is why expected strings are
    // built with text(); a DWORD value gives its four bytes, compared with dword().
    value = std::string(size, '\0');
    RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(value->data()), &size);
  }
  RegCloseKey(handle);
  return value;
}

// The server processes of this machine folder.
int runningServers() {
  std::vector<ProcessEntry> processes;
  snapshot_processes(processes);
  int count = 0;
  // A bool adds 0 or 1, so each process whose executable is the service or the program counts
  // once.
  for (const auto& p : processes) count += names_equal(p.exe_file, kService) || names_equal(p.exe_file, kProgram);
  return count;
}

// The DWORD's bytes in host memory order, the form in which the registry value's bytes come back.
std::string dword(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }
// Appends the terminating null that a stored string value's bytes include.
std::string text(const std::string& s) { return s + '\0'; }

// Each test opens the service manager with full access in SetUp; TearDown closes the service
// handle only when a test opened one.
class ServerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    if (service_) CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
  }

  // A configuration the service can start with, serving XML-DA on `port_`
  // (a port free a moment ago: tests that need the service to serve start
  // it through startServing).
  void writeConfig() { install_.writeConfig("devcfg.xml", devcfg({}, port_)); }

  // Registers the service with "OmbrixService.exe /regserver" and opens it.
  void registerService() {
    // The registration run must exit 0 before the service can be opened; a failed open reports
    // GetLastError.
    ASSERT_EQ(install_.run(kService, {"/regserver"}), 0);
    service_ = OpenServiceA(manager_, kServiceName, SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr) << GetLastError();
  }

  // Opens its own query-only handle, so it works whether or not service_ is open and after the
  // service was deleted.
  bool serviceExists() {
    SC_HANDLE service = OpenServiceA(manager_, kServiceName, SERVICE_QUERY_STATUS);
    if (service) CloseServiceHandle(service);
    return service != nullptr;
  }

  // Uses EXPECT because it returns a value; a failed query leaves a zeroed status whose state 0
  // matches none of the SERVICE_ states.
  SERVICE_STATUS status() {
    SERVICE_STATUS s{};
    EXPECT_TRUE(QueryServiceStatus(service_, &s));
    return s;
  }

  // Polls the status until its state equals `state` or kWaitMs runs out.
  bool becomes(DWORD state) {
    return testfix::eventually([&] { return status().dwCurrentState == state; }, kWaitMs);
  }

  Installation install_;
  // Reserved when the fixture is built; writeConfig uses whatever port_ holds at the time it is
  // called.
  std::uint16_t port_ = testfix::reserved_port();
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(ServerServiceTest, StartedFromAShellTheDispatcherFailsWith1063) {
  writeConfig();
  // Started outside the service manager, the dispatcher fails and the process exits with -3; the
  // exit status keeps only the low 8 bits, so -3 reads as 253.
  EXPECT_EQ(install_.run(kService), 253);  // -3
  EXPECT_EQ(install_.fatalLog(kServiceLog), std::vector<std::string>{"Error 1063 starting service control dispatcher."});
}

TEST_F(ServerServiceTest, RegserverCreatesADemandStartServiceAndRegistersTheClass) {
  // Registration must succeed with no devcfg.xml present.
  install_.writeConfig("unrelated.xml", "");  // a configuration folder without configuration
  // The upper-case switch must work too; other tests use "-regserver" and "/UnRegServer".
  ASSERT_EQ(install_.run(kService, {"/REGSERVER"}), 0);
  // The executable path is stored in quotes, both as the image path and as the local server.
  const std::string program = "\"" + install_.path(kService) + "\"";
  // DependOnService is a multi-string: each name ends with a null and the list with one more, so
  // "RPCSS" takes 7 bytes, and the embedded nulls need the explicit length.
  const std::pair<const char*, std::string> values[] = {
      {"Type", dword(SERVICE_WIN32_OWN_PROCESS)},
      {"Start", dword(SERVICE_DEMAND_START)},
      {"ErrorControl", dword(SERVICE_ERROR_NORMAL)},
      {"ImagePath", text(program)},
      {"DisplayName", text("Kelvaring PELDA OPC QTAVServer")},
      {"DependOnService", std::string("RPCSS\0\0", 7)},
      {"ObjectName", text("LocalSystem")},
  };
  for (const auto& [name, value] : values)
    EXPECT_EQ(registryValue(HKEY_LOCAL_MACHINE, kServiceKey, name), value) << name;
  EXPECT_EQ(registryValue(HKEY_CLASSES_ROOT, kLocalServerKey, nullptr), text(program));
  EXPECT_EQ(registryValue(HKEY_CLASSES_ROOT, kClassKey + "\\ProgID", nullptr), text(kProgId));
  EXPECT_EQ(registryValue(HKEY_CLASSES_ROOT, std::string(kProgId) + "\\CLSID", nullptr), text(kClsid));
  // The AppID's LocalService value names the service, so a COM client's activation starts the
  // service rather than the executable.
  EXPECT_EQ(registryValue(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService"), text(kServiceName));
  EXPECT_FALSE(install_.fatalLog(kServiceLog)) << "a registration run loads no configuration";

  // The program variant registers as a plain local server: the service goes.
  ASSERT_EQ(install_.run(kProgram, {"-RegServer"}), 0);
  // After the program registers, the service record is gone, LocalServer32 names the quoted
  // program, and the AppID has no LocalService value.
  EXPECT_FALSE(serviceExists());
  EXPECT_EQ(registryValue(HKEY_CLASSES_ROOT, kLocalServerKey, nullptr), text("\"" + install_.path(kProgram) + "\""));
  EXPECT_FALSE(registryValue(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService"));
}

TEST_F(ServerServiceTest, RunsThroughItsStatesUnderTheServiceManager) {
  writeConfig();
  registerService();
  // Rewrites the configuration on the given port and starts; a start-pending report with a nonzero
  // checkpoint must be the first, with a 3000 ms wait hint, while checkpoint 0 means no such
  // report came yet and is not checked.
  auto start = [&](std::uint16_t port) {
    port_ = port;
    writeConfig();
    EXPECT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
    const SERVICE_STATUS starting = status();
    if (starting.dwCurrentState == SERVICE_START_PENDING && starting.dwCheckPoint != 0) {
      EXPECT_EQ(starting.dwCheckPoint, 1u);
      EXPECT_EQ(starting.dwWaitHint, 3000u);
    }
    return becomes(SERVICE_RUNNING);
  };
  // Asks for a stop and waits for STOPPED without checking either result.
  auto stop = [&] {
    SERVICE_STATUS s{};
    ControlService(service_, SERVICE_CONTROL_STOP, &s);
    becomes(SERVICE_STOPPED);
  };
  ASSERT_NE(startServing(install_, kServiceLog, start, stop), 0);
  // Once running, the checkpoint is back at 0 and only stop and shutdown are accepted.
  EXPECT_EQ(status().dwCheckPoint, 0u);
  EXPECT_EQ(status().dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);

  SERVICE_STATUS stopping{};
  // ControlService fills in the status at the moment of the stop request; the checkpoint continues
  // from the start instead of starting over.
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &stopping));
  EXPECT_EQ(stopping.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(stopping.dwCheckPoint, 2u) << "the start-pending report took checkpoint 1";
  ASSERT_TRUE(becomes(SERVICE_STOPPED));
  // A clean stop reports both exit codes as 0.
  EXPECT_EQ(status().dwWin32ExitCode, 0u);
  EXPECT_EQ(status().dwServiceSpecificExitCode, 0u);

  // Again through net, which waits for each state.
  EXPECT_EQ(install_.net("start"), 0);
  // net returns only after the state is reached, so the state is read directly instead of through
  // becomes.
  EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING);
  // port_ is the port the last start lambda wrote into the configuration.
  EXPECT_TRUE(XmlDaClient(port_).waitUntilServing());
  EXPECT_EQ(install_.net("stop"), 0);
  EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(install_.fatalLog(kServiceLog));
}

// The service process of this machine folder (0 when none runs).
std::uint32_t servicePid() {
  std::vector<ProcessEntry> processes;
  snapshot_processes(processes);
  for (const auto& p : processes)
    if (names_equal(p.exe_file, kService)) return p.pid;
  return 0;
}

// A shutdown (SIGTERM, as the system sends at its end) that comes while the
// service starts: it goes to STOP_PENDING and then STOPPED, and never
// reports RUNNING in between.
TEST_F(ServerServiceTest, AShutdownWhileStartingIsNeverFollowedByRunning) {
  // Many devices make the start take a while.
  std::vector<Device> devices;
  // Fifty devices, each on its own reserved loopback port, make the start slow enough for
  // START_PENDING to be seen.
  for (int i = 0; i < 50; ++i)
    devices.push_back(
        {"B" + std::to_string(i), "qTAV", "TCP IP", "/ip 127.0.0.1 /pt " + std::to_string(testfix::reserved_port())});
  install_.writeConfig("devcfg.xml", devcfg(devices, port_));
  registerService();
  // Only the watcher writes `states`, and the main thread reads it only after join, so it needs no
  // lock.
  std::vector<DWORD> states;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    // `last` starts at 0, which is no service state, so the first state seen is recorded; after
    // that only changes are kept.
    for (DWORD last = 0; watching; sleep_ms(1)) {
      const DWORD state = status().dwCurrentState;
      if (state != last) states.push_back(last = state);
    }
  });
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
  std::uint32_t pid = 0;
  // The pid is assigned inside the predicate, only once the state is START_PENDING.
  const bool caughtStarting = testfix::eventually(
      [&] { return status().dwCurrentState == SERVICE_START_PENDING && (pid = servicePid()) != 0; }, kWaitMs);
  // The signal goes only to a process caught starting; either way the watcher is stopped and
  // joined before ASSERT_TRUE can return, so the thread is never destroyed joinable.
  if (caughtStarting) ::kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_TRUE(becomes(SERVICE_STOPPED));
  watching = false;
  watcher.join();
  const DWORD last = status().dwCurrentState;  // perhaps after the watcher's last look
  // Adds the final state if the watcher's last look came before it.
  if (states.empty() || states.back() != last) states.push_back(last);
  ASSERT_TRUE(caughtStarting);
  // The sequence begins with STOPPED because the registered service was not running before
  // StartServiceA.
  EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(status().dwWin32ExitCode, 0u);
}

TEST_F(ServerServiceTest, AComClientStartsTheRegisteredService) {
  writeConfig();
  registerService();
  // S_OK, not S_FALSE, shows this thread had not initialized COM before.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  CLSID clsid{};
  // The ProgID without its ".1" suffix must resolve as well.
  ASSERT_EQ(CLSIDFromProgID(L"Kelvaring.PeldaOPCDriver.DA", &clsid), S_OK);
  IOPCServer* server = nullptr;
  // A local-server activation of the class must make COM start the registered service.
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer, reinterpret_cast<void**>(&server)),
            S_OK);
  EXPECT_TRUE(becomes(SERVICE_RUNNING));
  OPCSERVERSTATUS* opcStatus = nullptr;
  ASSERT_EQ(server->GetStatus(&opcStatus), S_OK);
  EXPECT_EQ(utf8_text(opcStatus->szVendorInfo), "Kelvaring");
  // GetStatus returns COM task memory: the vendor string and the structure are each freed with
  // CoTaskMemFree.
  CoTaskMemFree(opcStatus->szVendorInfo);
  CoTaskMemFree(opcStatus);
  server->Release();
  CoUninitialize();
  // Half a second after the last reference is released, the service must still be running.
  sleep_ms(500);
  EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING) << "a service does not end with its last client";
  // Stops the service this activation started.
  EXPECT_EQ(install_.net("stop"), 0);
}

TEST_F(ServerServiceTest, AFailedLoadStopsTheServiceWithItsExitCodes) {
  // With no devcfg.xml present the configuration cannot load.
  install_.writeConfig("unrelated.xml", "");
  registerService();
  EXPECT_NE(install_.net("start"), 0);
  ASSERT_TRUE(becomes(SERVICE_STOPPED));
  EXPECT_EQ(status().dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  // The service-specific code -4 is stored as a DWORD, so it compares against 0xFFFFFFFC.
  EXPECT_EQ(status().dwServiceSpecificExitCode, static_cast<DWORD>(-4));
  EXPECT_EQ(install_.fatalLog(kServiceLog),
            (std::vector<std::string>{"Device configuation file 'devcfg.xml' does't exist.",
                                      "Could not load the OPC server configuration."}));
}

TEST_F(ServerServiceTest, RegserverAgainStopsTheRunningServiceAndMakesItStartAutomatically) {
  writeConfig();
  registerService();
  ASSERT_EQ(install_.net("start"), 0);
  // Registering while running stops the service and switches it from demand start to automatic
  // start.
  ASSERT_EQ(install_.run(kService, {"-regserver"}), 0);
  EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(registryValue(HKEY_LOCAL_MACHINE, kServiceKey, "Start"), dword(SERVICE_AUTO_START));
}

// A registration that stopped the running service for a change that then
// fails (here the record's "Start" value cannot be written) starts the
// service again and says so; it never leaves it stopped.
TEST_F(ServerServiceTest, ARegistrationWhoseChangeFailsStartsTheServiceAgain) {
  writeConfig();
  registerService();
  ASSERT_EQ(install_.net("start"), 0);
  // In registry_dir() a key is a folder and its value "Start" is the entry "\Start" inside it.
  const std::string record = registry_dir() + "/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/" + kServiceName;
  ASSERT_TRUE(remove_file(record + "/\\Start"));
  // A folder in the value's place makes the write of "Start" fail.
  ASSERT_TRUE(make_dirs(record + "/\\Start"));  // a value file cannot replace a folder
  testfix::ChildProcess registration;
  // Started as a child with stderr captured, so its messages can be read.
  ASSERT_TRUE(
      registration.start(install_.path(kService), {"/regserver"}, "", testfix::ChildProcess::Output::with_stderr));
  const std::string said = registration.rest();
  int exitStatus = 0;
  ASSERT_TRUE(registration.waitFor(kWaitMs, exitStatus));
  // The registration still exits 0 although its change failed.
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
  const std::string failure = std::string("The service '") + kServiceName + "' could not be changed (error ";
  EXPECT_NE(said.find(failure), std::string::npos) << said;
  EXPECT_NE(said.find("it was started again."), std::string::npos) << said;
  EXPECT_TRUE(becomes(SERVICE_RUNNING));
  // Removes the folder so the record holds no folder in place of a value afterwards.
  ASSERT_TRUE(remove_tree(record + "/\\Start"));
}

TEST_F(ServerServiceTest, UnregserverRemovesTheClassAndTheService) {
  writeConfig();
  registerService();
  ASSERT_EQ(install_.net("start"), 0);
  // Unregistering works while the service runs.
  EXPECT_EQ(install_.run(kService, {"/UnRegServer"}), 0);
  EXPECT_FALSE(serviceExists());
  // Both ProgIDs, with and without the version, go together with the class and AppID keys.
  for (const std::string& key : {kClassKey, kAppIdKey, std::string(kProgId), std::string("Kelvaring.PeldaOPCDriver.DA")})
    EXPECT_FALSE(keyExists(key)) << key;
  // Waits up to kWaitMs until no service or program process of this folder remains.
  EXPECT_TRUE(testfix::eventually([] { return runningServers() == 0; }, kWaitMs)) << "stopped before it went";
}

TEST_F(ServerServiceTest, TheProgramIsRefusedWhileTheServiceRuns) {
  writeConfig();
  registerService();
  ASSERT_EQ(install_.net("start"), 0);
  // With no switch, /regserver or /unregserver, the program exits 0 but counts two instances,
  // itself and the running service, and refuses to start.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"/regserver"}, {"/unregserver"}}) {
    EXPECT_EQ(install_.run(kProgram, args), 0);
    EXPECT_EQ(install_.fatalLog(kProgramLog),
              (std::vector<std::string>{"Error during start up. Number of found instances = 2.",
                                        "Error during start up. Process is already running!"}));
  }
  EXPECT_TRUE(serviceExists()) << "a refused registration changes nothing";
  EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING);
}

}  // namespace
}  // namespace servertest
