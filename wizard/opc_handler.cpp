/*
 * Implements the server controller against the real machine. ControllerMachine wraps the clock,
 * sleeping, event yielding, process snapshots, child and detached launches, termination and the
 * service manager query, and OPCHandler reaches those only through it, so a test machine can stand
 * in for them. Registration and automatic start are read from and written to the registry. Start,
 * stop and registration commands go through ShellExecute, which holds at most one MyProcess child.
 * Its end is found by the child's timer or by polling in WaitForChildEnd, and is then reported
 * through OnProcessTerminated. OPCHandlerModule creates the shared controller when the toolkit
 * starts and destroys it on exit.
 */
#include "wizard/opc_handler.h"

#include <algorithm>

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/link.h>
#include <wx/module.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/service.h"
#include "wizard/registry_key.h"
#include "wizard/safe_yield.h"

const char* const kServerClsid = "{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}";
const char* const kServiceName = "KelvaringPeldaOPCDriver";
const char* const kRunValueName = "Kelvaring PELDA OPC Server";

wxDEFINE_EVENT(wxEVT_OPCHANDLER, OPCHandlerEvent);

OPCHandler* g_opcHandler = nullptr;

namespace {

// Any process whose exe name matches one of these counts as a running server; FindServerProcess
// takes the first match in snapshot order.
const char* const kServerPrograms[] = {"Ombrix.exe", "OmbrixService.exe", "OMBRIX~1.EXE", "OMBRIX~2.EXE"};
// The names of the service's program among them.
const char* const kServicePrograms[] = {"OmbrixService.exe", "OMBRIX~2.EXE"};
const char* const kProgramFile = "Ombrix.exe";
const char* const kNetProgram = "net";
const char* const kServiceScript = "ServiceReg.bat";
const char* const kProgramScript = "OutprocReg.bat";
const char* const kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const kStartValue = "Start";
constexpr unsigned kPollMs = 100;
// How long a new command waits for the child command before it to end.
constexpr unsigned kChildEndWaitMs = 10000;
// kDrainMs is the period of each child's watch timer; kPollMs is the step of the controller's own
// wait loops.
constexpr int kDrainMs = 100;

// The auto parameter lets arrays of different lengths be passed.
bool IsNamedAny(const std::string& exeFile, const auto& names) {
  for (const char* name : names) {
    if (plat::names_equal(exeFile, name)) return true;
  }
  return false;
}

wxString ClassKeyPath() { return wxString("CLSID\\") + kServerClsid; }
wxString ServiceKeyPath() { return wxString("SYSTEM\\CurrentControlSet\\Services\\") + kServiceName; }

// A child command of the real machine. Its output and error stream are one
// pipe, read every 100 ms while it runs so it never blocks on a full pipe;
// then its end is also looked for, and the controller told of it from the
// event queue (so never inside the call that started the child).
class MyProcess : public wxEvtHandler, public ChildCommand {
 public:
  // The timer is owned by this handler and fires on it, and Bind routes each tick to Watch.
  explicit MyProcess(OPCHandler* handler) : m_handler(handler), m_watchTimer(this) {
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Watch(); });
  }

  bool Start(const std::vector<wxString>& argv) {
    std::vector<std::string> args;
    // argv[0] is the program and the rest are its arguments, each passed on as UTF-8.
    for (std::size_t i = 1; i < argv.size(); ++i) args.emplace_back(argv[i].utf8_str());
    // A non-zero result means failure; the timer is then never started and StartChild discards
    // this object.
    if (m_child.start(std::string(argv[0].utf8_str()), args) != 0) return false;
    m_watchTimer.Start(kDrainMs);
    return true;
  }

  bool DrainOutput() override { return m_child.drain_output(); }
  bool HasEnded() override { return m_child.has_ended(); }

  // Ends the child and deletes this object; the holder releases it from its unique_ptr first so it
  // is not deleted twice.
  void Abandon() override {
    m_child.terminate();
    delete this;
  }

 private:
  void Watch() {
    // Output is drained before the end is asked for, so what the child wrote just before exiting
    // is still read.
    m_child.drain_output();
    if (!m_child.has_ended()) return;
    m_watchTimer.Stop();
    // The lambda captures the handler, not this: by the time it runs, TakeInChildEnd may already
    // have reset m_process and deleted this MyProcess.
    OPCHandler* handler = m_handler;
    handler->CallAfter([handler] { handler->TakeInChildEnd(); });
  }

  OPCHandler* m_handler;
  plat::ChildProcess m_child;
  wxTimer m_watchTimer;
};

}  // namespace

// ---- OPCHandlerEvent ----

