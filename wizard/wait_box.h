#pragma once
// The wait box: one "Please wait ..." MessageDialog without a title bar,
// shown while the wizard waits for the server or a balance; and the start
// and stop of the server with it.
#include <wx/string.h>

class MessageDialog;
class wxWindow;

class WaitBox {
 public:
  // Shows the box with `message` over `parent` and lets pending events run
  // (user input to the other windows blocked), so it is painted.
  static void ShowWaitBox(const wxString& message, wxWindow* parent);
  // Destroys the box, when there is one.
  static void CloseWaitBox();
  // The box while it is shown; null otherwise.
  static MessageDialog* GetBox();
};

// The controller's StartServer (StopServer) with 10000 ms under the wait box
// (the one already shown, which then stays, else a box of their own); a
// failure is logged ("Could not start OPC server.").
bool StartServerWithWaitBox();
bool StopServerWithWaitBox();
