// The process list, a process's identity, detached starts, the named mutex
// and the program's own path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/named_mutex.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/tests/helpers.h"
#include "testsupport/child_process.h"
#include "testsupport/eventually.h"

using namespace plat;

namespace {

// The pids of the processes whose program is named `name`, without regard to case.
std::vector<std::uint32_t> pids_named(const std::string& name) {
  std::vector<ProcessEntry> processes;
  EXPECT_TRUE(snapshot_processes(processes));
  std::vector<std::uint32_t> pids;
  for (const auto& p : processes) {
    // The match is on the whole file name, so the checks below expect a name that is only the
    // start of another not to pick up the longer one.
    if (names_equal(p.exe_file, name)) pids.push_back(p.pid);
  }
  return pids;
}

// A linear search, so the order of the pids does not matter here.
bool holds(const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

}  // namespace

TEST(ProcessList, FindsProgramsByTheirWholeFileNameInAnyCase) {
  platformtest::TempDir dir;
  const std::string program = join_path(dir.path, "Ombrix.exe");
  const std::string service = join_path(dir.path, "OmbrixService.exe");  // longer than the kernel's 15-char name
  // Both files are copies of one loop program, so only their file names tell the two processes
  // apart.
  ASSERT_TRUE(copy_file(TEST_LOOP_EXE, program));
  ASSERT_TRUE(copy_file(TEST_LOOP_EXE, service));
  // The mode is set explicitly so the copies can be run whatever mode the copy left them with.
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(chmod(service.c_str(), 0755), 0);
  testfix::ChildProcess a, b;
  ASSERT_TRUE(a.start(program, {}));
  ASSERT_TRUE(b.start(service, {}));
  // Waiting for each child's "ready" line makes sure both run under their new names before the
  // list is read.
  ASSERT_EQ(a.readLine(), "ready\n");
  ASSERT_EQ(b.readLine(), "ready\n");

  // Other tests may run real server programs meanwhile: look for ours only.
  const auto pid_a = static_cast<std::uint32_t>(a.pid());
  const auto pid_b = static_cast<std::uint32_t>(b.pid());
  // Each spelling must find the first program and must not find the service, whose name only
  // begins with the same letters.
  for (const char* name : {"Ombrix.exe", "OMBRIX.EXE", "ombrix.exe"}) {
    EXPECT_TRUE(holds(pids_named(name), pid_a)) << name;
    EXPECT_FALSE(holds(pids_named(name), pid_b)) << name;
  }
  EXPECT_TRUE(holds(pids_named("OmbrixService.exe"), pid_b));
  EXPECT_FALSE(holds(pids_named("OmbrixService.exe"), pid_a));
  // A short alias of the name, in the old eight-plus-three form, is not accepted as the program's
  // name.
  EXPECT_TRUE(pids_named("OMBRIX~1.EXE").empty());
  // base_name(program_path()) is the test runner's own file name, so the running test process must
  // be in the list too.
  EXPECT_TRUE(holds(pids_named(base_name(program_path())), static_cast<std::uint32_t>(getpid())))
      << "the list holds the caller itself";

  // The checks just after expect the stopped children to be gone from the list already.
  a.stop();
  b.stop();
  EXPECT_FALSE(holds(pids_named("Ombrix.exe"), pid_a));
  EXPECT_FALSE(holds(pids_named("OmbrixService.exe"), pid_b));
}

TEST(ProcessList, HoldsOnlyTheProcessesOfThisMachineFolder) {
  platformtest::TempDir dir, other;
  const std::string program = join_path(dir.path, "Ombrix.exe");
  ASSERT_TRUE(copy_file(TEST_LOOP_EXE, program));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  std::uint32_t here = 0, same = 0, elsewhere = 0;
  ASSERT_EQ(start_detached(program, {}, {}, -1, here), 0);  // inherits our machine folder
  // The trailing "/." spells our own folder differently, and the expected list below holds this
  // process, so folders must match as places and not as text.
  ASSERT_EQ(start_detached(program, {}, {"PELDA_MACHINE_DIR=" + machine_dir() + "/."}, -1, same), 0);
  ASSERT_EQ(start_detached(program, {}, {"PELDA_MACHINE_DIR=" + other.path}, -1, elsewhere), 0);

  // Comparing with a sorted vector expects pids_named to give exactly these two pids, in ascending
  // order, leaving out the one run for the other folder.
  std::vector<std::uint32_t> expected{here, same};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids_named("Ombrix.exe"), expected);

