// The server controller without windows: a clock, process list and launcher
// of the test's own in place of the machine's, the registry store of the
// test's machine folder and a working folder of its own.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/opc_handler.h"
#include "wizard/registry_key.h"

namespace {

// Registry paths: the server's class key, its service key, and the Run key where the program's
// automatic start is written.
const char* const kClassKey = "CLSID\\{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}";
const char* const kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\KelvaringPeldaOPCDriver";
const char* const kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Records what the controller asked of the fake machine and its children; it is shared by
// reference, and the fixture declares it before the handler, so it outlives both.
struct Launches {
  std::vector<std::vector<wxString>> children;
  std::vector<wxString> detached;
  std::vector<std::uint32_t> terminated;
  std::vector<std::string> childEvents;  // "drained", "deleted", "abandoned"
  // Every FakeChild's HasEnded returns this value at once, so a test can end all children by
  // setting it.
  bool childrenEnded = false;            // what the system says of every child
  std::vector<std::size_t> childrenAtStatusQuery;  // children started when the service's status was asked
};

// A child that only logs: draining, deletion and abandonment each append to childEvents. Abandon
// deletes the object itself, so its caller must already have given up ownership.
class FakeChild : public ChildCommand {
 public:
  explicit FakeChild(Launches& launches) : m_launches(launches) {}
  ~FakeChild() override { m_launches.childEvents.push_back("deleted"); }
  bool DrainOutput() override {
    m_launches.childEvents.push_back("drained");
    return false;
  }
  bool HasEnded() override { return m_launches.childrenEnded; }
  void Abandon() override {
    m_launches.childEvents.push_back("abandoned");
    delete this;
  }

 private:
  Launches& m_launches;
};

// The machine of a test: time moves only by the controller's sleeps; the
// process list is asked for `serverAt(poll)` on every poll.
class FakeMachine : public ControllerMachine {
 public:
  explicit FakeMachine(Launches& launches) : m_launches(launches) {}

  // A virtual clock: NowMs reads `now` and SleepMs advances it, so a 10000 ms time-out takes no
  // real time and shows as exactly 10000 more in `now`.
  std::uint64_t NowMs() override { return now; }
  void SleepMs(unsigned ms) override { now += ms; }
  // Counts the rounds of events and hands the count to onYield, so a test can act at a chosen
  // round.
  void YieldEvents() override {
    ++yields;
    if (onYield) onYield(yields);
  }
  // Each call uses up one poll number, starting at 0; with listable false the list is still
  // filled, but the call reports failure.
  bool ListProcesses(std::vector<plat::ProcessEntry>& list) override {
    list = processes(polls++);
    return listable;
  }
  // Records the command line and returns a logging child; the handler argument is not used.
  std::unique_ptr<ChildCommand> StartChild(const std::vector<wxString>& argv, OPCHandler&) override {
    m_launches.children.push_back(argv);
    return std::make_unique<FakeChild>(m_launches);
  }
  bool StartDetached(const wxString& program) override {
    m_launches.detached.push_back(program);
    return true;
  }
  void Terminate(std::uint32_t pid) override { m_launches.terminated.push_back(pid); }
  // Answers "starting" for the first startingQueries queries and not after: with 5, queries one to
  // five are true and the sixth is false.
  bool IsServiceStarting(const char* name) override {
    EXPECT_STREQ(name, "KelvaringPeldaOPCDriver");
    m_launches.childrenAtStatusQuery.push_back(m_launches.children.size());
    return static_cast<int>(m_launches.childrenAtStatusQuery.size()) <= startingQueries;
  }

  std::uint64_t now = 5000;
  int startingQueries = 0;  // the service is start pending for this many status queries
  int polls = 0;
  int yields = 0;
  bool listable = true;
  std::function<void(int yields)> onYield;
  std::function<std::vector<plat::ProcessEntry>(int poll)> processes = [](int) {
    return std::vector<plat::ProcessEntry>{};
  };

