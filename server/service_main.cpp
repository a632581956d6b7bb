// The start-up of OmbrixService: the main thread hands control to the
// service manager's dispatcher, which runs serviceMain on a thread of its
// own and the control handler on the main thread.
#include <mutex>
#include <string>

#include "platform/event.h"
#include "platform/service.h"
#include "server/startup.h"
#include "server/startup_steps.h"

namespace {

using namespace plat;

constexpr const char* kLogFileName = "fatalerrorsservice.log";
constexpr int kExitNoDispatcher = -3;
constexpr DWORD kStartWaitHintMs = 3000;
// A failed load, start or stop: the service-specific exit code.
constexpr DWORD kFailedStartCode = static_cast<DWORD>(-4);

// The service's status as the service manager sees it. The control handler
// (main thread) and serviceMain report through it; one lock keeps the record
// and its checkpoint counter whole.
class ServiceControl {
 public:
  void setHandle(SERVICE_STATUS_HANDLE handle) {
    std::lock_guard lock(m_lock);
    m_handle = handle;
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }
  void setFailed() {
    std::lock_guard lock(m_lock);
    m_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    m_status.dwServiceSpecificExitCode = kFailedStartCode;
  }
  // The checkpoint is 0 in the running and stopped states; the other states
  // take the next value of the counter. Once a stop was asked the service
  // never reports RUNNING (a stop may come while it starts).
  void report(DWORD state, DWORD waitHint) {
    std::lock_guard lock(m_lock);
    if (state == SERVICE_RUNNING && m_stopAsked) return;
    m_status.dwCurrentState = state;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    m_status.dwWaitHint = waitHint;
    m_status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : m_checkpoint++;
    SetServiceStatus(m_handle, &m_status);
  }
  // The stop or shutdown control: STOP_PENDING, and the stop event set.
  void askStop() {
    {
      std::lock_guard lock(m_lock);
      m_stopAsked = true;
    }
    report(SERVICE_STOP_PENDING, 0);
    m_stopEvent.set();
  }
  Event& stopEvent() { return m_stopEvent; }

 private:
  std::mutex m_lock;
  bool m_stopAsked = false;
  SERVICE_STATUS_HANDLE m_handle = nullptr;
  SERVICE_STATUS m_status{};
  DWORD m_checkpoint = 1;
  Event m_stopEvent{Event::Reset::Auto};
};

ServiceControl& serviceControl() {
  static ServiceControl control;
  return control;
}

void serviceControlHandler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return;
  serviceControl().askStop();
}

// Loads the configuration, starts the server, serves until the stop
// control and stops it: false when loading, starting or stopping failed.
bool runServer(CServerApp& app) {
  if (!runStep([&] { return app.loadConfiguration(); }, "Exception during loading the server.",
               "Could not load the OPC server configuration."))
    return false;
  if (!runStep([&] { return app.start(); }, "Exception during starting the server.",
               "Could not start the OPC server."))
    return false;
  serviceControl().report(SERVICE_RUNNING, 0);
  serviceControl().stopEvent().wait();
  return runStep(
      [&] {
        app.stop();
        return true;
      },
      "Exception during starting the server.", nullptr);
}

// The service's main function. The application is finalized and deleted
// before the service reports that it has stopped, so a service started
// again right afterwards finds the ports and balances free.
void serviceMain(DWORD, char**) {
  setCurrentDirToExeDir();
  CServerApp* app = CServerApp::get();
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(app->getServiceName().c_str(), serviceControlHandler);
  if (!handle) {
    fatalLog().write("Could not register service control handler.");
    endApplication();
    return;
  }
  serviceControl().setHandle(handle);
  serviceControl().report(SERVICE_START_PENDING, kStartWaitHintMs);
  const bool ran = runServer(*app);
  endApplication();
  if (!ran) serviceControl().setFailed();
  serviceControl().report(SERVICE_STOPPED, 0);
}

}  // namespace

int runService(const SOCmnString& commandLine) {
  FatalLog::setFileName(kLogFileName);
  setCurrentDirToExeDir();
  deleteFatalLog();
  CServerApp* app = createApplication();
  if (!app) return kExitInitializeFailed;
  app->setServerType(CServerApp::kOutOfProcessServer);
  if (!runStep([&] { return app->initialize(); }, "Exception during initializing the server.",
               "Error during initializing the server.")) {
    endApplication();
    return kExitInitializeFailed;
  }
  if (!runStep([&] { return app->prepare(); }, "Exception during preparing the server",
               "Error during preparing the server.")) {
    endApplication();
    return kExitPrepareFailed;
  }
  if (handleRegistration(*app, commandLine)) {
    endApplication();
    return 0;
  }
  const std::string serviceName = app->getServiceName().str();
  const SERVICE_TABLE_ENTRYA table[] = {{serviceName.c_str(), serviceMain}, {nullptr, nullptr}};
  try {
    // It returns once the service has stopped and serviceMain has cleaned up.
    if (StartServiceCtrlDispatcherA(table)) return 0;
    fatalLog().write("Error %i starting service control dispatcher.", static_cast<int>(GetLastError()));
  } catch (...) {
    fatalLog().write("Exception during starting service control dispatcher.");
    return 0;
  }
  endApplication();
  return kExitNoDispatcher;
}