  // These processes were started detached, not through ChildProcess, so they are ended by signal
  // and the test waits until kill(pid, 0) fails for each.
  for (std::uint32_t pid : {here, same, elsewhere}) kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_TRUE(testfix::eventually([&] {
    for (std::uint32_t pid : {here, same, elsewhere})
      if (::kill(static_cast<pid_t>(pid), 0) == 0) return false;
    return true;
  }));
}

// Another user's program named like ours, run for our machine folder, is
// not one of ours (it would keep our server from starting), even when it
// made itself not dumpable so that its /proc entries belong to root.
TEST(ProcessList, HoldsNoProgramOfAnotherUser) {
  // other_user() gives 0 when no other user can be acted as, and then the test is skipped.
  if (testfix::other_user() == 0) GTEST_SKIP() << "not root: cannot act as another user";
  platformtest::TempDir dir;
  // The folder and the program must be open to the other user, who runs the same file.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  const std::string program = join_path(dir.path, "Ombrix.exe");
  ASSERT_TRUE(copy_file(TEST_LOOP_EXE, program));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  testfix::ChildProcess mine, plain, undumpable;
  ASSERT_TRUE(mine.start(program, {}));
  // kSetpriv with as_other_user runs the program under the other user's identity.
  ASSERT_TRUE(plain.start(testfix::kSetpriv, testfix::as_other_user({program})));
  ASSERT_TRUE(undumpable.start(testfix::kSetpriv, testfix::as_other_user({program, "undumpable"})));
  // All three must be running before the list is read.
  for (auto* child : {&mine, &plain, &undumpable}) ASSERT_EQ(child->readLine(), "ready\n");

  const auto pids = pids_named("Ombrix.exe");
  EXPECT_TRUE(holds(pids, static_cast<std::uint32_t>(mine.pid())));
  EXPECT_FALSE(holds(pids, static_cast<std::uint32_t>(plain.pid())));
  EXPECT_FALSE(holds(pids, static_cast<std::uint32_t>(undumpable.pid())));
}

TEST(ProcessList, AProcessIsKnownByPidAndStartTime) {
  const ProcessIdentity me = current_process();
  EXPECT_EQ(me.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(process_running(me));
  // The right pid with a different start time must read as not running; that is how a pid reused
  // by a later process is told apart.
  EXPECT_FALSE(process_running({me.pid, me.start_time + 1})) << "a later process with the same pid";

  // The child sends its ProcessIdentity back as raw bytes; after fork both sides share the
  // struct's layout.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    const ProcessIdentity self = current_process();
    (void)write(report[1], &self, sizeof self);
    // The child waits in pause until it is killed, so it is still running while checked.
    pause();
    _exit(0);
  }
  ProcessIdentity other{};
  ASSERT_EQ(read(report[0], &other, sizeof other), static_cast<ssize_t>(sizeof other));
  EXPECT_EQ(other.pid, static_cast<std::uint32_t>(child));
  EXPECT_TRUE(process_running(other));
  kill(child, SIGKILL);
  // Before waitpid the killed child is a zombie, and process_running must already report it as
  // ended.
  EXPECT_TRUE(testfix::eventually([&] { return !process_running(other); })) << "a zombie has ended";
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(process_running(other));
}

