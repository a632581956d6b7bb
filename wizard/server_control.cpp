/*
 * Keeps one registered ServerControl pointer, unowned; GetServerControl returns null until
 * SetServerControl stores one.
 */
#include "wizard/server_control.h"

namespace {
ServerControl* g_serverControl = nullptr;
}

void SetServerControl(ServerControl* control) { g_serverControl = control; }
ServerControl* GetServerControl() { return g_serverControl; }
