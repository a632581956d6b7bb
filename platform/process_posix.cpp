/*
 * Reads /proc to list and identify processes, and starts programs either detached or as a watched
 * child. snapshot_processes walks /proc and keeps the caller plus processes whose machine folder,
 * read from their environment, equals the caller's and whose effective user is the caller's or
 * root. A process identity pairs a pid with the start time from /proc/<pid>/stat, so a reused pid
 * no longer matches. start_detached builds argv and environment before forking twice, so the
 * program is not the caller's child, and learns its pid or exec errno over a close-on-exec pipe.
 * ChildProcess spawns with posix_spawn, collects standard output and error in one non-blocking
 * pipe and polls the child's end with waitpid.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/machine.h"

// Read by merged_environment and handed to posix_spawn.
extern char** environ;

namespace plat {

namespace {

// Only a whole decimal name counts: "self", "12a" and "0" give none.
std::optional<std::uint32_t> pid_of(const char* name) {
  std::uint32_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [ptr, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || ptr != end || pid == 0) return std::nullopt;
  return pid;
}

std::string exe_file_of(std::uint32_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // Fails for kernel threads and for links this user may not read, which gives "".
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends " (deleted)" once the program file is gone or replaced: "/usr/bin/svc
  // (deleted)" gives "svc".
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return base_name(path);
}

// A folder's path with links and "." and ".." resolved where it exists.
std::string canonical_dir(const std::string& dir) {
  std::error_code error;
  const auto path = std::filesystem::weakly_canonical(dir, error);
  // A path that cannot be resolved is returned as given.
  return error ? dir : path.string();
}

// The effective user of a process, from the "Uid:" line of its status
// (real, effective, saved, file system); none when it cannot be read. Not
// the owner of /proc/<pid>: that is root for any process that made itself
// not dumpable.
std::optional<std::uint32_t> user_of(std::uint32_t pid) {
  const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status ? status->find("\nUid:") : std::string::npos;
  unsigned real = 0, effective = 0;
  // The offset 5 skips "\nUid:", and the first two numbers after it are the real and effective
  // user.
  if (at == std::string::npos || std::sscanf(status->c_str() + at + 5, "%u %u", &real, &effective) != 2) {
    return std::nullopt;
  }
  return effective;
}

// A process of this user or of root: only they may run programs in this
// machine (another user's program named like ours must not count as ours).
bool runs_as_trusted_user(std::uint32_t pid) {
  const auto user = user_of(pid);
  return user && (*user == ::geteuid() || *user == 0);
}

// The machine folder of another process, from its environment; none when
// the environment cannot be read.
std::optional<std::string> machine_of(std::uint32_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto environment = read_file(proc + "/environ");
  struct stat st{};
  // The owner of /proc/<pid> goes to machine_dir_for along with the two variables.
  if (!environment || ::stat(proc.c_str(), &st) != 0) return std::nullopt;
  std::optional<std::string> machine, home;
  std::size_t start = 0;
  while (start < environment->size()) {
    std::size_t end = environment->find('\0', start);
    if (end == std::string::npos) end = environment->size();
    const std::string_view entry(environment->data() + start, end - start);
    // Entries are zero-separated NAME=VALUE, and 18 and 5 are the prefix lengths; a later entry of
    // the same name wins.
    if (entry.starts_with("PELDA_MACHINE_DIR=")) machine = std::string(entry.substr(18));
    if (entry.starts_with("HOME=")) home = std::string(entry.substr(5));
    start = end + 1;
  }
  const auto dir = machine_dir_for(machine ? machine->c_str() : nullptr, home ? home->c_str() : nullptr, st.st_uid);
  if (!dir) return std::nullopt;
  // Made canonical like the caller's folder in snapshot_processes, so the two compare equal across
  // links.
  return canonical_dir(*dir);
}

// The state letter and start time of a process, from /proc/<pid>/stat.
bool read_stat(std::uint32_t pid, char& state, std::uint64_t& start_time) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The program name in parentheses may hold anything; the fields follow
  // the last ')': state is field 3, the start time field 22.
  const auto close = stat->rfind(')');
  // A blank and the state letter must follow the ')'.
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  state = (*stat)[close + 2];
  std::size_t pos = close + 2;
  // Each turn skips one blank, so 19 turns move from field 3 to field 22, the start time in clock
  // ticks since boot.
  for (int field = 3; field < 22; ++field) {
    pos = stat->find(' ', pos);
    if (pos == std::string::npos) return false;
    ++pos;
  }
  auto [ptr, ec] = std::from_chars(stat->data() + pos, stat->data() + stat->size(), start_time);
  return ec == std::errc();
}

// What the detached process reports through its report pipe before exec:
// its pid, then (only when exec fails) the errno.
void write_all(int fd, const void* data, std::size_t size) {
  // EINTR is retried. Any other failure gives up silently, since the detached process has nowhere
  // to report it.
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::size_t read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // Stops at end of file, once every write end is closed; the count returned shows a short read.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::vector<std::string> merged_environment(const std::vector<std::string>& environment) {
  std::vector<std::string> merged(environment);
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // The name keeps its '=', so a given "PATH=..." replaces "PATH=/bin" but not "PATHEXT=...".
    // The given entries come first.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& mine : environment) replaced = replaced || mine.compare(0, name.size(), name) == 0;
    if (!replaced) merged.push_back(entry);
  }
  return merged;
}

// The pointers point into texts, which must outlive them unchanged; the closing null ends the list
// for exec.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the detached process (after the second fork): only calls that are
// safe between fork and exec.
[[noreturn]] void exec_detached(const char* path, char** argv, char** envp, int pass_fd, int report_fd) {
  // Lift both descriptors above 3 before 0 to 3 are set up.
  const int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 4);
  // Copies go to 4 or above, so setting up 0 to 3 cannot close an original before it is copied, as
  // with pass_fd 0 or 3.
  const int pass = pass_fd >= 0 ? ::fcntl(pass_fd, F_DUPFD_CLOEXEC, 4) : -1;
  // Exiting before the pid is reported makes start_detached return EAGAIN.
  if (report < 0 || (pass_fd >= 0 && pass < 0)) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  if (pass >= 0) ::dup2(pass, 3);  // the copy on 3 stays open across exec
  else ::close(3);
  // Closes all but 0 to 3 and the report copy, including the pass copy above 3 and null_fd.
  if (report > 4) ::close_range(4, static_cast<unsigned>(report - 1), 0);
  ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // Ignored dispositions and the signal mask survive exec, so both are reset; a signal that cannot
  // be changed just fails.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  // Written first, because the parent reads these four bytes as the new pid.
  write_all(report, &pid, sizeof pid);
  // A successful execve closes report, so the parent reads end of file after the pid.
  if (::chdir("/") == 0) ::execve(path, argv, envp);
  const int error = errno;
  write_all(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

bool snapshot_processes(std::vector<ProcessEntry>& processes) {
  processes.clear();
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Resolved once, for comparison with each machine_of result.
  const std::string machine = canonical_dir(machine_dir());
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = pid_of(entry->d_name);
    if (!pid) continue;
    std::string exe = exe_file_of(*pid);
    // The user is read only for the few processes of this machine folder.
    if (exe.empty() || (*pid != self && (machine_of(*pid) != machine || !runs_as_trusted_user(*pid)))) continue;
    processes.push_back({*pid, std::move(exe)});
  }
  ::closedir(proc);
  // readdir gives no order, hence the sort.
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return true;
}

ProcessIdentity current_process() { return process_identity(static_cast<std::uint32_t>(::getpid())); }

ProcessIdentity process_identity(std::uint32_t pid) {
  ProcessIdentity process{pid, 0};
  char state = 0;
  // start_time stays 0 when the stat file cannot be read.
  read_stat(pid, state, process.start_time);
  return process;
}

bool process_running(const ProcessIdentity& process) {
  char state = 0;
  std::uint64_t start_time = 0;
  if (process.pid == 0 || !read_stat(process.pid, state, start_time)) return false;
  // 'Z' (zombie) and 'X' (dead) have ended; a different start time means the pid now belongs to
  // another process.
  return start_time == process.start_time && state != 'Z' && state != 'X';
}

// "/opt/my app/run" in quotes, then -x and y gives three words, the first with its blank. An empty
// quoted pair gives one empty word, and an unclosed quote runs to the end.
std::vector<std::string> split_command_line(const std::string& command_line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (char c : command_line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

int start_detached(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, int pass_fd, std::uint32_t& pid) {
  // Everything the new process needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_texts{path};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = merged_environment(environment);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  int report[2];
  // The write end closes at exec, which tells the parent that exec succeeded.
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    // The first child started a new session and exits right after this fork, so the program is not
    // the caller's child.
    const pid_t detached = ::fork();
    if (detached == 0) exec_detached(path.c_str(), argv.data(), envp.data(), pass_fd, report[1]);
    ::_exit(detached < 0 ? 1 : 0);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the first child, which exits at once, so no zombie is left.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::uint32_t started = 0;
  int error = 0;
  int result = 0;
  // Fewer than four bytes (the second fork failed, or an exit before the report) give EAGAIN. Four
  // bytes after the pid are the errno of a failed exec.
  if (read_all(report[0], &started, sizeof started) != sizeof started) result = EAGAIN;
  else if (read_all(report[0], &error, sizeof error) == sizeof error) result = error;
  ::close(report[0]);
  if (result == 0) pid = started;
  return result;
}

ChildProcess::~ChildProcess() {
  if (output_ >= 0) ::close(output_);
}

int ChildProcess::start(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv_texts{path};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers_to(argv_texts);
  int output[2];
  // O_NONBLOCK lets drain_output return at once when the child has written nothing.
  if (::pipe2(output, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  pid_t child = -1;
  // posix_spawn returns its error number instead of setting errno.
  const int result = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  // A failed start leaves pid_ and output_ as they were.
  if (result != 0) {
    ::close(output[0]);
    return result;
  }
  pid_ = child;
  output_ = output[0];
  return 0;
}

bool ChildProcess::drain_output() {
  if (output_ < 0) return false;
  char buffer[4096];
  bool any = false;
  // At most 16 reads of 4 KiB, 64 KiB per call, and a read that finds nothing or end of file stops
  // early.
  for (int i = 0; i < 16; ++i) {
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) break;
    any = true;
  }
  return any;
}

bool ChildProcess::has_ended() {
  if (!ended_ && pid_ > 0) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once the child is reaped, ended_ stays true, so its
    // pid is never waited on again.
    ended_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
  }
  return ended_;
}

void ChildProcess::terminate() {
  // Calling has_ended first keeps a reaped, possibly reused, pid from getting the signal.
  if (pid_ > 0 && !has_ended()) ::kill(pid_, SIGTERM);
}

bool processors_to_spare() {
  double load = 0;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // With 4 processors, a load of 3.5 gives true and 4.0 false. A failed getloadavg or an unknown
  // count also gives true.
  return ::getloadavg(&load, 1) != 1 || processors <= 0 || load < static_cast<double>(processors);
}

}  // namespace plat
