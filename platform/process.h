#pragma once
// Processes: the process list (what a Toolhelp snapshot gives on Windows),
// a process's identity across pid reuse, starting a program detached, a
// child program watched without an event loop, and whether the machine has
// a processor to spare.
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct ProcessEntry {
  std::uint32_t pid = 0;
  // File name of the process's program, e.g. "OmbrixService.exe", whole (from
  // /proc/<pid>/exe, never the kernel's 15-character "comm"). Callers compare
  // it without regard to case (names_equal).
  std::string exe_file;
};

// The running processes of this stand-in machine in ascending pid order: the
// caller and every process of the caller's user or of root whose machine
// folder (machine.h, from its own environment) is the caller's, so that
// programs run for one machine folder (a test's, the demo's) never see those
// of another, and a program of another user never counts as one of ours.
// Processes whose program or environment cannot be read (kernel threads,
// root's processes for other users) are left out. False when the process
// table itself cannot be read.
bool snapshot_processes(std::vector<ProcessEntry>& processes);

// A process as one instance: its pid and the kernel's start time of it, so a
// later process that gets the same pid is a different one.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
};

ProcessIdentity current_process();
// The identity of the process `pid`; its start time is 0 when it does not run.
ProcessIdentity process_identity(std::uint32_t pid);
// True while that very process exists and has not ended (a zombie has ended).
bool process_running(const ProcessIdentity& process);

// Starts `path` with `args` (argv[1] onwards, no shell) as a process of its
// own: a new session, standard streams on /dev/null, working folder "/", the
// caller's environment with `environment` entries ("NAME=VALUE") put in
// place of any of the same name, and no file descriptor of the caller except
// `pass_fd`, which becomes descriptor 3 when it is not -1. Nobody waits for
// it: it is not the caller's child. Returns 0 and its pid in `pid`, or the
// errno of the failure (also when the program could not be executed).
// Splits a command line as Windows keeps one in the registry ("ImagePath",
// "LocalServer32"): blanks separate words, double quotes group (a quoted
// program path may hold blanks) and are dropped.
std::vector<std::string> split_command_line(const std::string& command_line);

int start_detached(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, int pass_fd, std::uint32_t& pid);

// A child program whose standard output and error go into one pipe that the
// caller reads. Its end is asked of the kernel (waitpid), so taking it in
// needs no event loop and no signal handler.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Closes the pipe; a child that runs on is left to itself.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `path` with `args` (no shell), standard input on /dev/null and
  // the caller's environment. Returns 0, or the errno of the failure.
  int start(const std::string& path, const std::vector<std::string>& args);
  // Reads what the child has written so far, without waiting, at most
  // 64 KiB, and throws it away; true when there was something.
  bool drain_output();
  // True once the child has ended (it is then reaped); never waits.
  bool has_ended();
  // Sends the terminate signal to a child that has not ended.
  void terminate();

 private:
  int pid_ = -1;
  int output_ = -1;
  bool ended_ = false;
};

// Whether the machine's one-minute load average is below its processors
// (true when the system does not say).
bool processors_to_spare();

}  // namespace plat
