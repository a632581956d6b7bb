/*
 * Checks the dynamic library loader. Two copies of one module file, opened under different paths,
 * each keep their own counter and report their own path. A bare name and a missing file are both
 * refused with an error text, and a symbol lookup after a failed open gives null.
 */
#include <gtest/gtest.h>

#include "platform/dynlib.h"
#include "platform/files.h"

namespace {
using CounterNext = int (*)();
}

TEST(DynLib, TwoCopiesOfOneFileAreIndependentInstances) {
  std::string dir = plat::make_private_temp_dir("dynlib-test-");
  std::string a = plat::join_path(dir, "copy_1.dll"), b = plat::join_path(dir, "copy_2.dll");
  ASSERT_TRUE(plat::copy_file(TEST_MODULE_PATH, a));
  ASSERT_TRUE(plat::copy_file(TEST_MODULE_PATH, b));
  plat::DynLib la, lb;
  ASSERT_TRUE(la.open(a)) << la.error();
  ASSERT_TRUE(lb.open(b)) << lb.error();
  auto na = la.function<CounterNext>("counter_next");
  auto nb = lb.function<CounterNext>("counter_next");
  ASSERT_NE(na, nullptr);
  EXPECT_EQ(na(), 1);
  EXPECT_EQ(na(), 2);
  EXPECT_EQ(nb(), 1);
  // The function pointer maps back to the second copy's file, not the first one's.
  EXPECT_EQ(plat::module_path_of(reinterpret_cast<void*>(nb)), b);
  plat::remove_tree(dir);
}

TEST(DynLib, RefusesBareNamesAndReportsMissingFiles) {
  plat::DynLib lib;
  EXPECT_FALSE(lib.open("libc.so.6"));  // no search path
  EXPECT_FALSE(lib.open("/nonexistent/x.dll"));
  EXPECT_FALSE(lib.error().empty());
  EXPECT_EQ(lib.symbol("x"), nullptr);
}
