#pragma once
// What the wizard's test programs share: a capture of the toolkit's log (in
// place of its log window), a recorder that answers every message box, and
// real child processes.
#include <sys/types.h>
#include <wx/log.h>
#include <wx/string.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wizard/device_config.h"
#include "wizard/open_url.h"
#include "wizard/prompt.h"

namespace wiztest {

// Collects every log record while it lives; the old log target comes back at the end.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts logged at `level`, in order.
  std::vector<wxString> Texts(wxLogLevel level) const;

 private:
  struct Record {
    wxLogLevel level;
    wxString text;
  };
  class Target;
  std::shared_ptr<std::vector<Record>> m_records;
  wxLog* m_previous;
};

struct PromptCall {
  wxString message;
  wxString caption;
  long style;
};

// Answers every message box with `answer` and records it, while it lives.
class PromptRecorder {
 public:
  explicit PromptRecorder(int answer = wxOK);
  ~PromptRecorder();
  PromptRecorder(const PromptRecorder&) = delete;
  PromptRecorder& operator=(const PromptRecorder&) = delete;

  std::vector<PromptCall> calls;

 private:
  PromptFunction m_previous;
};

// Records every program start of OpenUrl instead of starting it, answering
// `result`, while it lives.
class LaunchRecorder {
 public:
  explicit LaunchRecorder(bool result = true);
  ~LaunchRecorder();
  LaunchRecorder(const LaunchRecorder&) = delete;
  LaunchRecorder& operator=(const LaunchRecorder&) = delete;

  std::vector<std::vector<wxString>> starts;

 private:
  ProgramLauncher m_previous;
};

struct ProgramResult {
  int exitCode = -1;
  std::string output;  // standard output and error
};
// Runs a program to its end (at most `timeoutMs`, then it is killed).
ProgramResult RunProgram(const std::vector<std::string>& argv, int timeoutMs = 20000);
// Starts a program with its standard streams inherited; its process id.
pid_t StartProgram(const std::vector<std::string>& argv);
// The exit code once the program ended (-signal when a signal ended it), or
// nothing when it still runs after `timeoutMs`. `pump` runs between polls.
std::optional<int> WaitProgram(pid_t pid, int timeoutMs, const std::function<void()>& pump = {});

// The staged installation's file `name` in bin/.
std::string StagedProgram(const std::string& name);
// The configuration folder of the test's machine.
std::string ConfigFolder();
// Writes a complete "devcfg.xml" (so that loading it changes nothing) with
// `devices` into the configuration folder.
void WriteConfiguration(const std::vector<DeviceInfo>& devices = {});

}  // namespace wiztest