 private:
  Launches& m_launches;
};

// Pids are numbered from 100 in list order, so the second name gets 101; the expected pids in the
// tests rely on this.
std::vector<plat::ProcessEntry> Processes(std::vector<std::string> names) {
  std::vector<plat::ProcessEntry> list;
  std::uint32_t pid = 100;
  for (std::string& name : names) list.push_back({pid++, std::move(name)});
  return list;
}

// The server from poll `first` on (never with -1).
std::function<std::vector<plat::ProcessEntry>(int)> ServerFrom(int first) {
  // Polls count from 0, so ServerFrom(7) first shows the server program on the eighth poll.
  return [first](int poll) {
    return first >= 0 && poll >= first ? Processes({"bash", "Ombrix.exe"}) : Processes({"bash"});
  };
}
// The program is listed for polls 0 to last and the list is empty after that; with -1 it never
// appears.
std::function<std::vector<plat::ProcessEntry>(int)> ServerUntil(int last, const std::string& program = "Ombrix.exe") {
  return [last, program](int poll) { return poll <= last ? Processes({program}) : Processes({}); };
}

// Program registration is the class key plus a service key whose Start is 3 (on demand); service
// registration adds a sub-key under the service key. A failed ASSERT returns only from this
// function.
void Register(RegistrationMode mode) {
  if (mode == kNotRegistered) return;
  ASSERT_TRUE(RegKey(plat::HKEY_CLASSES_ROOT, kClassKey).Create());
  RegKey service(plat::HKEY_LOCAL_MACHINE, kServiceKey);
  ASSERT_TRUE(service.Create());
  ASSERT_TRUE(service.SetNumber("Start", 3));
  if (mode == kRegisteredAsService) {
    ASSERT_TRUE(RegKey(plat::HKEY_LOCAL_MACHINE, wxString(kServiceKey) + "\\Security").Create());
  }
}

class OPCHandlerTest : public ::testing::Test {
 protected:
  // The working folder becomes a fresh private directory, because the controller's program and
  // script paths lie in it, as InFolder shows.
  void SetUp() override {
    m_previousDir = plat::current_dir();
    folder = plat::make_private_temp_dir("controller-");
    ASSERT_TRUE(plat::change_dir(folder));
    auto owned = std::make_unique<FakeMachine>(launches);
    // A non-owning pointer to the machine that the handler owns; it stays valid until the handler
    // is reset.
    machine = owned.get();
    handler = std::make_unique<OPCHandler>(std::move(owned));
  }
  void TearDown() override {
    // The handler goes first, so a held child is let go before the folder is removed.
    handler.reset();
    plat::change_dir(m_previousDir);
    plat::remove_tree(folder);
  }
  wxString InFolder(const std::string& name) const { return wxString::FromUTF8(plat::join_path(folder, name)); }
  // An empty file with execute bits; the tests need only that the program exists.
  void PlaceProgram(const std::string& name) { ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder, name), "", 0755)); }

  std::string folder;
  Launches launches;
  FakeMachine* machine = nullptr;
  std::unique_ptr<OPCHandler> handler;

 private:
  std::string m_previousDir;
};

// Matching ignores case and accepts the server program, the service program or the short name with
// ~2, but no name with anything before or after; the pid returned is that of the first match in
// list order.
TEST_F(OPCHandlerTest, RunStateFromTheProcessList) {
  struct Case {
    std::vector<std::string> names;
    std::uint32_t pid;  // of the first server process, 0: none
  } cases[] = {
      {{}, 0},
      {{"bash", "Dorvane.exe"}, 0},
      {{"bash", "ombrix.EXE"}, 101},
      {{"OmbrixService.exe", "Ombrix.exe"}, 100},
      {{"x", "Ombrix.exe", "OmbrixService.exe"}, 101},
      {{"OMBRIX~2.EXE"}, 100},
      {{"Ombrix.exe.old", "xOmbrix.exe", "Ombrix"}, 0},
  };
  for (const Case& c : cases) {
    machine->processes = [&c](int) { return Processes(c.names); };
    EXPECT_EQ(handler->FindServerProcess(), c.pid) << ::testing::PrintToString(c.names);
    EXPECT_EQ(handler->GetRunState(), c.pid ? kServerRunning : kServerStopped);
  }
  machine->processes = [](int) { return Processes({"Ombrix.exe"}); };
  // The fake still lists a server, so the 0 comes from the failed listing alone.
  machine->listable = false;
  EXPECT_EQ(handler->FindServerProcess(), 0u) << "an unreadable process table";
}

