// An OPC server for the COM tests, built like the server program: the kit's
// entry serves the test class; started by COM (with "-Embedding") it revokes
// its class object and ends once its last client has gone, started by the
// service manager it runs until it is stopped. It logs to the file given
// with --log, one line each:
//   args <arg>|<arg>|...  pid <pid>  started  last client  exit
// Options: --log FILE (required), --service NAME (run as that service).
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "opckit/da/entry.h"
#include "opckit/da/tests/com_test_ids.h"
#include "platform/event.h"
#include "platform/message_loop.h"
#include "platform/names.h"
#include "platform/service.h"

namespace {

std::string log_path;
std::string service_name;

void log_line(const std::string& line) { std::ofstream(log_path, std::ios::app) << line << std::endl; }

class LastClientHandler : public SOSrvEventHandler {
 public:
  LastClientHandler(SODaSEntry& entry, bool startedByCom, plat::HWND window)
      : entry_(entry), startedByCom_(startedByCom), window_(window) {}

  void onLastClientReleased() override {
    if (entry_.getModuleLockCount() > 1) return;
    log_line("last client");
    if (!startedByCom_) return;
    entry_.revokeClassObjects();
    if (window_) plat::PostMessageA(window_, plat::WM_CLOSE, 0, 0);
  }

 private:
  SODaSEntry& entry_;
  const bool startedByCom_;
  const plat::HWND window_;
};

bool startEntry(SODaSEntry& entry, bool startedByCom, plat::HWND window) {
  entry.initialize(1, comtest::kClsid, nullptr);
  entry.setVersionInfo(comtest::kMajor, comtest::kMinor, comtest::kBuild);
  entry.setVendorInfo(comtest::kVendor);
  entry.setEventHandler(SOCmnNew<LastClientHandler>(entry, startedByCom, window));
  if (!entry.start()) {
    log_line("start failed");
    return false;
  }
  log_line("started");
  return true;
}

plat::LRESULT windowProc(plat::HWND window, plat::UINT message, plat::WPARAM wparam, plat::LPARAM lparam) {
  if (message == plat::WM_DESTROY) {
    plat::PostQuitMessage(0);
    return 0;
  }
  return plat::DefWindowProcA(window, message, wparam, lparam);
}

int runProgram(bool startedByCom) {
  plat::HWND window = plat::CreateHiddenWindow(windowProc);
  if (!window || !plat::PostQuitMessageOnSignals()) return 2;
  SODaSEntry entry;
  if (!startEntry(entry, startedByCom, window)) return 1;
  plat::MSG msg;
  while (plat::GetMessageA(&msg)) plat::DispatchMessageA(&msg);
  entry.terminate();
  log_line("exit");
  return 0;
}

// ---- as a service ----

plat::SERVICE_STATUS_HANDLE statusHandle = nullptr;
plat::Event stopEvent(plat::Event::Reset::Manual);

void report(plat::DWORD state) {
  const plat::SERVICE_STATUS status{plat::SERVICE_WIN32_OWN_PROCESS, state, plat::SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  plat::SetServiceStatus(statusHandle, &status);
}

void controlHandler(plat::DWORD control) {
  if (control != plat::SERVICE_CONTROL_STOP) return;
  report(plat::SERVICE_STOP_PENDING);
  stopEvent.set();
}

void serviceMain(plat::DWORD, char**) {
  statusHandle = plat::RegisterServiceCtrlHandlerA(service_name.c_str(), controlHandler);
  if (!statusHandle) return;
  report(plat::SERVICE_START_PENDING);
  {
    SODaSEntry entry;
    if (startEntry(entry, false, nullptr)) {
      report(plat::SERVICE_RUNNING);
      stopEvent.wait();
    }
    entry.terminate();
  }
  log_line("exit");
  report(plat::SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  bool startedByCom = false;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += (i > 1 ? "|" : "") + std::string(argv[i]);
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) log_path = argv[i + 1];
    if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) service_name = argv[i + 1];
    startedByCom = startedByCom || plat::names_equal(argv[i], "-Embedding");
  }
  if (log_path.empty()) return 2;
  log_line("args " + args);
  log_line("pid " + std::to_string(::getpid()));
  if (service_name.empty()) return runProgram(startedByCom);
  const plat::SERVICE_TABLE_ENTRYA table[] = {{service_name.c_str(), serviceMain}, {nullptr, nullptr}};
  return plat::StartServiceCtrlDispatcherA(table) ? 0 : 3;
}
