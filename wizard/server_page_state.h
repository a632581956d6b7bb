#pragma once
// What the OPC server page shows of the server, without its controls: the
// looks of a run state and a registration mode, the refresh step, the
// automatic-start radios and the registration switch that keeps the DCOM
// values of the server's AppID. It works on `g_opcHandler` and
// `g_registryBackup`; the page shows what it is told through
// ServerPageDisplay.
#include <wx/colour.h>
#include <wx/string.h>

// A run state as the page shows it; an empty button label leaves the
// Start/Stop button as it is.
struct RunStateLook {
  wxString text;
  wxColour colour;
  wxString buttonLabel;
};
RunStateLook LookOfRunState(int runState);

// A registration mode as the page shows it.
struct RegistrationLook {
  wxString modeText;
  wxString buttonLabel;
};
RegistrationLook LookOfRegistrationMode(int mode);

class ServerPageDisplay {
 public:
  virtual ~ServerPageDisplay() = default;
  virtual void ShowRunState(const RunStateLook& look) = 0;
  virtual void ShowRegistrationMode(const RegistrationLook& look) = 0;
  // Radio "Start always" := `on`, "Start with OPC DA request" := not `on`.
  virtual void ShowAutoStart(bool on) = 0;
};

class ServerPageState {
 public:
  explicit ServerPageState(ServerPageDisplay& display) : m_display(display) {}

  // Shows `runState` unless it is the one shown.
  void SetRunState(int runState);
  // Shows `mode`; the shown registration mode stays.
  void SetRegistrationMode(int mode);
  // Shows `on` unless it is the one shown.
  void SetAutoStart(bool on);
  // The polling step: run state, registration mode (removing the program's
  // Run entry when the mode leaves the program) and automatic start.
  void Refresh();
  // Sets the automatic start on the controller and shows the outcome.
  void RequestAutoStart(bool on);
  // Keeps the DCOM values, starts the other registration script and
  // refreshes; the switch is pending until a child command ends with the
  // mode changed.
  void SwitchRegistration();
  // A child command of the controller has ended: completes a pending switch
  // whose mode has changed by writing the kept DCOM values back.
  void OnChildEnded();

  int GetShownRunState() const { return m_shownRunState; }
  int GetShownRegistrationMode() const { return m_shownMode; }
  bool GetShownAutoStart() const { return m_shownAutoStart; }
  bool IsSwitchPending() const { return m_switchPending; }

 private:
  ServerPageDisplay& m_display;
  bool m_shownAutoStart = false;
  int m_shownMode = 0;
  int m_shownRunState = 0;
  bool m_switchPending = false;
  int m_modeBeforeSwitch = 0;
};