TEST(StartDetached, RunsInItsOwnSessionWithOnlyThePassedDescriptor) {
  platformtest::TempDir dir;
  const std::string out = join_path(dir.path, "out");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Descriptor 50 is a copy of standard input made without close-on-exec, and the script lists its
  // own descriptors to show that 50 is not among them.
  const int inherited = dup2(0, 50);  // without close-on-exec: must not reach the new process
  ASSERT_EQ(inherited, 50);
  // The script writes field 6 of its /proc stat line (the session id), its working folder and the
  // variable, then its descriptor list, then signals on descriptor 3.
  const std::string script = "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) cwd=$(pwd) var=$PELDA_DETACHED_TEST\" > '" +
                             out + "'; ls /proc/$$/fd >> '" + out + "'; echo done >&3";
  std::uint32_t pid = 0;
  // The write end of the pipe is the one descriptor handed on; the script expects it as descriptor
  // 3.
  ASSERT_EQ(start_detached("/bin/sh", {"-c", script}, {"PELDA_DETACHED_TEST=given"}, pipe_fds[1], pid), 0);
  // Closing our copies of the write end means the read below gets end of file instead of blocking
  // if the script never writes.
  close(inherited);
  close(pipe_fds[1]);
  char reply[8] = {};
  // "done\n" is exactly 5 bytes.
  ASSERT_EQ(read(pipe_fds[0], reply, 5), 5);
  close(pipe_fds[0]);
  EXPECT_STREQ(reply, "done\n");
  EXPECT_GT(pid, 0u);
  const std::string text = read_file(out).value_or("");
  // The trailing space keeps, for example, sid=12 from matching inside sid=123.
  const std::string sid = "sid=" + std::to_string(getsid(0)) + " ";
  EXPECT_EQ(text.find(sid), std::string::npos) << "a session of its own: " << text;
  EXPECT_NE(text.find(" cwd=/ var=given\n"), std::string::npos) << text;
  // The newlines on both sides make 3 match only as a whole line of the descriptor list.
  EXPECT_NE(text.find("\n3\n"), std::string::npos) << "the passed descriptor: " << text;
  EXPECT_EQ(text.find("\n50\n"), std::string::npos) << text;

  const std::string not_a_program = join_path(dir.path, "data.txt");
  ASSERT_TRUE(write_file_atomic(not_a_program, "text", 0644));
  // start_detached returns an errno value: ENOENT for a path that does not exist, EACCES for a
  // file that is not executable.
  EXPECT_EQ(start_detached("/nonexistent/program", {}, {}, -1, pid), ENOENT);
  EXPECT_EQ(start_detached(not_a_program, {}, {}, -1, pid), EACCES);
}

TEST(NamedMutex, TellsWhetherSomebodyHadItOpen) {
  NamedMutex first;
  ASSERT_TRUE(first.open("3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08"));
  EXPECT_FALSE(first.already_existed());
  NamedMutex second;
  ASSERT_TRUE(second.open("3f6a2c1e-9b47-4d85-a0c2-7e19d4b65f08"));
  EXPECT_TRUE(second.already_existed()) << "in this process, and without regard to case";
  first.close();
  second.close();

  // Held by another process until that process ends, however it ends.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    NamedMutex held;
    const char byte = held.open("Shared") && !held.already_existed() ? 'y' : 'n';
    (void)write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  NamedMutex mine;
  ASSERT_TRUE(mine.open("Shared"));
  EXPECT_TRUE(mine.already_existed());
  mine.close();
  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(mine.open("Shared"));
  EXPECT_FALSE(mine.already_existed());

  for (const char* bad : {"", "..", "a/b", "Global\\Name", "a:b"}) EXPECT_FALSE(NamedMutex().open(bad)) << bad;
}

TEST(ProgramPath, IsTheRunningProgramsFile) {
  EXPECT_EQ(base_name(program_path()), "platform_tests");
  EXPECT_EQ(program_dir(), dir_of(program_path()));
  EXPECT_TRUE(file_exists(program_path()));
}
