// Dorvane.exe: the configuration wizard.
#include <wx/link.h>

#include "wizard/app.h"

// The server controller and the DCOM backup are toolkit modules, created with
// the toolkit: linked in whether or not other code refers to them.
wxFORCE_LINK_MODULE(opc_handler)
wxFORCE_LINK_MODULE(registry_backup)

wxIMPLEMENT_APP(CTUApp);
