/*
 * Holds the steps that both start-ups share. It joins the arguments after the program name into
 * one command line, creates the application object with any exception logged, runs a registration
 * when asked, and finalizes and destroys the application.
 */
#include "server/startup_steps.h"

#include "server/startup.h"

SOCmnString joinCommandLine(int argc, char** argv) {
  SOCmnString line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

CServerApp* createApplication() {
  try {
    return CServerApp::create();
  } catch (...) {
    fatalLog().write("Exception during initializing application.");
    return nullptr;
  }
}

bool handleRegistration(CServerApp& app, const SOCmnString& commandLine) {
  // An empty command line is never a registration run, so handleCommandLine is not called for it.
  if (commandLine.isEmpty()) return false;
  try {
    return app.handleCommandLine(commandLine);
  } catch (...) {
    fatalLog().write("Exception during processing the command line.");
    return false;
  }
}

void endApplication() {
  if (CServerApp* app = CServerApp::get()) {
    app->finalize();
    app->removeTraceHandler();
  }
  CServerApp::destroy();
}