OPCHandlerEvent::OPCHandlerEvent(int id) : wxEvent(id, wxEVT_OPCHANDLER) {}

// ---- ControllerMachine ----

std::uint64_t ControllerMachine::NowMs() { return plat::monotonic_ms(); }

void ControllerMachine::SleepMs(unsigned ms) { plat::sleep_ms(ms); }

// Without a display (the command line) there are no windows to block and no
// loop runs: the caught signals (a child's end) and the pending events are
// handled here.
void ControllerMachine::YieldEvents() {
  wxAppConsole* app = wxAppConsole::GetInstance();
  if (app && !app->IsGUI()) {
    app->CheckSignal();
    app->ProcessPendingEvents();
  } else {
    // With a GUI, or with no app object at all, the shared yield runs with user input blocked.
    YieldWithInputBlocked();
  }
}

bool ControllerMachine::ListProcesses(std::vector<plat::ProcessEntry>& processes) {
  return plat::snapshot_processes(processes);
}

std::unique_ptr<ChildCommand> ControllerMachine::StartChild(const std::vector<wxString>& argv, OPCHandler& handler) {
  // On a failed start the unique_ptr deletes the process before any timer has run.
  auto process = std::make_unique<MyProcess>(&handler);
  if (!process->Start(argv)) return nullptr;
  return process;
}

bool ControllerMachine::StartDetached(const wxString& program) {
  std::uint32_t pid = 0;
  // The pid is not kept; the detached program is later found by name in the process list.
  return plat::start_detached(std::string(program.utf8_str()), {}, {}, -1, pid) == 0;
}

void ControllerMachine::Terminate(std::uint32_t pid) { wxKill(static_cast<long>(pid), wxSIGTERM); }

bool ControllerMachine::IsServiceStarting(const char* name) {
  // A failure to open the manager or the service, or to query it, reads as not starting.
  plat::SC_HANDLE manager = plat::OpenSCManagerA(nullptr, nullptr, plat::SC_MANAGER_CONNECT);
  if (!manager) return false;
  plat::SERVICE_STATUS status{};
  plat::SC_HANDLE service = plat::OpenServiceA(manager, name, plat::SERVICE_QUERY_STATUS);
  const bool starting =
      service && plat::QueryServiceStatus(service, &status) && status.dwCurrentState == plat::SERVICE_START_PENDING;
  // The service handle is closed before the manager handle it was opened from.
  if (service) plat::CloseServiceHandle(service);
  plat::CloseServiceHandle(manager);
  return starting;
}

// ---- OPCHandler ----

OPCHandler::OPCHandler(std::unique_ptr<ControllerMachine> machine)
    : m_machine(machine ? std::move(machine) : std::make_unique<ControllerMachine>()) {}

OPCHandler::~OPCHandler() {
  // Abandon deletes the child itself, so ownership is released first.
  if (m_process) m_process.release()->Abandon();
}

void OPCHandler::SetNotifyWindow(wxEvtHandler* window, int eventId) {
  m_notifyWindow = window;
  m_eventId = eventId;
}

wxString OPCHandler::WorkingPath(const wxString& name) {
  // Resolved against the process's current directory at the time of the call.
  return wxString::FromUTF8(plat::join_path(plat::current_dir(), std::string(name.utf8_str())));
}

std::uint32_t OPCHandler::FindServerProcess() {
  std::vector<plat::ProcessEntry> processes;
  // An unreadable process table reads as no server, so GetRunState then reports stopped.
  if (!m_machine->ListProcesses(processes)) return 0;
  for (const plat::ProcessEntry& process : processes) {
    if (IsNamedAny(process.exe_file, kServerPrograms)) return process.pid;
  }
  return 0;
}

ServerRunState OPCHandler::GetRunState() { return FindServerProcess() != 0 ? kServerRunning : kServerStopped; }

RegistrationMode OPCHandler::GetRegistrationMode() {
  // Without the CLSID key the result is kNotRegistered, whatever the service key holds. With it, a
  // service key that has at least one subkey gives kRegisteredAsService; otherwise the result is
  // kRegisteredAsProgram.
  if (!RegKey(plat::HKEY_CLASSES_ROOT, ClassKeyPath()).Exists()) return kNotRegistered;
  return RegKey(plat::HKEY_LOCAL_MACHINE, ServiceKeyPath()).HasSubKeys() ? kRegisteredAsService
                                                                          : kRegisteredAsProgram;
}

ServiceStartType OPCHandler::GetServiceStartType() {
  RegKey key(plat::HKEY_LOCAL_MACHINE, ServiceKeyPath());
  if (!key.Open(plat::KEY_QUERY_VALUE)) return kStartOther;
  // A missing value reads as 0 and so gives kStartOther.
  switch (key.QueryNumber(kStartValue).value_or(0)) {
    case 2: return kStartAutomatic;
    case 3: return kStartOnDemand;
    default: return kStartOther;
  }
}

