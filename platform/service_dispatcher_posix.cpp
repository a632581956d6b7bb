// The service's side of the service manager: the dispatcher, the control
// handler and the status reports of a program started by StartServiceA.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/names.h"
#include "platform/quit_signal.h"
#include "platform/service.h"
#include "platform/service_run_posix.h"

namespace plat {

// The running service of this process; its address is the status handle.
struct ServiceStatusToken {
  std::string name;
  std::string dir;
  ProcessIdentity process;
  int wake[2] = {-1, -1};  // SetServiceStatus and the main thread wake the dispatcher

  std::mutex mutex;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  bool stopped = false;
};

namespace {

using namespace service_run;

constexpr int kControlIoTimeoutMs = 2000;
constexpr char kWakeStopped = 'S';
constexpr char kWakeMainReturned = 'M';

// Held around every use of `active`, before a service's own mutex.
std::mutex active_mutex;
ServiceStatusToken* active = nullptr;

void wake(ServiceStatusToken& service, char why) { (void)::write(service.wake[1], &why, 1); }

// Records a status report; the caller holds the service's mutex.
void store_status(ServiceStatusToken& service, const SERVICE_STATUS& status) {
  service.status = status;
  write_state(service.dir, State{service.process, status});
  if (status.dwCurrentState == SERVICE_STOPPED) {
    service.stopped = true;
    wake(service, kWakeStopped);
  }
}

bool accepts(DWORD control, DWORD accepted) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return true;
    default: return control >= 128 && control <= 255;
  }
}

// Whether `control` may go to the handler now: ERROR_SUCCESS, or the error.
DWORD check_control(ServiceStatusToken& service, DWORD control) {
  std::lock_guard<std::mutex> lock(service.mutex);
  if (service.stopped) return ERROR_SERVICE_NOT_ACTIVE;
  if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  const DWORD state = service.status.dwCurrentState;
  if (!service.handler || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  return accepts(control, service.status.dwControlsAccepted) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
}

LPHANDLER_FUNCTION handler_of(ServiceStatusToken& service) {
  std::lock_guard<std::mutex> lock(service.mutex);
  return service.handler;
}

// One control connection: a request, the handler's turn, the reply.
void serve_connection(ServiceStatusToken& service, int fd) {
  set_io_timeout(fd, kControlIoTimeoutMs);
  ControlRequest request{};
  if (!peer_is_trusted(fd) || !receive_all(fd, &request, sizeof request) || request.magic != kControlMagic) return;
  DWORD result = request.control == SERVICE_CONTROL_SHUTDOWN ? static_cast<DWORD>(ERROR_INVALID_PARAMETER)
                                                               : check_control(service, request.control);
  if (result == ERROR_SUCCESS) {
    if (auto handler = handler_of(service)) handler(request.control);
  }
  ControlReply reply{kControlMagic, result, {}};
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    reply.status = service.status;
  }
  send_all(fd, &reply, sizeof reply);
}

// SIGTERM, SIGINT or SIGHUP: the system is shutting down.
void shut_down(ServiceStatusToken& service, int signal) {
  LPHANDLER_FUNCTION handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    if (!service.stopped && (service.status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN)) handler = service.handler;
  }
  if (!handler) die_of_signal(signal);
  handler(SERVICE_CONTROL_SHUTDOWN);
}

// Serves controls until the service has stopped or its main function has
// returned; true when it stopped.
bool serve(ServiceStatusToken& service, int listen_fd) {
  bool main_returned = false;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(service.mutex);
      if (service.stopped || main_returned) return service.stopped;
    }
    pollfd fds[3] = {{listen_fd, POLLIN, 0}, {service.wake[0], POLLIN, 0}, {quit_signal_fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        serve_connection(service, fd);
        ::close(fd);
      }
    }
    char why[16];
    const ssize_t n = (fds[1].revents & POLLIN) ? ::read(service.wake[0], why, sizeof why) : 0;
    for (ssize_t i = 0; i < n; ++i) main_returned = main_returned || why[i] == kWakeMainReturned;
    if (fds[2].revents & POLLIN) {
      if (const int signal = take_quit_signal()) shut_down(service, signal);
    }
  }
}

// The environment entry and the handshake pipe of a start by the manager.
bool started_by_manager(std::string& name) {
  const char* value = std::getenv(kStartVariable);
  struct stat st{};
  if (!value || !valid_service_name(value) || ::fstat(kHandshakeFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  name = value;
  ::unsetenv(kStartVariable);
  return true;
}

// Makes the wake pipe, the run folder and the control socket, and makes
// the service the process's active one; the listening socket, or -1 with
// `error` set.
int prepare(ServiceStatusToken& service, const SERVICE_TABLE_ENTRYA* table, DWORD& error) {
  error = ERROR_INVALID_DATA;
  if (!table || !table[0].lpServiceProc) return -1;
  error = ERROR_ACCESS_DENIED;
  service.dir = service_dir(service.name);
  service.process = current_process();
  if (!make_service_dir(service.dir) || quit_signal_fd() < 0 || ::pipe2(service.wake, O_CLOEXEC) != 0) return -1;
  const int listen_fd = local_socket::listen_at(service.dir, kControlSocket, 8);
  if (listen_fd < 0) return -1;
  std::lock_guard<std::mutex> lock(active_mutex);
  active = &service;
  return listen_fd;
}

void run(ServiceStatusToken& service, LPSERVICE_MAIN_FUNCTIONA service_main, int listen_fd) {
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    write_state(service.dir, State{service.process, service.status});
  }
  (void)::write(kHandshakeFd, &kStartedByte, 1);
  ::close(kHandshakeFd);

  std::thread main_thread([&service, service_main] {
    std::string arg0 = service.name;
    char* argv[] = {arg0.data(), nullptr};
    service_main(1, argv);
    wake(service, kWakeMainReturned);
  });
  const bool stopped = serve(service, listen_fd);
  ::close(listen_fd);
  main_thread.join();
  std::lock_guard<std::mutex> lock(active_mutex);
  if (!stopped) {
    std::lock_guard<std::mutex> service_lock(service.mutex);
    SERVICE_STATUS aborted = service.status;
    aborted.dwCurrentState = SERVICE_STOPPED;
    aborted.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    aborted.dwControlsAccepted = aborted.dwCheckPoint = aborted.dwWaitHint = 0;
    store_status(service, aborted);
  }
  active = nullptr;
}

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  ServiceStatusToken service;
  if (!started_by_manager(service.name)) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return 0;
  }
  DWORD error = ERROR_SUCCESS;
  const int listen_fd = prepare(service, table, error);
  if (listen_fd >= 0) {
    run(service, table[0].lpServiceProc, listen_fd);
    finish_pending_delete(service.name);
  } else {
    ::close(kHandshakeFd);  // the starter sees the start fail at once
  }
  for (int fd : service.wake) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd < 0) {
    SetLastError(error);
    return 0;
  }
  return 1;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler) {
  std::lock_guard<std::mutex> lock(active_mutex);
  if (!active) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!name || !names_equal(name, active->name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> service_lock(active->mutex);
  active->handler = handler;
  return active;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  std::lock_guard<std::mutex> lock(active_mutex);
  if (!handle || handle != active) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  std::lock_guard<std::mutex> service_lock(handle->mutex);
  if (handle->stopped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  store_status(*handle, *status);
  return 1;
}

}  // namespace plat
