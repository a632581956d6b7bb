// Dorvane.exe: the configuration wizard.
#include "wizard/app.h"

wxIMPLEMENT_APP(CTUApp);