// The mode depends on the class key first; a service key counts as a service only once it has a
// sub-key.
TEST_F(OPCHandlerTest, RegistrationModeFromTheClassAndServiceKeys) {
  EXPECT_EQ(handler->GetRegistrationMode(), kNotRegistered);
  ASSERT_TRUE(RegKey(plat::HKEY_LOCAL_MACHINE, wxString(kServiceKey) + "\\Security").Create());
  EXPECT_EQ(handler->GetRegistrationMode(), kNotRegistered) << "a service without the class";
  ASSERT_TRUE(plat::RegDeleteTreeA(plat::HKEY_LOCAL_MACHINE, kServiceKey) == plat::ERROR_SUCCESS);

  ASSERT_TRUE(RegKey(plat::HKEY_CLASSES_ROOT, kClassKey).Create());
  EXPECT_EQ(handler->GetRegistrationMode(), kRegisteredAsProgram);
  ASSERT_TRUE(RegKey(plat::HKEY_LOCAL_MACHINE, kServiceKey).Create());
  EXPECT_EQ(handler->GetRegistrationMode(), kRegisteredAsProgram) << "a service key without sub-keys";
  ASSERT_TRUE(RegKey(plat::HKEY_LOCAL_MACHINE, wxString(kServiceKey) + "\\Security").Create());
  EXPECT_EQ(handler->GetRegistrationMode(), kRegisteredAsService);
}

