/*
 * Checks where configuration files live and how number text is read. It covers the configuration
 * folder's path, how folder and name are joined, the order in which findConfigFile searches the
 * configuration folder and the working folder, and the base-detecting, clamping readers for 32-bit
 * values and ports.
 */
#include <string>

#include "server/config_files.h"
#include "server/tests/config_fixture.h"

namespace {

using ConfigFilesTest = ConfigTest;

TEST_F(ConfigFilesTest, TheConfigurationFolderIsBelowTheCommonDataFolder) {
  EXPECT_EQ(getConfigFolder(), SOCmnString(plat::program_data_dir() + "/Kelvaring/PeldaOPC"));
  EXPECT_EQ(joinConfigPath("a/", "b"), "a/b");
  EXPECT_EQ(joinConfigPath("a\\", "b"), "a\\b");
  EXPECT_EQ(joinConfigPath("a", "b"), "a/b");
  EXPECT_EQ(joinConfigPath("", "b"), "b");
}

TEST_F(ConfigFilesTest, FindsTheFileInTheConfigurationFolderThenInTheWorkingFolder) {
  std::string folder = getConfigFolder().str();
  ASSERT_TRUE(plat::make_dirs(folder));
  std::string program = plat::machine_dir() + "/program";
  // A folder named errcfg.xml is a path that exists but is not a file, and the lookup below must
  // still return empty for it.
  ASSERT_TRUE(plat::make_dirs(program + "/errcfg.xml"));  // a folder of that name does not count
  ASSERT_TRUE(plat::write_file_atomic(program + "/devcfg.xml", "<c/>"));
  ASSERT_TRUE(plat::write_file_atomic(program + "/typecfg.xml", "<c/>"));
  ASSERT_TRUE(plat::write_file_atomic(folder + "/typecfg.xml", "<c/>"));
  std::string before = plat::current_dir();
  ASSERT_TRUE(plat::change_dir(program));

  // typecfg.xml exists in both places, so the configuration folder wins; a file found only in the
  // working folder comes back as a relative ./ path.
  EXPECT_EQ(findConfigFile("typecfg.xml"), SOCmnString(folder + "/typecfg.xml"));
  EXPECT_EQ(findConfigFile("devcfg.xml"), "./devcfg.xml");  // only in the program's folder
  EXPECT_EQ(findConfigFile("errcfg.xml"), "");
  EXPECT_EQ(findConfigFile("missing.xml"), "");

  ASSERT_TRUE(plat::change_dir(before));
}

TEST_F(ConfigFilesTest, NumbersReadWithAutomaticBaseAndSaturate) {
  const struct {
    const char* text;
    std::uint32_t value;
  } unsigned32[] = {{"0", 0},          {"1000000", 1000000},      {"0x1F97", 0x1F97}, {"0XFF", 255},
                    {"017", 15},       {"0xffffffff", 0xFFFFFFFF}, {"4294967296", 0xFFFFFFFF},
                    {"-1", 0xFFFFFFFF}, {"-2", 0xFFFFFFFE},        {"-99999999999", 0xFFFFFFFF},
                    {"12abc", 12},     {"", 0},                   {"--1", 0},         {"99999999999999999999999", 0xFFFFFFFF}};
  // The table expects 0x for hexadecimal and a leading 0 for octal, a minus to negate modulo 2^32
  // (-2 gives 0xFFFFFFFE), overflow to clamp at 0xFFFFFFFF, and reading to stop at the first
  // non-digit.
  for (const auto& c : unsigned32) EXPECT_EQ(readUnsigned32(c.text), c.value) << c.text;

  const struct {
    const char* text;
    std::uint16_t port;
  } ports[] = {{"8087", 8087}, {"0x1F97", 8087}, {"073", 59},    {"73623", 8087}, {"65536", 0},
               {"-1", 65535},  {"2147483648", 65535}, {"-2147483649", 0}, {"x", 0}};
  // The expected ports match clamping to the signed 32-bit range and then keeping the low 16 bits:
  // 73623 - 65536 = 8087, 2147483648 clamps to 0x7FFFFFFF and gives 65535, and -2147483649 clamps
  // to 0x80000000 and gives 0.
  for (const auto& c : ports) EXPECT_EQ(readPort(c.text), c.port) << c.text;
}

}  // namespace
