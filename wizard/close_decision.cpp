#include "wizard/close_decision.h"

#include <wx/defs.h>
#include <wx/intl.h>

bool AsksRestart(const CloseFacts& facts) { return facts.configChanged && facts.serverRunning; }

ClosePlan PlanClose(const CloseFacts& facts, int answer) {
  ClosePlan plan;
  plan.askRestart = AsksRestart(facts);
  plan.stop = plan.askRestart && answer == wxYES;
  // Without automatic start the server was only running on request: a
  // restart leaves it stopped until the next request.
  plan.startAgain = plan.stop && facts.autoStart;
  plan.stopTestServer = !facts.autoStart && facts.startedForTest && facts.serverRunning;
  return plan;
}

wxString RestartQuestion() {
  return _("The OPC server is already running!") + "\n" +
         _("In order to apply the changes the OPC server must be restarted.") + "\n" +
         _("Restarting the OPC server, all client connections will be lost.") + "\n\n\n" +
         _("Would you like to restart the OPC Server now?");
}
