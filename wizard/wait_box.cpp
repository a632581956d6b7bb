/*
 * Keeps at most one wait box in g_waitBox and runs the server start or stop under it. ShowWaitBox
 * replaces any box still open. ControlServerWithWaitBox opens and closes a box of its own only
 * when none is shown, and leaves a box that is already shown to its caller.
 */
#include "wizard/wait_box.h"

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "wizard/command_line.h"
#include "wizard/message_dialog.h"
#include "wizard/opc_handler.h"
#include "wizard/safe_yield.h"

namespace {

MessageDialog* g_waitBox = nullptr;

// A box the caller has open already stays, and stays open: there is only
// one wait box, and the caller closes its own.
bool ControlServerWithWaitBox(bool start) {
  const bool ownBox = WaitBox::GetBox() == nullptr;
  if (ownBox) WaitBox::ShowWaitBox(_("Please wait ..."), wxTheApp->GetTopWindow());
  const bool done = start ? g_opcHandler->StartServer(kServerWaitMs) : g_opcHandler->StopServer(kServerWaitMs);
  if (!done) wxLogError(start ? _("Could not start OPC server.") : _("Could not stop OPC server."));
  if (ownBox) WaitBox::CloseWaitBox();
  return done;
}

}  // namespace

void WaitBox::ShowWaitBox(const wxString& message, wxWindow* parent) {
  // Destroying any earlier box first means a second call never leaves two boxes open.
  CloseWaitBox();
  g_waitBox = new MessageDialog(parent, ID_WAITBOX, _("..."), wxDefaultPosition, wxSize(399, 299), wxTAB_TRAVERSAL);
  g_waitBox->SetMessage(message);
  g_waitBox->Show();
  // Yielding lets the new box paint before the caller blocks on slow work.
  YieldWithInputBlocked();
}

void WaitBox::CloseWaitBox() {
  if (g_waitBox) g_waitBox->Destroy();
  g_waitBox = nullptr;
}

MessageDialog* WaitBox::GetBox() { return g_waitBox; }

bool StartServerWithWaitBox() { return ControlServerWithWaitBox(true); }

bool StopServerWithWaitBox() { return ControlServerWithWaitBox(false); }