// Start 2 is automatic and 3 is on demand; 1, 4 and a missing value all read as other.
TEST_F(OPCHandlerTest, ServiceAutomaticStartIsTheStartValue) {
  Register(kRegisteredAsService);
  RegKey service(plat::HKEY_LOCAL_MACHINE, kServiceKey);
  ASSERT_TRUE(service.Open(plat::KEY_ALL_ACCESS));
  struct Case {
    std::uint32_t start;
    ServiceStartType type;
    bool autoStart;
  } cases[] = {{2, kStartAutomatic, true}, {3, kStartOnDemand, false}, {4, kStartOther, false}, {1, kStartOther, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(service.SetNumber("Start", c.start));
    EXPECT_EQ(handler->GetServiceStartType(), c.type) << c.start;
    EXPECT_EQ(handler->IsAutoStart(), c.autoStart) << c.start;
  }
  // Disabled (4): switching the automatic start off makes it on demand.
  EXPECT_TRUE(handler->SetAutoStart(false));
  EXPECT_EQ(service.QueryNumber("Start"), 3u);
  EXPECT_TRUE(handler->SetAutoStart(true));
  EXPECT_EQ(service.QueryNumber("Start"), 2u);
  EXPECT_TRUE(handler->SetServiceStartType(kStartOther));
  EXPECT_EQ(service.QueryNumber("Start"), 2u) << "written back unchanged";
  EXPECT_FALSE(handler->IsRunKeyAutoStart());

  ASSERT_TRUE(service.DeleteValue("Start"));
  EXPECT_EQ(handler->GetServiceStartType(), kStartOther);
  EXPECT_FALSE(handler->SetAutoStart(true)) << "no Start value to change";
  EXPECT_FALSE(service.HasValue("Start"));
}

// In program mode, automatic start is the Run value, which holds the quoted full path of the
// program in the working folder; the service's Start stays at 3.
TEST_F(OPCHandlerTest, ProgramAutomaticStartIsTheRunValue) {
  Register(kRegisteredAsProgram);
  EXPECT_FALSE(handler->IsAutoStart());
  EXPECT_TRUE(handler->SetRunKeyAutoStart(false)) << "removing a missing value";
  EXPECT_TRUE(handler->SetAutoStart(true));
  EXPECT_TRUE(handler->IsAutoStart());
  EXPECT_TRUE(handler->IsRunKeyAutoStart());
  RegKey run(plat::HKEY_LOCAL_MACHINE, kRunKey);
  ASSERT_TRUE(run.Open(plat::KEY_QUERY_VALUE));
  EXPECT_EQ(run.QueryText("Kelvaring PELDA OPC Server"), "\"" + InFolder("Ombrix.exe") + "\"");
  RegKey service(plat::HKEY_LOCAL_MACHINE, kServiceKey);
  ASSERT_TRUE(service.Open(plat::KEY_QUERY_VALUE));
  EXPECT_EQ(service.QueryNumber("Start"), 3u) << "the service's start is not the program's";

  EXPECT_TRUE(handler->SetAutoStart(false));
  EXPECT_FALSE(handler->IsAutoStart());
  EXPECT_FALSE(run.HasValue("Kelvaring PELDA OPC Server"));
}

TEST_F(OPCHandlerTest, WithoutRegistrationThereIsNoAutomaticStart) {
  EXPECT_FALSE(handler->IsAutoStart());
  EXPECT_FALSE(handler->SetAutoStart(true));
  // Without registration, not even the Run key is created.
  EXPECT_FALSE(RegKey(plat::HKEY_LOCAL_MACHINE, kRunKey).Exists());
}

// The program file is checked before any launch or poll.
TEST_F(OPCHandlerTest, StartWithoutTheProgramLaunchesNothing) {
  Register(kRegisteredAsProgram);
  EXPECT_FALSE(handler->StartServer(10000));
  EXPECT_TRUE(launches.detached.empty());
  EXPECT_TRUE(launches.children.empty());
  EXPECT_EQ(machine->polls, 0) << "false at once";
}

// Polls come every 100 ms, so a 10000 ms time-out allows 100 polls, numbered 0 to 99: a server
// that appears at poll 99 is still found, one that appears at poll 100 is not, and the failing
// cases use up the whole time-out.
TEST_F(OPCHandlerTest, StartWaitsForTheServerInStepsOf100Ms) {
  PlaceProgram("Ombrix.exe");
  struct Case {
    RegistrationMode mode;
    int appearsAt;  // poll, -1 never
    bool started;
    int polls;
  } cases[] = {
      {kRegisteredAsProgram, 0, true, 1},
      {kRegisteredAsProgram, 7, true, 8},
      {kNotRegistered, 99, true, 100},
      {kRegisteredAsProgram, 100, false, 100},
      {kRegisteredAsProgram, -1, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appearsAt);
    // The class keys are cleared so that each case's registration stands alone; even when
    // unregistered, the program is started detached.
    plat::RegDeleteTreeA(plat::HKEY_CLASSES_ROOT, "CLSID");
    Register(c.mode);
    launches = Launches();
    machine->polls = machine->yields = 0;
    machine->processes = ServerFrom(c.appearsAt);
    const std::uint64_t start = machine->now;
    EXPECT_EQ(handler->StartServer(10000), c.started);
    EXPECT_EQ(launches.detached, std::vector<wxString>{InFolder("Ombrix.exe")}) << "started detached";
    EXPECT_TRUE(launches.children.empty()) << "never a held child";
    EXPECT_EQ(machine->polls, c.polls);
    // Events run between polls but not after the poll that finds the server, so a success has one
    // round fewer than polls, for example 8 polls and 7 rounds.
    EXPECT_EQ(machine->yields, c.polls - (c.started ? 1 : 0)) << "events run between the polls";
    if (!c.started) {
      EXPECT_EQ(machine->now - start, 10000u);
    }
  }
}

// ServerUntil(4) lists the program for polls 0 to 4: poll 0 is the search that finds pid 100 and
// signals it, polls 1 to 5 wait, and poll 5 sees it gone, six polls in all.
TEST_F(OPCHandlerTest, StopSendsTheProgramTheTerminateSignal) {
  Register(kRegisteredAsProgram);
  machine->processes = ServerUntil(4);
  EXPECT_TRUE(handler->StopServer(10000));
  EXPECT_EQ(launches.terminated, std::vector<std::uint32_t>{100});
  EXPECT_EQ(machine->polls, 6) << "the search, then polls until it is gone";
  EXPECT_EQ(machine->yields, 0) << "the stop wait runs no events";

  launches = Launches();
  machine->polls = 0;
  // The program never goes away, so the stop fails after exactly the time-out.
  machine->processes = ServerUntil(1000);
  const std::uint64_t start = machine->now;
  EXPECT_FALSE(handler->StopServer(10000));
  EXPECT_EQ(machine->now - start, 10000u);

  launches = Launches();
  machine->processes = ServerUntil(-1);
  EXPECT_TRUE(handler->StopServer(10000));
  EXPECT_TRUE(launches.terminated.empty()) << "no process, no signal";
}

// In service mode the start is a held child that runs net from the working folder with the service
// name, not a detached program.
TEST_F(OPCHandlerTest, TheServiceIsStartedAndStoppedWithNet) {
  Register(kRegisteredAsService);
  PlaceProgram("Ombrix.exe");
  machine->processes = ServerFrom(3);
  EXPECT_TRUE(handler->StartServer(10000));
  const std::vector<wxString> start{InFolder("net"), "start", "KelvaringPeldaOPCDriver"};
  ASSERT_EQ(launches.children.size(), 1u);
  EXPECT_EQ(launches.children[0], start);
  EXPECT_TRUE(launches.detached.empty());

  // Reports the end of net start, so the one-child rule does not hold back net stop.
  handler->OnProcessTerminated(1, 0);
  // The service program stays listed for two more polls, so the stop sees it and then waits for it
  // to go.
  machine->processes = ServerUntil(machine->polls + 2, "OmbrixService.exe");
  EXPECT_TRUE(handler->StopServer(10000));
  const std::vector<wxString> stop{InFolder("net"), "stop", "KelvaringPeldaOPCDriver"};
  ASSERT_EQ(launches.children.size(), 2u);
  EXPECT_EQ(launches.children[1], stop);
  EXPECT_TRUE(launches.terminated.empty());
}

// A service that is still starting refuses the stop control: net stop is
// sent once it has started, within the one time-out of the stop.
TEST_F(OPCHandlerTest, AStartingServiceIsStoppedOnceItHasStarted) {
  // The status is asked six times before net stop, and no child had been started at any of those
  // queries. The 600 ms is five 100 ms pauses while the service starts, plus one while waiting for
  // the program, listed up to poll 1, to go.
  Register(kRegisteredAsService);
  machine->startingQueries = 5;
  machine->processes = ServerUntil(1, "OmbrixService.exe");
  std::uint64_t start = machine->now;
  EXPECT_TRUE(handler->StopServer(10000));
  EXPECT_EQ(launches.childrenAtStatusQuery, (std::vector<std::size_t>(6, 0))) << "net stop after the sixth answer";
  ASSERT_EQ(launches.children.size(), 1u);
  EXPECT_EQ(launches.children[0], (std::vector<wxString>{InFolder("net"), "stop", "KelvaringPeldaOPCDriver"}));
  EXPECT_EQ(machine->now - start, 600u) << "five pauses while it starts, one before it is gone";

  handler->OnProcessTerminated(1, 0);
  launches = Launches();
  machine->polls = 0;
  // The service is always starting, so the stop gives up after the full time-out.
  machine->startingQueries = 1000;
  machine->processes = ServerUntil(1000, "OmbrixService.exe");
  start = machine->now;
  EXPECT_FALSE(handler->StopServer(10000)) << "it never finishes starting";
  EXPECT_EQ(machine->now - start, 10000u);
}

// While a child runs, later commands start nothing: NetStart still returns true, and the outproc
// registration is dropped as well.
TEST_F(OPCHandlerTest, OneChildCommandAtATime) {
  Register(kRegisteredAsProgram);
  PlaceProgram("ServiceReg.bat");
  PlaceProgram("OutprocReg.bat");
  handler->RegisterAsService();
  EXPECT_TRUE(handler->IsChildRunning());
  EXPECT_TRUE(handler->NetStart());
  handler->RegisterAsOutproc();
  ASSERT_EQ(launches.children.size(), 1u) << "commands while a child runs are dropped";
  EXPECT_EQ(launches.children[0], std::vector<wxString>{InFolder("ServiceReg.bat")});

  // Reporting the end frees the slot, so the next command starts.
  handler->OnProcessTerminated(1, 0);
  EXPECT_FALSE(handler->IsChildRunning());
  handler->RegisterAsOutproc();
  ASSERT_EQ(launches.children.size(), 2u);
  EXPECT_EQ(launches.children[1], std::vector<wxString>{InFolder("OutprocReg.bat")});
}

// A command after a child that has ended, but whose end has not been taken
// in yet, waits for it (handling events) instead of being dropped; one
// after a child that runs on waits 10 s and is dropped.
TEST_F(OPCHandlerTest, ANewCommandWaitsForTheChildBeforeIt) {
  // StopServer in service mode leaves net stop as the held child. The hook reports its end on the
  // third round of events, so NetStart waits through three rounds with two 100 ms pauses (200 ms)
  // and then starts net start.
  Register(kRegisteredAsService);
  machine->processes = ServerUntil(0, "OmbrixService.exe");
  EXPECT_TRUE(handler->StopServer(10000));
  ASSERT_TRUE(handler->IsChildRunning()) << "net stop";
  machine->onYield = [this](int yields) {
    if (yields == 3) handler->OnProcessTerminated(1, 0);
  };
  const std::uint64_t start = machine->now;
  EXPECT_TRUE(handler->NetStart());
  ASSERT_EQ(launches.children.size(), 2u);
  EXPECT_EQ(launches.children[1], (std::vector<wxString>{InFolder("net"), "start", "KelvaringPeldaOPCDriver"}));
  EXPECT_EQ(machine->now - start, 200u) << "two pauses of 100 ms between three rounds of events";

  machine->onYield = nullptr;
  const std::uint64_t again = machine->now;
  // No end is reported this time: NetStop waits the full 10000 ms, starts nothing and still
  // returns true.
  EXPECT_TRUE(handler->NetStop());
  EXPECT_EQ(launches.children.size(), 2u) << "dropped: the child runs on";
  EXPECT_EQ(machine->now - again, 10000u);
}

// The end of a child is asked of the system between the rounds of events:
// taken in though no event ever tells of it (a yield nested in a handler
// that never gets to the end event).
TEST_F(OPCHandlerTest, AChildsEndIsTakenInWithoutAnEvent) {
  Register(kRegisteredAsService);
  machine->processes = ServerUntil(0, "OmbrixService.exe");
  EXPECT_TRUE(handler->StopServer(10000));
  ASSERT_TRUE(handler->IsChildRunning()) << "net stop";
  // From the second round on, the system reports every child as ended, and the wait notices this
  // through HasEnded although OnProcessTerminated is never called.
  machine->onYield = [this](int yields) { launches.childrenEnded = yields >= 2; };
  EXPECT_TRUE(handler->NetStart());
  ASSERT_EQ(launches.children.size(), 2u) << "net start follows the end of net stop";
  EXPECT_EQ(launches.children[1], (std::vector<wxString>{InFolder("net"), "start", "KelvaringPeldaOPCDriver"}));
}

// The real machine's child, its events never handled: the wait still ends
// with the child, its output read.
TEST(ChildCommandTest, ARealChildsEndNeedsNoEventLoop) {
  // Only YieldEvents is replaced, with a no-op; everything else is the real machine's.
  class MachineWithoutEvents : public ControllerMachine {
   public:
    void YieldEvents() override {}
  };
  const std::string folder = plat::make_private_temp_dir("child-");
  const std::string script = plat::join_path(folder, "talk.sh");
  // The script writes to both standard output and standard error and lives 0.3 s, so the wait sees
  // a running child with output to read.
  ASSERT_TRUE(plat::write_file_atomic(script, "#!/bin/sh\necho some output\necho more >&2\nsleep 0.3\n", 0755));
  OPCHandler handler(std::make_unique<MachineWithoutEvents>());
  handler.ShellExecute(wxString::FromUTF8(script));
  ASSERT_TRUE(handler.IsChildRunning());
  // Returns true once the child has ended, although no event was ever handled.
  EXPECT_TRUE(handler.WaitForChildEnd(20000));
  EXPECT_FALSE(handler.IsChildRunning());
  plat::remove_tree(folder);
}

// Stop ends whichever variant runs, whatever the registration says.
TEST_F(OPCHandlerTest, StopEndsWhicheverVariantRuns) {
  struct Case {
    const char* name;
    RegistrationMode mode;
    std::vector<std::string> running;
    std::vector<std::uint32_t> terminated;
    bool netStop;
  };
  // Each case's processes are listed only at poll 0, the search, and every later poll is empty, so
  // each stop succeeds at once and the cases differ only in the signals and in net stop. In the
  // case of both, the process at 101 gets the signal and net stop is sent as well.
  const Case cases[] = {
      {"the program in program mode", kRegisteredAsProgram, {"bash", "Ombrix.exe"}, {101}, false},
      {"the program after a switch to the service", kRegisteredAsService, {"Ombrix.exe"}, {100}, false},
      {"the service", kRegisteredAsService, {"OmbrixService.exe"}, {}, true},
      {"both", kRegisteredAsService, {"OMBRIX~2.EXE", "ombrix.exe"}, {101}, true},
      {"the service's program without a service", kRegisteredAsProgram, {"OmbrixService.exe"}, {100}, false},
      {"nothing", kRegisteredAsService, {"bash"}, {}, false},
  };
  PlaceProgram("net");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the registry folder clears every registration between cases.
    plat::remove_tree(plat::registry_dir());
    Register(c.mode);
    launches = Launches();
    machine->polls = 0;
    const std::vector<std::string> running = c.running;
    machine->processes = [running](int poll) { return poll == 0 ? Processes(running) : Processes({}); };
    EXPECT_TRUE(handler->StopServer(10000));
    EXPECT_EQ(launches.terminated, c.terminated);
    EXPECT_EQ(launches.children.size(), c.netStop ? 1u : 0u);
    // Net stop stays held as a child; reporting its end keeps the next case's commands from
    // waiting on it.
    if (handler->IsChildRunning()) handler->OnProcessTerminated(1, 0);
  }
}

