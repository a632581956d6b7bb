/*
 * Tests the file and machine-folder helpers: name checks, writes and copies that replace a file by
 * a whole new one, the removal of temporaries left by killed replaces, non-waiting file locks,
 * case-blind name lookup, and the checks that refuse a machine folder another user could prepare.
 * Most tests work in a fresh private temporary folder and remove it at the end. The leftover test
 * forks children that block on a FIFO in the middle of a copy, so their temporary files can be
 * seen and then left behind by SIGKILL. Cases that must hand a file to another user run only when
 * testfix::other_user() gives a non-zero uid and are skipped otherwise.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/tests/helpers.h"

// The table pairs names with the expected verdict: empty, dot, dot-dot, any slash or backslash, a
// drive-style colon and a newline are refused, while a name that only starts with two dots is
// accepted.
TEST(Files, PlainFileNames) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {
      {"proto.txt", true}, {"a b.pro", true}, {"", false},         {".", false},
      {"..", false},       {"../x", false},   {"dir/x", false},    {"dir\\x", false},
      {"/etc/passwd", false}, {"C:x", false}, {"x\ny", false},    {"..hidden", true},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::is_plain_file_name(c.name), c.plain) << c.name;
}

TEST(Files, AtomicWriteReplacesTheWholeFile) {
  std::string dir = plat::make_private_temp_dir("files-test-");
  ASSERT_FALSE(dir.empty());
  std::string path = plat::join_path(dir, "config.xml");
  ASSERT_TRUE(plat::write_file_atomic(path, "first version, longer"));
  // The second write is shorter than the first, so reading back exactly "second" shows no tail of
  // the longer text survives.
  ASSERT_TRUE(plat::write_file_atomic(path, "second"));
  EXPECT_EQ(plat::read_file(path).value_or(""), "second");
  // The listing holds only the target, so no temporary file is left beside it.
  EXPECT_EQ(plat::list_dir(dir), std::vector<std::string>{"config.xml"});  // no temporary left
  plat::remove_tree(dir);
}

TEST(Files, AtomicCopyLeavesAnOpenOldFileAlone) {
  std::string dir = plat::make_private_temp_dir("files-test-");
  ASSERT_FALSE(dir.empty());
  std::string from = plat::join_path(dir, "new.dll");
  std::string to = plat::join_path(dir, "copy.dll");
  ASSERT_TRUE(plat::write_file_atomic(from, std::string(200000, 'n')));
  ASSERT_TRUE(plat::write_file_atomic(to, "old content"));
  // The old file is opened before the copy; this stream still reads the 11 bytes of "old content"
  // afterwards, so the copy put a new file in place rather than writing into the one already open.
  FILE* old = std::fopen(to.c_str(), "rb");
  ASSERT_NE(old, nullptr);

  // The mode argument 0700 becomes the permission bits of the new file, checked with stat below.
  ASSERT_TRUE(plat::copy_file_atomic(from, to, 0700));
  EXPECT_EQ(plat::read_file(to).value_or(""), std::string(200000, 'n'));
  char seen[32] = {};
  EXPECT_EQ(std::fread(seen, 1, sizeof seen, old), 11u);
  EXPECT_STREQ(seen, "old content");  // whoever had the old file keeps its bytes
  std::fclose(old);
  struct stat st{};
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A source that cannot be read changes nothing and leaves no temporary file.
  EXPECT_FALSE(plat::copy_file_atomic(plat::join_path(dir, "missing.dll"), to));
  // A folder given as the source fails the same way as a missing file.
  EXPECT_FALSE(plat::copy_file_atomic(dir, to));
  EXPECT_EQ(plat::read_file(to).value_or(""), std::string(200000, 'n'));
  // Only the two real files remain, so neither failed copy left a temporary behind.
  EXPECT_EQ(plat::list_dir(dir), (std::vector<std::string>{"copy.dll", "new.dll"}));
  plat::remove_tree(dir);
}

namespace {

// A process that copies a pipe into `to` with copy_file_atomic: the copy
// waits in the middle of its replace until the pipe is written or the
// process is killed.
struct CopyingProcess {
  // Stays -1 until fork is called, and is -1 if fork fails.
  pid_t pid = -1;
  // Write end of the FIFO, held open for as long as the child should keep waiting.
  int pipeIn = -1;

  // Forks first, so the child is the one that opens the FIFO for reading inside copy_file_atomic.
  // The parent's write-only open blocks until that reader exists. The four bytes are written but
  // the pipe is left open, so the child reads them and then waits for more instead of seeing end
  // of file.
  bool start(const std::string& fifo, const std::string& to) {
    pid = ::fork();
    // _exit skips atexit handlers and the test framework's teardown in the child; status 0 means
    // the copy succeeded.
    if (pid == 0) _exit(plat::copy_file_atomic(fifo, to) ? 0 : 1);
    pipeIn = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    return pid > 0 && pipeIn >= 0 && ::write(pipeIn, "part", 4) == 4;
  }
  // SIGKILL gives the copy no chance to clean up, so its temporary stays; waitpid reaps the child
  // before the write end is closed.
  void kill() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipeIn);
  }
};

// The names in `dir` other than `known`, which are the replaces' temporaries.
std::vector<std::string> temporaries(const std::string& dir, const std::vector<std::string>& known) {
  std::vector<std::string> names;
  for (const std::string& name : plat::list_dir(dir))
    if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
  return names;
}

}  // namespace

// Replaces killed half-way leave their temporary files; the next replace of
// the same file removes them, and removing the leftovers of a folder takes
// every file's, but the temporary file of a replace that still runs stays.
TEST(Files, ReplacesRemoveTheLeftoversOfKilledOnes) {
  const std::string dir = plat::make_private_temp_dir("files-test-");
  ASSERT_FALSE(dir.empty());
  const std::string fifo = plat::join_path(dir, "source");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> known{"a.dll", "b.dll", "source"};
  // Starts a copy into `target` and waits for its temporary file: its name.
  auto startCopy = [&](CopyingProcess& copy, const char* target) {
    // Temporaries already present, including earlier killed copies' files, are remembered so only
    // the new copy's file is returned.
    const std::vector<std::string> before = temporaries(dir, known);
    if (!copy.start(fifo, plat::join_path(dir, target))) return std::string();
    // Polls every 10 ms for up to 3000 rounds, about 30 s. An empty string means the child did not
    // start or never made its file.
    for (int i = 0; i < 3000; ++i) {
      for (const std::string& name : temporaries(dir, known))
        if (std::find(before.begin(), before.end(), name) == before.end()) return name;
      ::usleep(10000);
    }
    return std::string();
  };
  using Names = std::vector<std::string>;
  // running is killed only at the end, so it stands for a replace still in progress.
  CopyingProcess first, second, third, running;
  const std::string t1 = startCopy(first, "a.dll");
  ASSERT_FALSE(t1.empty());
  first.kill();
  // t1 is still present when this copy starts, but it is in `before`, so it cannot end the wait
  // early.
  const std::string t2 = startCopy(second, "a.dll");
  ASSERT_FALSE(t2.empty());
  second.kill();
  EXPECT_EQ(temporaries(dir, known), Names{t2}) << "the second copy of a.dll removed the first one's file";
  const std::string t3 = startCopy(third, "b.dll");
  ASSERT_FALSE(t3.empty());
  third.kill();
  EXPECT_EQ(temporaries(dir, known).size(), 2u) << "a copy of b.dll leaves a.dll's alone";
  const std::string t4 = startCopy(running, "a.dll");
  ASSERT_FALSE(t4.empty());
  // t3 survives because it belongs to b.dll, and t4 is the running copy's own file.
  Names expected{t3, t4};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(temporaries(dir, known), expected);

  // The folder-wide removal must take t3, a dead copy's file, but leave t4, whose copy is still
  // running.
  plat::remove_replace_leftovers(dir);
  EXPECT_EQ(temporaries(dir, known), Names{t4}) << "the running copy keeps its file";
  // A whole write of a.dll, the same target as the running copy, still leaves t4 alone.
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(dir, "a.dll"), "whole"));
  EXPECT_EQ(temporaries(dir, known), Names{t4});
  EXPECT_EQ(plat::read_file(plat::join_path(dir, "a.dll")), "whole");

  running.kill();
  // Once running is killed t4 is an ordinary leftover. b.dll never appears because each copy into
  // it was killed.
  plat::remove_replace_leftovers(dir);
  EXPECT_EQ(plat::list_dir(dir), (Names{"a.dll", "source"}));
  plat::remove_tree(dir);
}

TEST(Files, ALockThatIsNotToWaitTellsItsHolderIsBusy) {
  const std::string dir = plat::make_private_temp_dir("files-test-");
  ASSERT_FALSE(dir.empty());
  const std::string path = plat::join_path(dir, "owner.lock");
  {
    // true asks for an exclusive lock, 0600 is the lock file's mode, and no_wait fails at once if
    // another holder exists.
    plat::FileLock owner(path, true, 0600, plat::LockWait::no_wait);
    ASSERT_TRUE(owner.held());
    // A longer text followed by a shorter one must leave exactly the shorter text, with no tail of
    // the first.
    EXPECT_TRUE(owner.write_content("a longer first owner\n"));
    EXPECT_TRUE(owner.write_content("4242\n"));
    EXPECT_EQ(plat::read_file(path), "4242\n") << "the content replaced in place";
    // Both an exclusive and a shared request are refused while the owner holds the lock. They
    // report busy rather than a plain failure, and a lock that is not held may not write the
    // content.
    for (bool exclusive : {true, false}) {
      plat::FileLock later(path, exclusive, 0600, plat::LockWait::no_wait);
      EXPECT_FALSE(later.held());
      EXPECT_TRUE(later.busy());
      EXPECT_FALSE(later.write_content("1\n"));
    }
  }
  // The inner block has ended and destroyed owner, which releases its lock, so a fresh exclusive
  // lock succeeds.
  plat::FileLock next(path, true, 0600, plat::LockWait::no_wait);
  EXPECT_TRUE(next.held()) << "the owner let go";
  // A lock in a folder that does not exist fails without being busy: busy only means that someone
  // else holds the lock.
  plat::FileLock nowhere(plat::join_path(dir, "missing/owner.lock"), true, 0600, plat::LockWait::no_wait);
  EXPECT_FALSE(nowhere.held());
  EXPECT_FALSE(nowhere.busy());
  plat::remove_tree(dir);
}

TEST(Files, PrivateTempDirIsOnlyOurs) {
  std::string dir = plat::make_private_temp_dir("files-test-");
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Mode 0700 gives no other user any access to the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  plat::remove_tree(dir);
}

TEST(Files, PathParts) {
  EXPECT_EQ(plat::dir_of("/a/b/c.dll"), "/a/b");
  // A bare name has an empty folder part, and join_path does not double the slash that "/a/"
  // already ends with.
  EXPECT_EQ(plat::dir_of("c.dll"), "");
  EXPECT_EQ(plat::base_name("/a/b/c.dll"), "c.dll");
  EXPECT_EQ(plat::join_path("/a/", "b"), "/a/b");
}

TEST(Files, NamesAreFoundWithoutRegardToCase) {
  const std::string dir = plat::make_private_temp_dir("find-name-");
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(dir, "Qtavlink.dll"), "x"));
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(dir, "tlqlink.dll"), "x"));
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(dir, "TLQLINK.DLL"), "x"));
  // Any spelling of the one case-variant file finds it as it is stored.
  for (const char* name : {"Qtavlink.dll", "qtavlink.dll", "QTAVLINK.DLL"}) EXPECT_EQ(plat::find_name(dir, name), "Qtavlink.dll");
  // An exact name wins over one that differs in case; no match leaves the name.
  EXPECT_EQ(plat::find_name(dir, "TLQLINK.DLL"), "TLQLINK.DLL");
  EXPECT_EQ(plat::find_name(dir, "tlqlink.dll"), "tlqlink.dll");
  EXPECT_EQ(plat::find_name(dir, "Other.dll"), "Other.dll");
  // A folder that does not exist also gives back the asked name, not an error.
  EXPECT_EQ(plat::find_name(dir + "/missing", "Qtavlink.dll"), "Qtavlink.dll");
  plat::remove_tree(dir);
}

TEST(Machine, SubFoldersLiveBelowTheMachineFolder) {
  // Reads the machine folder from the environment the tests run with; the other folders sit at
  // fixed places below it, and the run folder must be private (0700).
  std::string machine = std::getenv("PELDA_MACHINE_DIR");
  EXPECT_EQ(plat::machine_dir(), machine);
  EXPECT_EQ(plat::program_data_dir(), machine + "/ProgramData");
  EXPECT_TRUE(plat::is_directory(plat::ports_dir()));
  struct stat st{};
  ASSERT_EQ(stat(plat::run_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A trace or log opened for writing never follows a symbolic link, never
// blocks on a pipe put in its place, and never empties another user's file.
TEST(Files, OwnFilesAreNeitherReachedThroughALinkNorTakenFromAnotherUser) {
  platformtest::TempDir dir;
  const std::string victim = plat::join_path(dir.path, "victim");
  const std::string path = plat::join_path(dir.path, "trace.trc");
  // Opens the path through open_own_file and writes three bytes; true only if both the open and
  // the close succeed. append adds to the end instead of starting over.
  auto write_through = [&](bool append) {
    std::FILE* file = plat::open_own_file(path, append);
    if (!file) return false;
    std::fputs("new", file);
    return std::fclose(file) == 0;
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool opens;
    // What the path reads after a write ("w"), then after an append ("a");
    // null for a pipe, which is not read.
    const char* written;
    const char* appended;
  };
  // A zero here is taken to mean the test is not running as root, and the case that needs chown is
  // skipped.
  const std::uint32_t other = testfix::other_user();
  const Case cases[] = {
      {"missing", [] {}, true, "new", "newnew"},
      {"own file", [&] { ASSERT_TRUE(plat::write_file_atomic(path, "old")); }, true, "new", "newnew"},
      {"link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }, false, "precious", "precious"},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, false, nullptr, nullptr},
      {"another user's file",
       [&] {
         // The file is written with mode 0666 and then given to the other user, so only its owner,
         // not its permissions, can stop the open; it must still read "old", neither emptied nor
         // appended to.
         ASSERT_TRUE(plat::write_file_atomic(path, "old", 0666));
         ASSERT_EQ(::chown(path.c_str(), other, other), 0);
       },
       false, "old", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's file" && other == 0) {
      std::puts("not root: the case of another user's file is left out");
      continue;
    }
    // Each case starts with a fresh victim and nothing at the path, because earlier cases leave a
    // link, a FIFO or a file there.
    ASSERT_TRUE(plat::write_file_atomic(victim, "precious"));
    plat::remove_file(path);
    c.prepare();
    // The write runs before the append, so the missing and own-file cases read "new" and then
    // "newnew".
    EXPECT_EQ(write_through(false), c.opens);
    if (c.written) {
      EXPECT_EQ(plat::read_file(path).value_or(""), c.written);
    }
    EXPECT_EQ(write_through(true), c.opens);
    if (c.appended) {
      EXPECT_EQ(plat::read_file(path).value_or(""), c.appended);
    }
    // Checked in every case, so a followed link would show here even when the open reports
    // failure.
    EXPECT_EQ(plat::read_file(victim).value_or(""), "precious");
  }
}

TEST(Machine, WithoutHomeTheHomeFolderComesFromTheUserDatabase) {
  // An explicit folder wins. Uid 0 gets the system-wide folder even with a HOME. An empty override
  // counts as unset, so HOME is used.
  EXPECT_EQ(plat::machine_dir_for("/m", nullptr, 1000), "/m");
  EXPECT_EQ(plat::machine_dir_for(nullptr, "/h", 0), "/var/lib/pelda");
  EXPECT_EQ(plat::machine_dir_for("", "/h", 1000), "/h/.local/share/pelda");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Both a missing and an empty HOME fall back to the home recorded in the password database,
  // taken here from the entry for nobody.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(plat::machine_dir_for(nullptr, home, nobody->pw_uid), std::string(nobody->pw_dir) + "/.local/share/pelda");
  }
  // Counts up from 54321 to the first uid with no password entry, so the last call has neither
  // HOME nor a database home and must give no folder.
  std::uint32_t unknown = 54321;
  while (::getpwuid(unknown)) ++unknown;
  EXPECT_EQ(plat::machine_dir_for(nullptr, nullptr, unknown), std::nullopt) << "never a folder under /tmp";
}

// A machine folder (or one of its folders) that another user could have
// prepared is refused with a message naming it, before anything in it is used.
TEST(Machine, AFolderOthersMayWriteOrOfAnotherUserIsRefused) {
  platformtest::TempDir dir;
  const std::string machine = plat::join_path(dir.path, "machine");
  ASSERT_TRUE(plat::make_dirs(machine, 0755));
  // An empty text means no objection; a fresh 0755 folder and a folder that does not exist are
  // both accepted.
  EXPECT_EQ(plat::unsafe_machine_folder(machine), "");
  EXPECT_EQ(plat::unsafe_machine_folder(plat::join_path(dir.path, "missing")), "");
  const std::string prefix = "The machine folder '" + machine + "' cannot be used: ";
  struct Case {
    unsigned mode;
    bool other_owner;
    std::string why;
  };
  const std::uint32_t other = testfix::other_user();
  // Group-writable (0775) and world-writable (0757) both count as writable by others. The expected
  // text for another owner says uid 0 for this user because that case runs only as root.
  const Case cases[] = {
      {0700, false, ""},
      {0775, false, prefix + "users other than its owner may write to it."},
      {0757, false, prefix + "users other than its owner may write to it."},
      {0755, true, prefix + "it belongs to user " + std::to_string(other) + ", neither to this user (0) nor to root."},
  };
  for (const Case& c : cases) {
    if (c.other_owner && other == 0) {
      std::puts("not root: the case of another user's folder is left out");
      continue;
    }
    ASSERT_EQ(::chmod(machine.c_str(), c.mode), 0);
    // A group of -1 leaves the group unchanged. Cases without another owner hand the folder back
    // to this user.
    ASSERT_EQ(::chown(machine.c_str(), c.other_owner ? other : ::geteuid(), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(plat::unsafe_machine_folder(machine), c.why) << std::oct << c.mode;
  }

  // A program refuses such a machine, and one whose registry/ is open to others.
  ASSERT_EQ(::chown(machine.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(machine.c_str(), 0777), 0);
  // env puts the machine folder into the program's environment. The program must stop with the
  // unusable-machine exit code and print exactly the refusal.
  auto net = platformtest::run("/usr/bin/env", {"PELDA_MACHINE_DIR=" + machine, NET_EXE, "start", "Any"});
  EXPECT_EQ(net.exit_code, plat::kUnusableMachineExit);
  EXPECT_EQ(net.output, prefix + "users other than its owner may write to it.\n");
  ASSERT_EQ(::chmod(machine.c_str(), 0755), 0);
  const std::string registry = plat::join_path(machine, "registry");
  ASSERT_TRUE(plat::make_dirs(registry, 0777));
  // The explicit chmod makes registry 0777 whatever the umask took from the mode passed to
  // make_dirs.
  ASSERT_EQ(::chmod(registry.c_str(), 0777), 0);
  net = platformtest::run("/usr/bin/env", {"PELDA_MACHINE_DIR=" + machine, NET_EXE, "start", "Any"});
  EXPECT_EQ(net.exit_code, plat::kUnusableMachineExit);
  // The refusal names registry itself, so subfolders are held to the same rule.
  EXPECT_NE(net.output.find("The machine folder '" + registry + "' cannot be used"), std::string::npos) << net.output;
}

// The folders on the way to a machine folder, and the targets of symbolic
// links on that way (the machine folder itself being one), are checked too:
// nobody else may be able to swap a folder or a link for one of their own.
TEST(Machine, FoldersOnTheWayAndLinksAreCheckedToo) {
  platformtest::TempDir dir;
  const std::string base = dir.path;
  const std::uint32_t other = testfix::other_user();
  // Makes a folder below base, then sets its mode and owner; an owner of -1 leaves the owner
  // unchanged.
  auto folder = [&](const std::string& name, unsigned mode, uid_t owner = static_cast<uid_t>(-1)) {
    const std::string path = plat::join_path(base, name);
    ASSERT_TRUE(plat::make_dirs(path, 0755));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  };
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), plat::join_path(base, name).c_str()), 0);
  };
  auto at = [&](const std::string& name) { return plat::join_path(base, name); };
  // "open" is writable by all, and "sticky" is too but with the sticky bit as on /tmp. The links
  // lead into these folders; "up" resolves against base, "open/link" sits inside the open folder,
  // and "loop" points at itself.
  folder("open", 0777);
  folder("open/machine", 0755);
  folder("sticky", 01777);
  folder("sticky/machine", 0755);
  folder("ours", 0755);
  folder("ours/machine", 0755);
  link(at("ours/machine"), "to-ours");
  link(at("open/machine"), "to-open");
  link("open", "up");  // relative
  link(at("ours/machine"), "open/link");
  link(at("loop"), "loop");
  const std::string open_way =
      "the folder '" + at("open") + "' on its way may be written by users other than its owner.";
  struct Case {
    const char* what;
    std::string machine;
    std::string why;  // after "The machine folder '<machine>' cannot be used: "; "" when it may be used
    bool needs_other = false;
  };
  // The sticky folder is accepted, because the sticky bit keeps others from renaming or deleting
  // entries they do not own. The dots case must resolve "." and ".." before the check and end at
  // ours/machine.
  std::vector<Case> cases = {
      {"below a folder open to all", at("open/machine"), open_way},
      {"below a sticky folder, as /tmp", at("sticky/machine"), ""},
      {"below folders of ours and root", at("ours/machine"), ""},
      {"a link to a folder of ours", at("to-ours"), ""},
      {"a link to a folder below one open to all", at("to-open"), open_way},
      {"a relative link on the way to a folder open to all", at("up/machine"), open_way},
      {"a link in a folder open to all", at("open/link"), open_way},
      {"links in a loop", at("loop"), "too many symbolic links lead to it."},
      {"dots on the way", at("ours/./../ours/machine/."), ""},
  };
  // Only with a usable other user are folders handed over: one on the way and one as a link
  // target.
  if (other != 0) {
    folder("theirs", 0755, other);
    folder("theirs/machine", 0755);
    folder("their-machine", 0755, other);
    link(at("their-machine"), "to-theirs");
    const std::string owner = "belongs to user " + std::to_string(other) + ", neither to this user (" +
                              std::to_string(::geteuid()) + ") nor to root.";
    cases.push_back({"below a folder of another user", at("theirs/machine"),
                     "the folder '" + at("theirs") + "' on its way " + owner, true});
    cases.push_back({"a link to a folder of another user", at("to-theirs"), "it " + owner, true});
  } else {
    std::puts("not root: the cases of another user's folders are left out");
  }
  for (const Case& c : cases) {
    // Each reason gets the common prefix with the machine as it was given, not the path it
    // resolves to.
    const std::string expected = c.why.empty() ? "" : "The machine folder '" + c.machine + "' cannot be used: " + c.why;
    EXPECT_EQ(plat::unsafe_machine_folder(c.machine), expected) << c.what;
  }

  // A program refuses such a machine before it uses anything in it.
  auto net = platformtest::run("/usr/bin/env", {"PELDA_MACHINE_DIR=" + at("up/machine"), NET_EXE, "start", "Any"});
  EXPECT_EQ(net.exit_code, plat::kUnusableMachineExit);
  EXPECT_EQ(net.output, "The machine folder '" + at("up/machine") + "' cannot be used: " + open_way + "\n");
}

// A user without HOME and without an entry in the user database gets no
// machine folder at all (it used to get one below /tmp that anyone could
// prepare).
TEST(Machine, AUserWithoutAHomeFolderGetsNone) {
  if (testfix::other_user() == 0) GTEST_SKIP() << "not root: cannot act as another user";
  // env -u drops HOME and the machine-folder variable before the program starts, so only the user
  // database could supply a folder, and for this user it supplies none.
  const auto net =
      platformtest::run_as_other_user("/usr/bin/env", {"-u", "HOME", "-u", "PELDA_MACHINE_DIR", NET_EXE, "start", "Any"});
  EXPECT_EQ(net.exit_code, plat::kUnusableMachineExit);
  EXPECT_EQ(net.output, "No machine folder: user " + std::to_string(testfix::other_user()) +
                            " has no home folder; set HOME or PELDA_MACHINE_DIR.\n");
}
