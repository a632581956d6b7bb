/*
 * Turns what g_opcHandler reports into what the page shows, and drives the registration switch.
 * Each shown value is cached, so the display hears only of changes. Refresh is the polling step
 * that reads the run state, registration mode and automatic start. SwitchRegistration backs up the
 * registry, runs the other registration and marks a switch pending. A later OnChildEnded restores
 * the backup once the reported mode differs from the mode before the switch.
 */
#include "wizard/server_page_state.h"

#include <wx/intl.h>

#include "wizard/opc_handler.h"
#include "wizard/registry_backup.h"

// Any value other than running or stopped falls to the yellow unknown look.
RunStateLook LookOfRunState(int runState) {
  switch (runState) {
    case kServerRunning: return {_(" running "), wxColour(0, 255, 0), _("Stop")};
    case kServerStopped: return {_(" stopped "), wxColour(255, 0, 0), _("Start")};
    default: return {_(" unknown "), wxColour(255, 255, 0), wxString()};
  }
}

// An unknown mode offers the same button as the service mode, so the switch then goes to outproc.
RegistrationLook LookOfRegistrationMode(int mode) {
  switch (mode) {
    case kRegisteredAsProgram: return {_("Outproc"), _("Register as Service")};
    case kRegisteredAsService: return {_("Service"), _("Register as Outproc")};
    default: return {_("Unknown"), _("Register as Outproc")};
  }
}

void ServerPageState::SetRunState(int runState) {
  // m_shownRunState starts at 0, so a first state equal to 0 is never pushed to the display.
  if (runState == m_shownRunState) return;
  m_display.ShowRunState(LookOfRunState(runState));
  m_shownRunState = runState;
}

void ServerPageState::SetRegistrationMode(int mode) { m_display.ShowRegistrationMode(LookOfRegistrationMode(mode)); }

void ServerPageState::SetAutoStart(bool on) {
  if (on == m_shownAutoStart) return;
  m_display.ShowAutoStart(on);
  m_shownAutoStart = on;
}

void ServerPageState::Refresh() {
  SetRunState(g_opcHandler->GetRunState());
  const int mode = g_opcHandler->GetRegistrationMode();
  if (mode != m_shownMode) {
    // The program's automatic start must not outlive its registration.
    if (m_shownMode == kRegisteredAsProgram && g_opcHandler->IsRunKeyAutoStart()) {
      g_opcHandler->SetRunKeyAutoStart(false);
    }
    // SetRegistrationMode always redraws, so the change check for the mode lives here in Refresh.
    SetRegistrationMode(mode);
    m_shownMode = mode;
  }
  SetAutoStart(g_opcHandler->IsAutoStart());
}

void ServerPageState::RequestAutoStart(bool on) {
  const bool done = g_opcHandler->SetAutoStart(on);
  // On success this shows the request, and on failure its opposite. Asking for on and failing
  // (done false) shows off; asking for off and failing shows on.
  m_shownAutoStart = on ? done : !done;
  // Shown unconditionally, unlike SetAutoStart, so the radios are reset even when the cache
  // already matched.
  m_display.ShowAutoStart(m_shownAutoStart);
}

void ServerPageState::SwitchRegistration() {
  // The backup is taken before the script runs, so the values it keeps predate the switch.
  g_registryBackup->Backup();
  m_modeBeforeSwitch = m_shownMode;
  // Service and unknown modes both lead to the outproc registration.
  if (m_shownMode == kRegisteredAsProgram) {
    g_opcHandler->RegisterAsService();
  } else {
    g_opcHandler->RegisterAsOutproc();
  }
  Refresh();
  m_switchPending = true;
}

void ServerPageState::OnChildEnded() {
  if (!m_switchPending) return;
  const RegistrationMode mode = g_opcHandler->GetRegistrationMode();
  // While the mode is still the old one, the switch stays pending, so a later child end can
  // complete it.
  if (mode == m_modeBeforeSwitch) return;
  // The restore runs only once per switch, because pending is cleared right after.
  g_registryBackup->Restore(mode);
  m_switchPending = false;
}