// Neither script is in the folder, so nothing is started and no child is held.
TEST_F(OPCHandlerTest, MissingScriptsDoNothing) {
  handler->RegisterAsService();
  handler->RegisterAsOutproc();
  EXPECT_TRUE(launches.children.empty());
  EXPECT_FALSE(handler->IsChildRunning());
}

// The notify window gets the end event with the id given to SetNotifyWindow, and the event is
// handled before OnProcessTerminated returns. By then the child's output was drained and the child
// deleted, so the handler can start the next command, which becomes the new held child.
TEST_F(OPCHandlerTest, TheEndEventComesAfterTheChildIsGone) {
  PlaceProgram("OutprocReg.bat");
  wxEvtHandler page;
  std::vector<std::string> seen;
  page.Bind(wxEVT_OPCHANDLER, [&](OPCHandlerEvent& event) {
    seen.push_back("event " + std::to_string(event.GetId()));
    seen.insert(seen.end(), launches.childEvents.begin(), launches.childEvents.end());
    EXPECT_FALSE(handler->IsChildRunning());
    handler->RegisterAsOutproc();  // the page may start the next command at once
  });
  handler->SetNotifyWindow(&page, 4711);
  handler->RegisterAsOutproc();
  handler->OnProcessTerminated(1, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"event 4711", "drained", "deleted"}));
  EXPECT_EQ(launches.children.size(), 2u);
  EXPECT_TRUE(handler->IsChildRunning());
}

// Destroying the controller abandons a held child instead of waiting for it, and Abandon then
// deletes the child.
TEST_F(OPCHandlerTest, AHeldChildIsLetGoWithTheController) {
  PlaceProgram("ServiceReg.bat");
  handler->RegisterAsService();
  handler.reset();
  EXPECT_EQ(launches.childEvents, (std::vector<std::string>{"abandoned", "deleted"}));
}

}  // namespace
