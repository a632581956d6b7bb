#pragma once
// CTUApp: the wizard's application object. It reads the command line (which
// can stop or start the server or import a device configuration without a
// window) or starts interactively: translations, the single-instance check,
// the configuration files, then the main window. At the end it saves the
// device configuration.
#include <wx/app.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/timer.h>

#include <memory>
#include <optional>

#include "wizard/device_config.h"
#include "wizard/instance_guard.h"

class CTUApp : public wxApp {
 public:
  CTUApp();
  ~CTUApp() override;

  bool OnInit() override;
  // The main loop; after a command-line action, at once that action's exit code.
  int OnRun() override;
  int OnExit() override;

  // The start-up with the given command line (argv[0] is the program); true
  // when the main window is open, false when the program is to end.
  bool Start(int argc, wxChar** argv);
  // Replaces the single-instance check (before Start).
  void SetInstanceGuard(std::unique_ptr<InstanceGuard> guard) { m_instanceGuard = std::move(guard); }

  DeviceConfig& GetDeviceConfig() { return m_deviceConfig; }

  // True while a handler of the wizard waits under the running code: in a
  // modal dialog or message box, or in one of the wizard's yields. Its
  // windows must then stay as it left them.
  bool IsHandlerWaiting() const;
  // Closes the main window (`force`: without the chance to veto) once no
  // handler waits: until then the close is recorded, the wizard's own
  // dialogs are ended as cancelled and it is tried again a moment later.
  void CloseWhenNoHandlerWaits(bool force);

  wxLocale m_locale;
  // Set when the devices page's Connect started the server; read at close.
  bool m_serverStartedForTest = false;

 private:
  bool StartInteractive();
  void InitTranslations();
  // A later start asks this wizard to come to the front (called from the
  // event loop, not in the signal handler).
  static void OnRaiseSignal(int signal);
  // SIGTERM closes the main window, so the configuration is saved.
  static void OnQuitSignal(int signal);
  // From the quit signal on, what the wizard reports goes to the standard
  // error output: no message box is to keep it from ending.
  void ReportToStderr();

  DeviceConfig m_deviceConfig;
  std::unique_ptr<InstanceGuard> m_instanceGuard;
  class RunningDialogs;
  std::unique_ptr<RunningDialogs> m_runningDialogs;
  wxTimer m_quitTimer;
  // The close waiting for the handlers: whether it is forced.
  std::optional<bool> m_pendingClose;
  // The message-box log the quit signal replaced (it may be showing a box).
  std::unique_ptr<wxLog> m_boxLog;
  // Set once a command-line action has run.
  std::optional<int> m_commandLineExitCode;
};

wxDECLARE_APP(CTUApp);