bool OPCHandler::SetServiceStartType(ServiceStartType type) {
  RegKey key(plat::HKEY_LOCAL_MACHINE, ServiceKeyPath());
  if (!key.Open(plat::KEY_QUERY_VALUE | plat::KEY_SET_VALUE)) return false;
  std::optional<std::uint32_t> start = key.QueryNumber(kStartValue);
  // A missing "Start" value is not created; the service key must already hold one.
  if (!start) return false;
  // For kStartOther, start keeps the number read, so the write puts back the same value.
  if (type == kStartAutomatic) start = 2;
  if (type == kStartOnDemand) start = 3;
  return key.SetNumber(kStartValue, *start);
}

bool OPCHandler::IsRunKeyAutoStart() {
  RegKey key(plat::HKEY_LOCAL_MACHINE, kRunKey);
  return key.Open(plat::KEY_QUERY_VALUE) && key.HasValue(kRunValueName);
}

bool OPCHandler::SetRunKeyAutoStart(bool on) {
  RegKey key(plat::HKEY_LOCAL_MACHINE, kRunKey);
  // The Run key is created when missing, even when switching the automatic start off.
  if (!key.Exists() && !key.Create()) {
    wxLogError(_("Could not create '%s'."), key.GetName());
    return false;
  }
  if (!key.Open(plat::KEY_QUERY_VALUE | plat::KEY_SET_VALUE)) return false;
  // The path is quoted so that a working folder containing spaces stays one command.
  if (on) return key.SetText(kRunValueName, "\"" + WorkingPath(kProgramFile) + "\"");
  // Switching off when no value is present succeeds without any write.
  if (key.HasValue(kRunValueName)) return key.DeleteValue(kRunValueName);
  return true;
}

bool OPCHandler::IsAutoStart() {
  switch (GetRegistrationMode()) {
    case kRegisteredAsService: return GetServiceStartType() == kStartAutomatic;
    case kRegisteredAsProgram: return IsRunKeyAutoStart();
    case kNotRegistered: break;
  }
  return false;
}

bool OPCHandler::SetAutoStart(bool on) {
  switch (GetRegistrationMode()) {
    // For a service, off means start on demand, so a client request can still start it.
    case kRegisteredAsService: return SetServiceStartType(on ? kStartAutomatic : kStartOnDemand);
    case kRegisteredAsProgram: return SetRunKeyAutoStart(on);
    case kNotRegistered: break;
  }
  return false;
}

void OPCHandler::ShellExecute(const wxString& command, const std::vector<wxString>& arguments) {
  // A child still running after 10 s makes this return without starting anything and without an
  // error.
  if (!WaitForChildEnd(kChildEndWaitMs)) return;
  std::vector<wxString> argv{command};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // A failed start leaves m_process null, so the next call does not wait.
  m_process = m_machine->StartChild(argv, *this);
}

bool OPCHandler::NetStart() {
  // The result only says the command was handed on, not that it started or succeeded.
  ShellExecute(WorkingPath(kNetProgram), {"start", kServiceName});
  return true;
}

bool OPCHandler::NetStop() {
  ShellExecute(WorkingPath(kNetProgram), {"stop", kServiceName});
  return true;
}

bool OPCHandler::StartServer(unsigned timeoutMs) {
  if (GetRegistrationMode() == kRegisteredAsService) {
    // NetStart only launches net. The wait below yields events, so the child's end is taken in
    // while the run state is polled.
    NetStart();
  } else {
    const wxString program = WorkingPath(kProgramFile);
    // A missing program file or a failed launch returns false at once, without waiting.
    if (!plat::file_exists(std::string(program.utf8_str())) || !m_machine->StartDetached(program)) return false;
  }
  return WaitForRunState(kServerRunning, timeoutMs, true);
}

