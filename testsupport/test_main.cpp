// Runs the tests of one program on a private stand-in machine: a fresh
// PELDA_MACHINE_DIR that is removed afterwards (unless PELDA_KEEP_MACHINE_DIR
// is set, for looking at what a failing test left behind).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string machine = plat::make_private_temp_dir("pelda-test-");
  if (machine.empty()) {
    std::fprintf(stderr, "cannot create a private machine folder\n");
    return 2;
  }
  setenv("PELDA_MACHINE_DIR", machine.c_str(), 1);
  int rc = RUN_ALL_TESTS();
  if (!std::getenv("PELDA_KEEP_MACHINE_DIR")) plat::remove_tree(machine);
  return rc;
}
