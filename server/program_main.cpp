// The start-up of Ombrix: refuses to run beside another server process,
// keeps a hidden window and runs its message loop until the window is
// destroyed (the last client of a COM-started program has gone) or a quit
// message arrives (SIGTERM, SIGINT, SIGHUP, or the wizard's).
#include <vector>

#include "platform/message_loop.h"
#include "platform/named_mutex.h"
#include "platform/names.h"
#include "platform/process.h"
#include "server/startup.h"
#include "server/startup_steps.h"

namespace {

using namespace plat;

constexpr const char* kLogFileName = "fatalerrorsoutproc.log";
constexpr const char* kServerProgramNames[] = {"Ombrix.exe", "OmbrixService.exe", "OMBRIX~1.EXE", "OMBRIX~2.EXE"};

bool isServerProgram(const std::string& exeFile) {
  for (const char* name : kServerProgramNames) {
    if (names_equal(exeFile, name)) return true;
  }
  return false;
}

void createMainWindow(CServerApp& app) {
  app.setMainWindow(CreateHiddenWindow(windowProc));
  PostQuitMessageOnSignals();
}

// The message loop: the quit message's exit code.
int runMessageLoop() {
  MSG msg;
  while (GetMessageA(&msg)) DispatchMessageA(&msg);
  return static_cast<int>(msg.wParam);
}

// Loads the configuration, starts the server, serves until the loop ends
// and stops the server: the program's exit code.
int serve(CServerApp& app) {
  if (!runStep([&] { return app.loadConfiguration(); }, "Exception during loading the server.",
               "Could not load the OPC server configuration."))
    return 0;
  int exitCode = 0;
  runStep(
      [&] {
        if (!app.start()) {
          fatalLog().write("Could not start the OPC server.");
          return false;
        }
        exitCode = runMessageLoop();
        app.stop();
        return true;
      },
      "Exception during starting the server.", nullptr);
  return exitCode;
}

}  // namespace

int checkSingleInstance() {
  std::vector<ProcessEntry> processes;
  if (!snapshot_processes(processes)) {
    fatalLog().write("Error during start up. Unable to create process snapshot!");
    return 1;
  }
  if (processes.empty()) {
    fatalLog().write("Error during start up. Unable to retrieve first process!");
    return 1;
  }
  int count = 0;
  for (const ProcessEntry& process : processes) {
    if (isServerProgram(process.exe_file)) ++count;
  }
  if (count < 2) return 0;
  fatalLog().write("Error during start up. Number of found instances = %d.", count);
  return 1;
}

LRESULT windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_DESTROY) return DefWindowProcA(window, message, wparam, lparam);
  PostQuitMessage(0);
  return 0;
}

int runProgram(const SOCmnString& commandLine) {
  FatalLog::setFileName(kLogFileName);
  setCurrentDirToExeDir();
  deleteFatalLog();
  // Held until the process ends: clients and the wizard can see the program runs.
  static NamedMutex instanceMutex;
  try {
    if (checkSingleInstance() != 0) {
      fatalLog().write("Error during start up. Process is already running!");
      return 0;
    }
    instanceMutex.open(ServerIdentity::kMutexName);
  } catch (...) {
    fatalLog().write("Exception during creating mutex.");
  }
  CServerApp* app = createApplication();
  if (!app) return kExitInitializeFailed;
  app->setServerType(CServerApp::kOutOfProcessServer);
  app->clearServiceName();
  if (!runStep([&] { return app->initialize(); }, "Exception during initializing the server.",
               "Exception during initializing server.")) {
    endApplication();
    return kExitInitializeFailed;
  }
  runStep([&] { createMainWindow(*app); return true; }, "Exception during creating the window.", nullptr);
  if (!runStep([&] { return app->prepare(); }, "Exception during preparing the server", nullptr)) {
    endApplication();
    return kExitPrepareFailed;
  }
  if (handleRegistration(*app, commandLine)) {
    endApplication();
    return 0;
  }
  const int exitCode = serve(*app);
  endApplication();
  return exitCode;
}
