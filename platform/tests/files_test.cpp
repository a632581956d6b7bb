#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/machine.h"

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
  ASSERT_TRUE(plat::write_file_atomic(path, "second"));
  EXPECT_EQ(plat::read_file(path).value_or(""), "second");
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
  FILE* old = std::fopen(to.c_str(), "rb");
  ASSERT_NE(old, nullptr);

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
  EXPECT_FALSE(plat::copy_file_atomic(dir, to));
  EXPECT_EQ(plat::read_file(to).value_or(""), std::string(200000, 'n'));
  EXPECT_EQ(plat::list_dir(dir), (std::vector<std::string>{"copy.dll", "new.dll"}));
  plat::remove_tree(dir);
}

TEST(Files, ALockThatIsNotToWaitTellsItsHolderIsBusy) {
  const std::string dir = plat::make_private_temp_dir("files-test-");
  ASSERT_FALSE(dir.empty());
  const std::string path = plat::join_path(dir, "owner.lock");
  {
    plat::FileLock owner(path, true, 0600, plat::LockWait::no_wait);
    ASSERT_TRUE(owner.held());
    EXPECT_TRUE(owner.write_content("a longer first owner\n"));
    EXPECT_TRUE(owner.write_content("4242\n"));
    EXPECT_EQ(plat::read_file(path), "4242\n") << "the content replaced in place";
    for (bool exclusive : {true, false}) {
      plat::FileLock later(path, exclusive, 0600, plat::LockWait::no_wait);
      EXPECT_FALSE(later.held());
      EXPECT_TRUE(later.busy());
      EXPECT_FALSE(later.write_content("1\n"));
    }
  }
  plat::FileLock next(path, true, 0600, plat::LockWait::no_wait);
  EXPECT_TRUE(next.held()) << "the owner let go";
  plat::FileLock nowhere(plat::join_path(dir, "missing/owner.lock"), true, 0600, plat::LockWait::no_wait);
  EXPECT_FALSE(nowhere.held());
  EXPECT_FALSE(nowhere.busy());
  plat::remove_tree(dir);
}

TEST(Files, PrivateTempDirIsOnlyOurs) {
  std::string dir = plat::make_private_temp_dir("files-test-");
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  plat::remove_tree(dir);
}

TEST(Files, PathParts) {
  EXPECT_EQ(plat::dir_of("/a/b/c.dll"), "/a/b");
  EXPECT_EQ(plat::dir_of("c.dll"), "");
  EXPECT_EQ(plat::base_name("/a/b/c.dll"), "c.dll");
  EXPECT_EQ(plat::join_path("/a/", "b"), "/a/b");
}

TEST(Files, NamesAreFoundWithoutRegardToCase) {
  const std::string dir = plat::make_private_temp_dir("find-name-");
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(dir, "Qtavlink.dll"), "x"));
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(dir, "tlqlink.dll"), "x"));
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(dir, "TLQLINK.DLL"), "x"));
  for (const char* name : {"Qtavlink.dll", "qtavlink.dll", "QTAVLINK.DLL"}) EXPECT_EQ(plat::find_name(dir, name), "Qtavlink.dll");
  // An exact name wins over one that differs in case; no match leaves the name.
  EXPECT_EQ(plat::find_name(dir, "TLQLINK.DLL"), "TLQLINK.DLL");
  EXPECT_EQ(plat::find_name(dir, "tlqlink.dll"), "tlqlink.dll");
  EXPECT_EQ(plat::find_name(dir, "Other.dll"), "Other.dll");
  EXPECT_EQ(plat::find_name(dir + "/missing", "Qtavlink.dll"), "Qtavlink.dll");
  plat::remove_tree(dir);
}

TEST(Machine, SubFoldersLiveBelowTheMachineFolder) {
  std::string machine = std::getenv("PELDA_MACHINE_DIR");
  EXPECT_EQ(plat::machine_dir(), machine);
  EXPECT_EQ(plat::program_data_dir(), machine + "/ProgramData");
  EXPECT_TRUE(plat::is_directory(plat::ports_dir()));
  struct stat st{};
  ASSERT_EQ(stat(plat::run_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
