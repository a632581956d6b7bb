#pragma once
// What the main window does with the server when it closes: offer to
// restart a running server whose configuration changed, and stop a server
// the wizard started only for a connection test.
#include <wx/string.h>

// What is known when the window closes.
struct CloseFacts {
  bool configChanged = false;   // the configuration changed since the start
  bool serverRunning = false;
  bool autoStart = false;       // the server starts automatically
  bool startedForTest = false;  // the wizard started it for a connection test
};

// What to do, in this order.
struct ClosePlan {
  bool askRestart = false;  // ask whether to restart the server now
  bool stop = false;        // stop it (the answer was yes)
  bool startAgain = false;  // then start it again
  // Stop the server started for the test, when it still runs by then.
  bool stopTestServer = false;

  bool operator==(const ClosePlan&) const = default;
};

// The question is asked when the configuration changed while the server
// runs; `answer` (wxYES or wxNO) is the answer to it, if asked.
bool AsksRestart(const CloseFacts& facts);
ClosePlan PlanClose(const CloseFacts& facts, int answer);

// The question of the restart offer.
wxString RestartQuestion();
