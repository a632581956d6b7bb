#pragma once
// What the two start-ups share: creating the application object, running a
// step whose failure or exception goes to the fatal log, the command line,
// and the end of the application.
#include "opckit/core/cmnstring.h"
#include "server/fatal_log.h"
#include "server/server_app.h"

// The exit codes of a start-up that could not initialize or prepare the server.
inline constexpr int kExitInitializeFailed = -1;
inline constexpr int kExitPrepareFailed = -2;

// The application object, or none after an exception (logged).
CServerApp* createApplication();

// Runs `step`: true when it succeeded. A false result logs `failureText`
// (when there is one), an exception `exceptionText`: either way the step
// has failed, and the start-up takes its failure path.
template <class Step>
bool runStep(Step&& step, const char* exceptionText, const char* failureText) {
  try {
    if (step()) return true;
    if (failureText) fatalLog().write("%s", failureText);
  } catch (...) {
    fatalLog().write("%s", exceptionText);
  }
  return false;
}

// True when the command line was a registration run, after which the
// program ends. An exception is logged and the start-up goes on.
bool handleRegistration(CServerApp& app, const SOCmnString& commandLine);

// Finalizes the application, takes its trace handler out of the kit's trace
// and deletes it.
void endApplication();
