// net: starts and stops services, as the Windows command does.
//
//   net start NAME   starts the service and waits while it is start pending
//   net stop NAME    stops it and waits until it has stopped
//
// Exit codes: 0 done, 2 the service does not exist, is already running, is
// not running, could not be started or stopped, or the manager refused
// (with the error's number and text), 1 wrong syntax. Each wait is bounded.
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/names.h"
#include "platform/service.h"

namespace {

using namespace plat;

constexpr std::uint32_t kWaitLimitMs = 30000;
constexpr std::uint32_t kPollMs = 100;
constexpr int kDone = 0;
constexpr int kSyntax = 1;
constexpr int kFailed = 2;

int syntax() {
  std::fputs("The syntax of this command is:\n\nNET START service\nNET STOP service\n\n", stderr);
  return kSyntax;
}

int help_message(int number, const char* text) {
  std::fprintf(stderr, "%s\n\nMore help is available by typing NET HELPMSG %d.\n\n", text, number);
  return kFailed;
}

int system_error(DWORD error) {
  std::fprintf(stderr, "System error %u has occurred.\n\n%s\n\n", error, error_message(error).c_str());
  return kFailed;
}

// The service's display name, or its name when the record has none.
std::string display_name_of(SC_HANDLE service, const std::string& name) {
  alignas(QUERY_SERVICE_CONFIGA) char buffer[8192];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
  DWORD needed = 0;
  if (!QueryServiceConfigA(service, config, sizeof buffer, &needed) || !*config->lpDisplayName) return name;
  return config->lpDisplayName;
}

// Polls the status until `done` holds for it, for at most kWaitLimitMs;
// the last status read.
template <typename Done>
SERVICE_STATUS wait_until(SC_HANDLE service, Done done) {
  SERVICE_STATUS status{};
  const std::uint64_t end = monotonic_ms() + kWaitLimitMs;
  while (QueryServiceStatus(service, &status) && !done(status.dwCurrentState) && monotonic_ms() < end) {
    sleep_ms(kPollMs);
  }
  return status;
}

int start(SC_HANDLE service, const std::string& display) {
  if (!StartServiceA(service, 0, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_ALREADY_RUNNING) return help_message(2182, "The requested service has already been started.");
    return system_error(error);
  }
  std::printf("The %s service is starting.\n", display.c_str());
  std::fflush(stdout);
  const SERVICE_STATUS status = wait_until(service, [](DWORD state) { return state != SERVICE_START_PENDING; });
  if (status.dwCurrentState == SERVICE_RUNNING) {
    std::printf("The %s service was started successfully.\n\n", display.c_str());
    return kDone;
  }
  if (status.dwCurrentState == SERVICE_START_PENDING) {
    return help_message(2186, "The service is not responding to the control function.");
  }
  std::fprintf(stderr, "The %s service could not be started.\n\n", display.c_str());
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    const int specific = static_cast<int>(status.dwServiceSpecificExitCode);
    std::fprintf(stderr, "A service specific error occurred: %d.\n\n", specific);
  } else if (status.dwWin32ExitCode != 0) {
    return system_error(status.dwWin32ExitCode);
  } else {
    std::fputs("The service did not report an error.\n\n", stderr);
  }
  return kFailed;
}

int stop(SC_HANDLE service, const std::string& display) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_NOT_ACTIVE) {
      const std::string text = "The " + display + " service is not started.";
      return help_message(3521, text.c_str());
    }
    if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
      return help_message(2189, "The service could not be controlled in its present state.");
    }
    return system_error(error);
  }
  std::printf("The %s service is stopping.\n", display.c_str());
  std::fflush(stdout);
  status = wait_until(service, [](DWORD state) { return state == SERVICE_STOPPED; });
  if (status.dwCurrentState == SERVICE_STOPPED) {
    std::printf("The %s service was stopped successfully.\n\n", display.c_str());
    return kDone;
  }
  std::fprintf(stderr, "The %s service could not be stopped.\n\n", display.c_str());
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return syntax();
  const std::string command = argv[1];
  const std::string name = argv[2];
  const bool starting = names_equal(command, "start");
  if (!starting && !names_equal(command, "stop")) return syntax();

  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return system_error(GetLastError());
  const DWORD access = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | (starting ? SERVICE_START : SERVICE_STOP);
  SC_HANDLE service = OpenServiceA(manager, name.c_str(), access);
  int result;
  if (!service) {
    const DWORD error = GetLastError();
    result = error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_INVALID_NAME
                 ? help_message(2185, "The service name is invalid.")
                 : system_error(error);
  } else {
    const std::string display = display_name_of(service, name);
    result = starting ? start(service, display) : stop(service, display);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return result;
}
