#pragma once
// OPCHandler: the wizard's server controller. It finds the server's run
// state and registration mode, starts, stops and re-registers it and sets
// its automatic start without talking to it: through the process list, the
// registry store, `net`, the server program and the two registration scripts,
// all taken from the working folder.
//
// Short commands (`net`, a script) run as the controller's child, one at a
// time, their output read as it comes; when one has ended (asked of the
// system, not learnt from an event), the window set with SetNotifyWindow
// gets an OPCHandlerEvent. The server program itself is started detached,
// so it is never held as a child and outlives the wizard.
//
// `g_opcHandler` is the controller of the run, created and destroyed with the
// toolkit; it is also the `ServerControl` of the command line.
#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/process.h"
#include "wizard/server_control.h"

enum ServerRunState { kServerRunning = 1, kServerStopped = 2 };
enum RegistrationMode { kNotRegistered = 0, kRegisteredAsProgram = 1, kRegisteredAsService = 2 };
// What GetServiceStartType tells and SetServiceStartType takes.
enum ServiceStartType { kStartOther = 0, kStartAutomatic = 1, kStartOnDemand = 2 };

// The server identity the controller works with.
extern const char* const kServerClsid;
extern const char* const kServiceName;
extern const char* const kRunValueName;

// The end of a child command of the controller.
class OPCHandlerEvent : public wxEvent {
 public:
  explicit OPCHandlerEvent(int id = 0);
  wxEvent* Clone() const override { return new OPCHandlerEvent(*this); }
};

wxDECLARE_EVENT(wxEVT_OPCHANDLER, OPCHandlerEvent);
using OPCHandlerEventFunction = void (wxEvtHandler::*)(OPCHandlerEvent&);
#define OPCHandlerEventHandler(func) wxEVENT_HANDLER_CAST(OPCHandlerEventFunction, func)
#define EVT_OPCHANDLER(id, func) wx__DECLARE_EVT1(wxEVT_OPCHANDLER, id, OPCHandlerEventHandler(func))

class OPCHandler;

// A child command the controller holds.
class ChildCommand {
 public:
  virtual ~ChildCommand() = default;
  // Reads what the child has written so far, without waiting, and throws it
  // away; true when there was something.
  virtual bool DrainOutput() = 0;
  // True once the child has ended; asked of the system, never waits.
  virtual bool HasEnded() = 0;
  // Asks a child that still runs to end (terminate signal) and deletes
  // this; a child that runs on is left to itself.
  virtual void Abandon() = 0;
};

// What the controller uses of the machine. This class is the real machine;
// tests derive their own clock, process list and launcher.
class ControllerMachine {
 public:
  virtual ~ControllerMachine() = default;
  virtual std::uint64_t NowMs();
  virtual void SleepMs(unsigned ms);
  // Lets the toolkit handle pending events, user input to the windows blocked.
  virtual void YieldEvents();
  // False when the process table cannot be read.
  virtual bool ListProcesses(std::vector<plat::ProcessEntry>& processes);
  // Starts `argv` (argv[0] a full path; no shell) as a child command whose
  // output is read as it comes. `handler.TakeInChildEnd` is called from the
  // event queue once it has ended, never before this call has returned.
  // Null when it could not be started.
  virtual std::unique_ptr<ChildCommand> StartChild(const std::vector<wxString>& argv, OPCHandler& handler);
  // Starts `program` detached: not a child of the wizard. False when it
  // could not be started.
  virtual bool StartDetached(const wxString& program);
  // Sends the terminate signal to the process `pid`.
  virtual void Terminate(std::uint32_t pid);
  // True while the service manager reports the service `name` as start
  // pending.
  virtual bool IsServiceStarting(const char* name);
};

class OPCHandler : public wxEvtHandler, public ServerControl {
 public:
  // Null: the real machine.
  explicit OPCHandler(std::unique_ptr<ControllerMachine> machine = nullptr);
  ~OPCHandler() override;
  OPCHandler(const OPCHandler&) = delete;
  OPCHandler& operator=(const OPCHandler&) = delete;

  // The handler (a page) that gets an OPCHandlerEvent with `eventId` when a
  // child command has ended; null for none. Not owned.
  void SetNotifyWindow(wxEvtHandler* window, int eventId);
  wxEvtHandler* GetNotifyWindow() const { return m_notifyWindow; }

  // The process id of the first running server process, or 0.
  std::uint32_t FindServerProcess();
  ServerRunState GetRunState();
  RegistrationMode GetRegistrationMode();

  // The service's "Start": 2 gives kStartAutomatic, 3 kStartOnDemand, else kStartOther.
  ServiceStartType GetServiceStartType();
  // Writes "Start" = 2 for kStartAutomatic, 3 for kStartOnDemand, the value
  // unchanged for any other type; false when it cannot be read or written.
  bool SetServiceStartType(ServiceStartType type);
  // The program's automatic start: the value under the Run key.
  bool IsRunKeyAutoStart();
  bool SetRunKeyAutoStart(bool on);
  // The automatic start of the current registration mode.
  bool IsAutoStart();
  bool SetAutoStart(bool on);

  // Starts `command` (a full path) with `arguments` as the child command.
  // A child command still held is waited for first (up to 10 s, events
  // handled meanwhile, so its end is taken in); when it runs on after that,
  // the new command is dropped without a word.
  void ShellExecute(const wxString& command, const std::vector<wxString>& arguments = {});
  bool NetStart();
  bool NetStop();
  // True when the server was seen running (stopped) within `timeoutMs`.
  bool StartServer(unsigned timeoutMs) override;
  // Stops whichever variant runs (see the definition).
  bool StopServer(unsigned timeoutMs) override;
  // Runs "ServiceReg.bat" ("OutprocReg.bat") when it exists.
  void RegisterAsService();
  void RegisterAsOutproc();

  // True while a child command is held.
  bool IsChildRunning() const { return m_process != nullptr; }
  // Handles events until no child command is held, at most `timeoutMs`;
  // true when none is held. The child's end is asked of the system between
  // the rounds of events, so it is taken in even when no event comes.
  bool WaitForChildEnd(unsigned timeoutMs) override;
  // When the held child command has ended: OnProcessTerminated.
  void TakeInChildEnd();
  bool DrainOutput();
  // The held child command has ended.
  void OnProcessTerminated(long pid, int status);

 private:
  // `name` in the working folder.
  static wxString WorkingPath(const wxString& name);
  // Polls the run state every 100 ms until it is `wanted` or the time is up.
  bool WaitForRunState(ServerRunState wanted, unsigned timeoutMs, bool yieldEvents);
  // Polls every 100 ms while the service is start pending, at most
  // `timeoutMs`; the time it waited.
  unsigned WaitWhileServiceStarts(unsigned timeoutMs);

  std::unique_ptr<ControllerMachine> m_machine;
  std::unique_ptr<ChildCommand> m_process;
  wxEvtHandler* m_notifyWindow = nullptr;
  int m_eventId = -1;
};

// The controller of this run (see above); null outside the toolkit's life.
extern OPCHandler* g_opcHandler;
