// A service program for the service manager's tests. It runs its service
// main through the dispatcher and logs, one line each, what it reports and
// receives into the file given with --log:
//   pid <pid>            at start
//   status <state> <checkpoint> <wait hint> <win32 exit> <specific exit>
//   control <code>
// Options:
//   --log FILE           where to log (required)
//   --hold DIR           before each step wait for the file DIR/<step>:
//                        "start1", "start2" (start pending), "stop1" (stop pending)
//   --exit W32 SPECIFIC  exit codes reported with SERVICE_STOPPED (default 0 0)
//   --fail               report SERVICE_STOPPED with 1066 / -4 instead of running
//   --return             return from the service main without reporting stopped
// Started from a shell it prints "dispatcher error <code>" and exits with 3.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/service.h"

namespace {

using namespace plat;

std::string log_path;
std::string hold_dir;
DWORD exit_win32 = 0;
DWORD exit_specific = 0;
bool fail_start = false;
bool return_early = false;

SERVICE_STATUS_HANDLE status_handle = nullptr;
DWORD checkpoint = 1;
Event stop_event(Event::Reset::Manual);

void log_line(const std::string& line) {
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)::write(fd, text.data(), text.size());
  ::close(fd);
}

void hold(const char* step) {
  if (hold_dir.empty()) return;
  while (!file_exists(join_path(hold_dir, step))) sleep_ms(5);
}

void report(DWORD state, DWORD wait_hint, DWORD win32 = 0, DWORD specific = 0) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, win32,
                        specific, 0, wait_hint};
  if (state != SERVICE_RUNNING && state != SERVICE_STOPPED) status.dwCheckPoint = checkpoint++;
  log_line("status " + std::to_string(state) + " " + std::to_string(status.dwCheckPoint) + " " +
           std::to_string(wait_hint) + " " + std::to_string(win32) + " " + std::to_string(specific));
  SetServiceStatus(status_handle, &status);
}

void handler(DWORD control) {
  log_line("control " + std::to_string(control));
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING, 0);
    stop_event.set();
  }
}

void service_main(DWORD, char** argv) {
  status_handle = RegisterServiceCtrlHandlerA(argv[0], handler);
  if (!status_handle) {
    log_line("register error " + std::to_string(GetLastError()));
    return;
  }
  report(SERVICE_START_PENDING, 3000);
  hold("start1");
  report(SERVICE_START_PENDING, 3000);
  hold("start2");
  if (return_early) return;
  if (fail_start) {
    report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(-4));
    return;
  }
  report(SERVICE_RUNNING, 0);
  stop_event.wait();
  hold("stop1");
  report(SERVICE_STOPPED, 0, exit_win32, exit_specific);
}

void parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--log" && i + 1 < argc) log_path = argv[++i];
    else if (arg == "--hold" && i + 1 < argc) hold_dir = argv[++i];
    else if (arg == "--exit" && i + 2 < argc) {
      exit_win32 = static_cast<DWORD>(std::strtol(argv[++i], nullptr, 10));
      exit_specific = static_cast<DWORD>(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--fail") fail_start = true;
    else if (arg == "--return") return_early = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  parse(argc, argv);
  log_line("pid " + std::to_string(::getpid()));
  const SERVICE_TABLE_ENTRYA table[] = {{"TestService", service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    std::printf("dispatcher error %u\n", GetLastError());
    return 3;
  }
  log_line("dispatcher returned");
  return 0;
}
