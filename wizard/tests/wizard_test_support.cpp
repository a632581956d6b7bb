#include "wizard/tests/wizard_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/app_paths.h"

namespace wiztest {

class LogCapture::Target : public wxLog {
 public:
  explicit Target(std::shared_ptr<std::vector<Record>> records) : m_records(std::move(records)) {}

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
    m_records->push_back({level, text});
  }

 private:
  std::shared_ptr<std::vector<Record>> m_records;
};

// m_records is declared before m_previous, so the shared vector already exists when the new Target
// receives it; SetActiveTarget returns the target it replaces.
LogCapture::LogCapture()
    : m_records(std::make_shared<std::vector<Record>>()), m_previous(wxLog::SetActiveTarget(new Target(m_records))) {}

// SetActiveTarget hands back this capture's own Target, which is deleted here.
LogCapture::~LogCapture() { delete wxLog::SetActiveTarget(m_previous); }

std::vector<wxString> LogCapture::Texts(wxLogLevel level) const {
  std::vector<wxString> texts;
  for (const Record& r : *m_records) {
    if (r.level == level) texts.push_back(r.text);
  }
  return texts;
}

PromptRecorder::PromptRecorder(int answer) {
  m_previous = SetPromptFunction([this, answer](wxWindow*, const wxString& message, const wxString& caption, long style) {
    calls.push_back({message, caption, style});
    return answer;
  });
}

PromptRecorder::~PromptRecorder() { SetPromptFunction(std::move(m_previous)); }

LaunchRecorder::LaunchRecorder(bool result) {
  m_previous = SetProgramLauncher([this, result](const std::vector<wxString>& argv) {
    starts.push_back(argv);
    return result;
  });
}

LaunchRecorder::~LaunchRecorder() { SetProgramLauncher(std::move(m_previous)); }

namespace {

// execv does not search PATH, so argv[0] must be a path. In the child, standard output and error
// both go to outputFd when it is not negative, and exit code 127 reports a failed exec.
pid_t Spawn(const std::vector<std::string>& argv, int outputFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (outputFd >= 0) {
      ::dup2(outputFd, 1);
      ::dup2(outputFd, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// A death by signal maps to the negated signal number; for example, SIGKILL (9) gives -9.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
  std::string dir = plat::make_private_temp_dir("wizard-run-");
  std::string outPath = plat::join_path(dir, "output");
  // O_CLOEXEC keeps this descriptor out of the new program, while the child's dup2 copies on 1 and
  // 2 do not carry the flag.
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = Spawn(argv, fd);
  ::close(fd);
  ProgramResult result;
  std::optional<int> code = WaitProgram(pid, timeoutMs);
  // After SIGKILL a second wait reaps the child; if that also times out, the exit code stays -1.
  if (!code) {
    ::kill(pid, SIGKILL);
    code = WaitProgram(pid, 5000);
  }
  result.exitCode = code.value_or(-1);
  result.output = plat::read_file(outPath).value_or("");
  plat::remove_tree(dir);
  return result;
}

pid_t StartProgram(const std::vector<std::string>& argv) { return Spawn(argv, -1); }

std::optional<int> WaitProgram(pid_t pid, int timeoutMs, const std::function<void()>& pump) {
  const std::uint64_t end = plat::monotonic_ms() + static_cast<std::uint64_t>(timeoutMs);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return ExitCode(status);
    if (plat::monotonic_ms() > end) return std::nullopt;
    if (pump) pump();
    plat::sleep_ms(10);
  }
}

std::string StagedProgram(const std::string& name) { return plat::join_path(PELDA_STAGE_BIN, name); }

std::string ConfigFolder() { return plat::program_data_dir() + "/Kelvaring/PeldaOPC"; }

void WriteConfiguration(const std::vector<DeviceInfo>& devices) {
  ASSERT_TRUE(EnsureConfigDir(true));
  DeviceConfig config;
  ASSERT_TRUE(config.Load(GetDevCfgPath()));
  for (const DeviceInfo& device : devices) ASSERT_NE(config.AddDevice(device), nullptr);
  ASSERT_TRUE(config.Save(true));
}

}  // namespace wiztest
