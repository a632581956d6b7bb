// The service manager across real processes: records in the registry store,
// `net start` / `net stop`, the states a service passes through, controls,
// a crash, the shutdown signal, deletion, and the dispatcher outside a start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/tests/helpers.h"
#include "testsupport/eventually.h"

using namespace plat;
using platformtest::run;

namespace {

// The service's name in the store; calls use it in any case, since names compare without regard to
// case, and the run folder names it in lower case.
constexpr char kName[] = "PeldaTestService";
constexpr char kDisplayName[] = "Pelda Test Service";

// Returns the link target, or an empty string when the link cannot be read; readlink does not add
// a terminating NUL, so only the returned byte count is copied.
std::string read_link(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

class ServiceTest : public ::testing::Test {
 protected:
  // Each test gets its own private folder and log, and a manager handle with all rights, which
  // every later call goes through.
  void SetUp() override {
    dir_ = make_private_temp_dir("service-test-");
    ASSERT_FALSE(dir_.empty());
    log_ = join_path(dir_, "service.log");
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }

  void TearDown() override {
    // Never leave a detached service behind (and never signal a process
    // that only got the pid of one that has ended).
    for (const auto& line : log_of("pid ")) {
      // Each "pid " line holds the decimal pid after its four-character prefix; a restarted
      // service adds one line per process.
      const std::string pid = line.substr(4);
      // Killing only when /proc/<pid>/exe still names the test service program keeps a reused pid
      // of an unrelated process alive; an unreadable link gives an empty name and never matches.
      if (base_name(read_link("/proc/" + pid + "/exe")) == base_name(TEST_SERVICE_EXE)) ::kill(std::stoi(pid), SIGKILL);
    }
    // service_ is null when a test never created a service or has already closed and cleared it.
    if (service_) CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
    remove_tree(dir_);
  }

  // Creates the test service running the test program with `options`.
  SC_HANDLE create(const std::string& options, const char* name = kName) {
    // The program path and the log path are quoted so that spaces in them survive; with no options
    // the path ends in a trailing space, which the registry test expects.
    const std::string image_path = "\"" TEST_SERVICE_EXE "\" --log \"" + log_ + "\" " + options;
    // The dependency literal "RPCSS\0" gets a second NUL from the string literal, which makes the
    // double-terminated list the manager stores. The handle is kept in service_ so that TearDown
    // closes it.
    service_ = CreateServiceA(manager_, name, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image_path.c_str(), nullptr, nullptr,
                              "RPCSS\0", nullptr, nullptr);
    EXPECT_NE(service_, nullptr) << GetLastError();
    return service_;
  }

  SERVICE_STATUS status() {
    SERVICE_STATUS s{};
    EXPECT_TRUE(QueryServiceStatus(service_, &s));
    return s;
  }

  // Polls until both the state and the checkpoint match, giving up after 20000; the default
  // checkpoint of 0 fits running and stopped, where the test service reports no checkpoint.
  bool state_becomes(DWORD state, DWORD checkpoint = 0) {
    return testfix::eventually(
        [&] {
          const SERVICE_STATUS s = status();
          return s.dwCurrentState == state && s.dwCheckPoint == checkpoint;
        },
        20000);
  }

  // Only lines that end in a newline are returned, so a line the service is still writing is left
  // out; a missing log reads as no lines.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    const std::string text = read_file(log_).value_or("");
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The lines of the log that begin with `kind`.
  std::vector<std::string> log_of(const std::string& kind) const {
    std::vector<std::string> lines;
    for (const auto& line : log_lines()) {
      // rfind from position 0 matches only at the start, which makes this a prefix test.
      if (line.rfind(kind, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  int service_pid() const {
    const auto lines = log_of("pid ");
    // The last pid line wins, so after a restart this gives the newest process; with no line it
    // gives 0.
    return lines.empty() ? 0 : std::stoi(lines.back().substr(4));
  }

  // Creates the step file that a service started with --hold polls for, letting it leave that
  // step.
  void touch(const char* step) { ASSERT_TRUE(write_file_atomic(join_path(dir_, step), "")); }

  std::string dir_;
  std::string log_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Asks for the size first and then reads into a buffer of that size. String values keep their
// terminating NULs, which is why the expected strings end in '\0'; an absent value gives
// "<missing>".
std::string registry_text(HKEY key, const char* name, DWORD& type) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "<missing>";
  std::string data(size, '\0');
  RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  return data;
}

// Turns a BOOL result into an error code, ERROR_SUCCESS on success, so one EXPECT_EQ can check
// both success and failure.
DWORD error_of(BOOL result) { return result ? ERROR_SUCCESS : GetLastError(); }

// Reports only whether the service can be opened with `access`, closing any handle at once.
DWORD open_error(SC_HANDLE manager, const char* name, DWORD access = SERVICE_ALL_ACCESS) {
  SC_HANDLE service = OpenServiceA(manager, name, access);
  if (!service) return GetLastError();
  CloseServiceHandle(service);
  return ERROR_SUCCESS;
}

}  // namespace

TEST_F(ServiceTest, TheRecordLivesInTheRegistryAsWindowsKeepsIt) {
  ASSERT_TRUE(create(""));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\PeldaTestService", 0, KEY_READ,
                          &key),
            ERROR_SUCCESS);
  // Each DWORD value is expected as its four little-endian bytes, and each string as its bytes
  // with the terminating NULs.
  struct Expected {
    const char* name;
    DWORD type;
    std::string data;
  } values[] = {
      {"Type", REG_DWORD, std::string("\x10\0\0\0", 4)},
      {"Start", REG_DWORD, std::string("\x03\0\0\0", 4)},
      {"ErrorControl", REG_DWORD, std::string("\x01\0\0\0", 4)},
      {"ImagePath", REG_EXPAND_SZ, "\"" TEST_SERVICE_EXE "\" --log \"" + log_ + "\" " + '\0'},
      {"DisplayName", REG_SZ, std::string(kDisplayName) + '\0'},
      {"DependOnService", REG_MULTI_SZ, std::string("RPCSS\0\0", 7)},
      {"ObjectName", REG_SZ, std::string("LocalSystem") + '\0'},
  };
  for (const auto& v : values) {
    DWORD type = 0;
    EXPECT_EQ(registry_text(key, v.name, type), v.data) << v.name;
    EXPECT_EQ(type, v.type) << v.name;
  }
  DWORD sub_keys = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The only subkey expected is Security.
  EXPECT_EQ(sub_keys, 1u);
  HKEY security = nullptr;
  EXPECT_EQ(RegOpenKeyExA(key, "Security", 0, KEY_READ, &security), ERROR_SUCCESS);
  RegCloseKey(security);

  // What the server's installation reads back, in a 1000-byte buffer.
  alignas(QUERY_SERVICE_CONFIGA) char buffer[1000];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
  DWORD needed = 0;
  // A buffer only the size of the structure fails, because the strings the structure points to are
  // stored after it; `needed` then reports the full size.
  EXPECT_EQ(error_of(QueryServiceConfigA(service_, config, sizeof(QUERY_SERVICE_CONFIGA), &needed)),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(needed, sizeof(QUERY_SERVICE_CONFIGA));
  ASSERT_TRUE(QueryServiceConfigA(service_, config, sizeof buffer, &needed));
  EXPECT_STREQ(config->lpDisplayName, kDisplayName);
  EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_STREQ(config->lpDependencies, "RPCSS");
  // "RPCSS" fills indexes 0 to 4 and its NUL is at 5, so index 6 holds the second NUL that ends
  // the dependency list.
  EXPECT_EQ(config->lpDependencies[6], '\0');
  EXPECT_STREQ(config->lpServiceStartName, "LocalSystem");

  // Switched to automatic start, as an installation over an existing service does.
  ASSERT_TRUE(ChangeServiceConfigA(service_, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                   "\"/new/path\"", nullptr, nullptr, "RPCSS\0", nullptr, nullptr, kDisplayName));
  DWORD type = 0;
  // Changing the configuration rewrites the same registry values, so the new start type and image
  // path can be read straight back.
  EXPECT_EQ(registry_text(key, "Start", type), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(registry_text(key, "ImagePath", type), std::string("\"/new/path\"") + '\0');
  RegCloseKey(key);
}

TEST_F(ServiceTest, ManagerCallsGiveTheWindowsErrorCodes) {
  ASSERT_TRUE(create(""));
  // The name differs from the existing one only in case, so it counts as a duplicate.
  SC_HANDLE again = CreateServiceA(manager_, "peldatestSERVICE", "other", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/x",
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  SC_HANDLE status_only = OpenServiceA(manager_, "PELDATESTSERVICE", SERVICE_QUERY_STATUS);
  ASSERT_NE(status_only, nullptr) << "names compare without regard to case";
  SC_HANDLE connect_only = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SERVICE_STATUS s{};
  // The list is filled in order, and each element reads GetLastError right after its own call,
  // before the next call can overwrite it.
  struct Case {
    const char* what;
    DWORD error;
    DWORD expected;
  } cases[] = {
      {"open a missing service", open_error(manager_, "NoSuchService"), ERROR_SERVICE_DOES_NOT_EXIST},
      {"start without the right", error_of(StartServiceA(status_only, 0, nullptr)), ERROR_ACCESS_DENIED},
      {"stop without the right", error_of(ControlService(status_only, SERVICE_CONTROL_STOP, &s)),
       ERROR_ACCESS_DENIED},
      {"delete without the right", error_of(DeleteService(status_only)), ERROR_ACCESS_DENIED},
      {"change without the right",
       error_of(ChangeServiceConfigA(status_only, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
       ERROR_ACCESS_DENIED},
      {"create without the right",
       CreateServiceA(connect_only, "Other", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/x", nullptr, nullptr, nullptr, nullptr, nullptr)
           ? ERROR_SUCCESS
           : GetLastError(),
       ERROR_ACCESS_DENIED},
      {"stop a service that does not run", error_of(ControlService(service_, SERVICE_CONTROL_STOP, &s)),
       ERROR_SERVICE_NOT_ACTIVE},
      {"send the shutdown control", error_of(ControlService(service_, SERVICE_CONTROL_SHUTDOWN, &s)),
       ERROR_INVALID_PARAMETER},
      {"start with arguments", error_of(StartServiceA(service_, 1, nullptr)), ERROR_INVALID_PARAMETER},
      {"a remote machine", OpenSCManagerA("\\\\other", nullptr, SC_MANAGER_CONNECT) ? ERROR_SUCCESS : GetLastError(),
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
  // None of the refused calls started the service.
  EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED) << "never started";
  CloseServiceHandle(status_only);
  CloseServiceHandle(connect_only);

  ASSERT_TRUE(DeleteService(service_));
  // Deleting a service that is not running removes it at once, both from the manager and from the
  // registry.
  EXPECT_EQ(open_error(manager_, kName), ERROR_SERVICE_DOES_NOT_EXIST);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\PeldaTestService", 0, KEY_READ,
                          &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(ServiceTest, NamesThatWouldLeaveTheRunFolderAreRefused) {
  // Dot names, separators of either kind, the empty name and a control character are all refused,
  // both when creating and when opening.
  for (const char* name : {"..", ".", "../escape", "a/b", "a\\b", "", "tab\tname"}) {
    EXPECT_EQ(CreateServiceA(manager_, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/x", nullptr, nullptr, nullptr, nullptr,
                             nullptr),
              nullptr)
        << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
    EXPECT_EQ(open_error(manager_, name), ERROR_INVALID_NAME) << name;
  }
  // Refused names create nothing: the run folder holds at most the services folder.
  for (const auto& entry : list_dir(run_dir())) EXPECT_EQ(entry, "services");
}

TEST_F(ServiceTest, NetStartAndNetStopRunTheServiceThroughItsStates) {
  // --exit makes the service report these two codes when it stops.
  ASSERT_TRUE(create("--exit 1066 7"));
  auto started = run(NET_EXE, {"start", kName});
  EXPECT_EQ(started.exit_code, 0) << started.output;
  EXPECT_NE(started.output.find("The Pelda Test Service service is starting."), std::string::npos) << started.output;
  EXPECT_NE(started.output.find("The Pelda Test Service service was started successfully."), std::string::npos);
  SERVICE_STATUS s = status();
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  // These are the controls that the test service's report sets on every status.
  EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);

  auto twice = run(NET_EXE, {"start", kName});
  // net exits with 0 on success, with 2 when the manager refuses and with 1 for wrong syntax.
  EXPECT_EQ(twice.exit_code, 2);
  EXPECT_NE(twice.output.find("The requested service has already been started."), std::string::npos);

  auto stopped = run(NET_EXE, {"stop", kName});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("The Pelda Test Service service is stopping."), std::string::npos);
  EXPECT_NE(stopped.output.find("The Pelda Test Service service was stopped successfully."), std::string::npos);
  s = status();
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(s.dwServiceSpecificExitCode, 7u);

  // Trace of the service's reports: two start-pending reports with checkpoints 1 and 2 and a wait
  // hint of 3000, running with checkpoint 0, stop pending with checkpoint 3 sent by the handler,
  // and stopped with the codes from --exit.
  EXPECT_EQ(log_of("status "), (std::vector<std::string>{"status 2 1 3000 0 0", "status 2 2 3000 0 0",
                                                         "status 4 0 0 0 0", "status 3 3 0 0 0",
                                                         "status 1 0 0 1066 7"}));
  EXPECT_EQ(log_of("control "), std::vector<std::string>{"control 1"});
  // The dispatcher returns only after the stopped report, so its line can come after net has
  // finished.
  EXPECT_TRUE(testfix::eventually([&] { return !log_of("dispatcher returned").empty(); }));

  auto not_running = run(NET_EXE, {"stop", kName});
  EXPECT_EQ(not_running.exit_code, 2);
  EXPECT_NE(not_running.output.find("The Pelda Test Service service is not started."), std::string::npos);
}

TEST_F(ServiceTest, NetRefusesUnknownServicesAndWrongSyntax) {
  auto unknown = run(NET_EXE, {"start", "NoSuchService"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.output.find("The service name is invalid."), std::string::npos) << unknown.output;
  EXPECT_EQ(run(NET_EXE, {"stop", "NoSuchService"}).exit_code, 2);
  // A refused name is a failing service call with exit code 2, not a syntax error.
  EXPECT_EQ(run(NET_EXE, {"stop", "../x"}).exit_code, 2);
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"start"}, {"pause", kName}, {"start", "a", "b"}}) {
    EXPECT_EQ(run(NET_EXE, args).exit_code, 1);
  }
}

// Another user reads the service's record (the name is valid) but may
// neither start nor stop it: net says access is denied, as on Windows.
TEST_F(ServiceTest, NetOfAnotherUserIsDeniedAccess) {
  // Acting as another user needs root; other_user() gives 0 when that is not possible.
  if (testfix::other_user() == 0) GTEST_SKIP() << "not root: cannot act as another user";
  ASSERT_TRUE(create(""));
  const std::string machine = machine_dir();
  // Without this the other user could not read the record, and net would fail for that reason
  // instead of being denied.
  ASSERT_EQ(::chmod(machine.c_str(), 0755), 0);  // others may enter, as they may /var/lib/pelda
  const std::string denied = "System error 5 has occurred.\n\nAccess is denied.";
  auto start = platformtest::run_as_other_user(NET_EXE, {"start", kName});
  EXPECT_EQ(start.exit_code, 2);
  EXPECT_NE(start.output.find(denied), std::string::npos) << start.output;
  EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);

  ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(state_becomes(SERVICE_RUNNING));
  auto stop = platformtest::run_as_other_user(NET_EXE, {"stop", kName});
  EXPECT_EQ(stop.exit_code, 2);
  EXPECT_NE(stop.output.find(denied), std::string::npos) << stop.output;
  EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING);
  ::chmod(machine.c_str(), 0700);
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &s));
  ASSERT_TRUE(state_becomes(SERVICE_STOPPED));
}

TEST_F(ServiceTest, PendingStatesAndControlsAsOthersSeeThem) {
  // --hold makes the service wait for a step file before each of its steps, so the test can watch
  // each pending state.
  ASSERT_TRUE(create("--hold \"" + dir_ + "\""));
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
  // Checkpoint 1 means the service reported once and now waits for the start1 file.
  ASSERT_TRUE(state_becomes(SERVICE_START_PENDING, 1));
  EXPECT_EQ(status().dwWaitHint, 3000u);
  SERVICE_STATUS s{};
  // While the start is pending, a stop is refused and a second start counts as already running.
  EXPECT_EQ(error_of(ControlService(service_, SERVICE_CONTROL_STOP, &s)), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(error_of(StartServiceA(service_, 0, nullptr)), ERROR_SERVICE_ALREADY_RUNNING);
  touch("start1");
  ASSERT_TRUE(state_becomes(SERVICE_START_PENDING, 2));
  touch("start2");
  ASSERT_TRUE(state_becomes(SERVICE_RUNNING));

  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  // The service does not accept pause, so the manager refuses it before the handler sees it, and
  // the control log stays without a pause line.
  EXPECT_EQ(error_of(ControlService(service_, SERVICE_CONTROL_PAUSE, &s)), ERROR_INVALID_SERVICE_CONTROL);
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &s));
  // The handler has already reported stop pending with the next checkpoint, 3 after the start's 1
  // and 2, before ControlService returns.
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING) << "the status after the handler ran";
  EXPECT_EQ(s.dwCheckPoint, 3u);
  EXPECT_EQ(status().dwCurrentState, SERVICE_STOP_PENDING);
  // The service now waits for the stop1 file, so it stays stop pending and a second stop is
  // refused.
  EXPECT_EQ(error_of(ControlService(service_, SERVICE_CONTROL_STOP, &s)), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  touch("stop1");
  ASSERT_TRUE(state_becomes(SERVICE_STOPPED));
  // No --exit was given, so the stop reports exit code 0.
  EXPECT_EQ(status().dwWin32ExitCode, 0u);
  EXPECT_EQ(error_of(ControlService(service_, SERVICE_CONTROL_STOP, &s)), ERROR_SERVICE_NOT_ACTIVE);
  // Only the interrogate and the stop reached the handler; the refused pause and the refused
  // repeat stop never did.
  EXPECT_EQ(log_of("control "), (std::vector<std::string>{"control 4", "control 1"}));
}

TEST_F(ServiceTest, TheRunFolderIsPrivate) {
  ASSERT_TRUE(create(""));
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
  // The mode is checked right after StartServiceA returns, so the folder and the control socket
  // must exist by then.
  const std::string services = join_path(run_dir(), "services");
  struct stat st{};
  ASSERT_EQ(stat(services.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The per-service folder uses the name in lower case.
  ASSERT_EQ(stat(join_path(join_path(services, "peldatestservice"), "control").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(state_becomes(SERVICE_RUNNING));
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &s));
  ASSERT_TRUE(state_becomes(SERVICE_STOPPED));
}

TEST_F(ServiceTest, AProgramStartedFromAShellGets1063FromTheDispatcher) {
  // Without a manager behind it the dispatcher fails, and the program prints the code and exits
  // with 3.
  auto result = run(TEST_SERVICE_EXE, {"--log", log_});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.output, "dispatcher error 1063\n");
  // The service main never ran, so nothing was reported.
  EXPECT_TRUE(log_of("status ").empty());
  // Outside a dispatcher the service calls have nothing to work on.
  EXPECT_EQ(RegisterServiceCtrlHandlerA(kName, [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
  // The fields are, in order, type, state, accepted controls, the two exit codes, checkpoint and
  // wait hint.
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_EQ(error_of(SetServiceStatus(nullptr, &s)), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceTest, AServiceWhoseProcessDiedReadsAsStoppedAndStartsAgain) {
  ASSERT_TRUE(create(""));
  ASSERT_EQ(run(NET_EXE, {"start", kName}).exit_code, 0);
  const int pid = service_pid();
  ASSERT_GT(pid, 0);
  // SIGKILL ends the process without any stopped report, so the manager must notice the exit by
  // itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(state_becomes(SERVICE_STOPPED));
  EXPECT_EQ(status().dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  SERVICE_STATUS s{};
  EXPECT_EQ(error_of(ControlService(service_, SERVICE_CONTROL_STOP, &s)), ERROR_SERVICE_NOT_ACTIVE);

  auto again = run(NET_EXE, {"start", kName});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  // Each start adds a new pid line, and service_pid reads the last one.
  EXPECT_NE(service_pid(), pid);
  EXPECT_EQ(run(NET_EXE, {"stop", kName}).exit_code, 0);
}

TEST_F(ServiceTest, SigtermIsTheShutdownControl) {
  ASSERT_TRUE(create("--exit 0 0"));
  ASSERT_EQ(run(NET_EXE, {"start", kName}).exit_code, 0);
  // SIGTERM reaches the handler as the shutdown control, which reports stop pending and releases
  // the service main.
  ASSERT_EQ(::kill(service_pid(), SIGTERM), 0);
  ASSERT_TRUE(state_becomes(SERVICE_STOPPED));
  EXPECT_EQ(status().dwWin32ExitCode, 0u) << "stopped by itself, not aborted";
  EXPECT_EQ(log_of("control "), std::vector<std::string>{"control 5"});
  EXPECT_TRUE(testfix::eventually([&] { return !log_of("dispatcher returned").empty(); }));
}

TEST_F(ServiceTest, FailedStartsReportTheirCodes) {
  ASSERT_TRUE(create("--fail"));
  auto failed = run(NET_EXE, {"start", kName});
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_NE(failed.output.find("The Pelda Test Service service could not be started."), std::string::npos)
      << failed.output;
  // net prints the service-specific code as a signed number, so the -4 passed as an unsigned DWORD
  // appears as -4.
  EXPECT_NE(failed.output.find("A service specific error occurred: -4."), std::string::npos) << failed.output;
  EXPECT_EQ(status().dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(status().dwServiceSpecificExitCode, static_cast<DWORD>(-4));
  ASSERT_TRUE(DeleteService(service_));
  // create() then overwrites service_, so the handle of the deleted service is closed here.
  CloseServiceHandle(service_);

  ASSERT_TRUE(create("--return"));
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr));
  ASSERT_TRUE(state_becomes(SERVICE_STOPPED));
  // A service main that returns without reporting stopped reads as an aborted process.
  EXPECT_EQ(status().dwWin32ExitCode, ERROR_PROCESS_ABORTED) << "a main that returned without reporting stopped";
  ASSERT_TRUE(DeleteService(service_));
  CloseServiceHandle(service_);

  const std::string not_a_program = join_path(dir_, "data.txt");
  ASSERT_TRUE(write_file_atomic(not_a_program, "text", 0644));
  struct Case {
    std::string image_path;
    DWORD expected;
  } cases[] = {{"/nonexistent/OmbrixService.exe", ERROR_FILE_NOT_FOUND},
               {"\"/bin/sh\" -c \"exit 0\"", ERROR_SERVICE_REQUEST_TIMEOUT},
               {not_a_program, ERROR_ACCESS_DENIED}};
  for (const auto& c : cases) {
    // The same name can be reused because the service is deleted at the end of each case, and a
    // service that never ran goes at once.
    service_ = CreateServiceA(manager_, "Broken", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, c.image_path.c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr);
    EXPECT_EQ(error_of(StartServiceA(service_, 0, nullptr)), c.expected) << c.image_path;
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    ASSERT_TRUE(DeleteService(service_));
    CloseServiceHandle(service_);
  }
  // Every handle was closed in the loop, so clearing service_ keeps TearDown from closing one
  // again.
  service_ = nullptr;

  ASSERT_TRUE(create(""));
  ASSERT_TRUE(ChangeServiceConfigA(service_, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // A disabled service cannot be started at all.
  EXPECT_EQ(error_of(StartServiceA(service_, 0, nullptr)), ERROR_SERVICE_DISABLED);
}

TEST_F(ServiceTest, ARunningServiceDeletedGoesWhenItStops) {
  ASSERT_TRUE(create(""));
  ASSERT_EQ(run(NET_EXE, {"start", kName}).exit_code, 0);
  // A running service is only marked for deletion and stays until it stops.
  ASSERT_TRUE(DeleteService(service_));
  EXPECT_EQ(open_error(manager_, kName), ERROR_SUCCESS) << "still there while it runs";
  // While marked, a second delete, a change of configuration and a new service with the same name
  // are all refused with the same code.
  EXPECT_EQ(error_of(DeleteService(service_)), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(error_of(ChangeServiceConfigA(service_, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
            ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(CreateServiceA(manager_, kName, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/x", nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

  EXPECT_EQ(run(NET_EXE, {"stop", kName}).exit_code, 0);
  // Removal happens when the process stops, so it may come just after net returns.
  EXPECT_TRUE(testfix::eventually([&] { return open_error(manager_, kName) == ERROR_SERVICE_DOES_NOT_EXIST; }));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\PeldaTestService", 0, KEY_READ,
                          &key),
            ERROR_FILE_NOT_FOUND);
}
