// The registration scripts: each runs its server program's registration
// from the script's own folder, whatever the caller's working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/files.h"
#include "platform/tests/helpers.h"

using namespace plat;

TEST(RegistrationScripts, RunTheServerProgramsFromTheirOwnFolder) {
  platformtest::TempDir install, elsewhere;
  // Each fake program appends its name, its working folder and its arguments to this record and
  // exits with 4, so the test sees which program ran, from where, and whether the exit code came
  // back.
  const std::string record = join_path(install.path, "record");
  for (const char* program : {"Ombrix.exe", "OmbrixService.exe"}) {
    const std::string path = join_path(install.path, program);
    ASSERT_TRUE(write_file_atomic(path, std::string("#!/bin/sh\necho \"") + program + " $PWD $*\" >> '" + record +
                                            "'\nexit 4\n",
                                  0755));
  }
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {{"ServiceReg.bat", "OmbrixService.exe"}, {"OutprocReg.bat", "Ombrix.exe"}};
  for (const auto& c : cases) {
    // The scripts are taken from the staging folder and must already be executable there.
    const std::string staged = join_path(PELDA_STAGE_BIN, c.script);
    struct stat st{};
    ASSERT_EQ(stat(staged.c_str(), &st), 0) << staged;
    EXPECT_EQ(st.st_mode & 0111, 0111u) << "staged executable";
    const std::string script = join_path(install.path, c.script);
    ASSERT_TRUE(copy_file(staged, script));
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    remove_file(record);
    // The working folder is elsewhere, so a script that relied on the caller's folder would not
    // find its program.
    auto result = platformtest::run(script, {}, elsewhere.path);
    EXPECT_EQ(result.exit_code, 4) << "the program's exit code";
    // One line per run: the program's name, the install folder as its $PWD, and the single
    // argument /regserver.
    EXPECT_EQ(read_file(record).value_or(""), std::string(c.expected) + " " + install.path + " /regserver\n");
  }
}