// Whichever variant runs is stopped: after a switch of the registration the
// other variant may still run. The registered service stops through `net`;
// the program, and the service's program without a registered service, get
// the terminate signal. A service that is still starting refuses the stop
// control, so `net stop` is sent once it has started (its process already
// counts as a running server while it loads, e.g. when a client's request
// started it).
bool OPCHandler::StopServer(unsigned timeoutMs) {
  std::vector<plat::ProcessEntry> processes;
  unsigned waited = 0;
  if (m_machine->ListProcesses(processes)) {
    const bool service = GetRegistrationMode() == kRegisteredAsService;
    bool serviceRuns = false;
    for (const plat::ProcessEntry& process : processes) {
      // Under a service registration the service's programs are left for net stop. Every other
      // server program is sent the terminate signal, including the service's program when no
      // service is registered.
      if (service && IsNamedAny(process.exe_file, kServicePrograms)) {
        serviceRuns = true;
      } else if (IsNamedAny(process.exe_file, kServerPrograms)) {
        m_machine->Terminate(process.pid);
      }
    }
    if (serviceRuns) {
      // For example, with timeoutMs 5000 and a service that stays start pending for 1200 ms,
      // waited is 1200 and 3800 ms remain for the stopped state.
      waited = WaitWhileServiceStarts(timeoutMs);
      NetStop();
    }
  }
  // waited never exceeds timeoutMs, so the subtraction cannot wrap; no events are yielded during
  // this wait.
  return WaitForRunState(kServerStopped, timeoutMs - waited, false);
}

bool OPCHandler::WaitForChildEnd(unsigned timeoutMs) {
  const std::uint64_t start = m_machine->NowMs();
  // A zero timeout skips the loop and only reports whether a child is held.
  while (m_process && m_machine->NowMs() - start < timeoutMs) {
    // Asks the system directly, so the end is taken in even when the watch timer's CallAfter has
    // not run yet.
    TakeInChildEnd();
    if (!m_process) break;
    m_machine->YieldEvents();
    // No sleep once the child's end has come in during the yield.
    if (m_process) m_machine->SleepMs(kPollMs);
  }
  return !m_process;
}

bool OPCHandler::WaitForRunState(ServerRunState wanted, unsigned timeoutMs, bool yieldEvents) {
  const std::uint64_t start = m_machine->NowMs();
  while (m_machine->NowMs() - start < timeoutMs) {
    // Checked before the first sleep, so a state that is already reached returns at once.
    if (GetRunState() == wanted) return true;
    if (yieldEvents) m_machine->YieldEvents();
    m_machine->SleepMs(kPollMs);
  }
  return false;
}

unsigned OPCHandler::WaitWhileServiceStarts(unsigned timeoutMs) {
  const std::uint64_t start = m_machine->NowMs();
  while (m_machine->NowMs() - start < timeoutMs && m_machine->IsServiceStarting(kServiceName)) {
    m_machine->SleepMs(kPollMs);
  }
  // Capped at timeoutMs so the remainder StopServer computes cannot go below zero.
  return static_cast<unsigned>(std::min<std::uint64_t>(m_machine->NowMs() - start, timeoutMs));
}

void OPCHandler::RegisterAsService() {
  const wxString script = WorkingPath(kServiceScript);
  // A missing script does nothing and reports nothing.
  if (plat::file_exists(std::string(script.utf8_str()))) ShellExecute(script);
}

void OPCHandler::RegisterAsOutproc() {
  const wxString script = WorkingPath(kProgramScript);
  if (plat::file_exists(std::string(script.utf8_str()))) ShellExecute(script);
}

void OPCHandler::TakeInChildEnd() {
  // Both the watch timer's CallAfter and WaitForChildEnd arrive here; the held check turns a
  // second arrival into a no-op.
  if (m_process && m_process->HasEnded()) OnProcessTerminated(0, 0);
}

bool OPCHandler::DrainOutput() { return m_process && m_process->DrainOutput(); }

void OPCHandler::OnProcessTerminated(long, int) {
  // The last output is read before the child object is destroyed.
  DrainOutput();
  m_process.reset();
  if (m_notifyWindow) {
    OPCHandlerEvent event(m_eventId);
    // ProcessEvent delivers the event synchronously, so the page handles it before this returns,
    // with m_process already null.
    m_notifyWindow->ProcessEvent(event);
  }
}

// ---- the controller of the run ----

// Creates the controller with the toolkit and registers it as the command
// line's server control.
class OPCHandlerModule : public wxModule {
 public:
  bool OnInit() override {
    // Created when the toolkit initialises its modules, so g_opcHandler exists before any page is
    // built.
    g_opcHandler = new OPCHandler;
    SetServerControl(g_opcHandler);
    return true;
  }
  void OnExit() override {
    // The command line's pointer is cleared before the controller is deleted, so it never points
    // at freed memory.
    SetServerControl(nullptr);
    delete g_opcHandler;
    g_opcHandler = nullptr;
  }

 private:
  wxDECLARE_DYNAMIC_CLASS(OPCHandlerModule);
};

wxIMPLEMENT_DYNAMIC_CLASS(OPCHandlerModule, wxModule);

// Forces this object file into the link, so the module above gets registered even though nothing
// refers to it directly.
wxFORCE_LINK_THIS_MODULE(opc_handler);
