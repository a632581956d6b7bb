// The DCOM settings of the server's AppID across a registration switch.
#include <gtest/gtest.h>

#include "wizard/registry_backup.h"
#include "wizard/registry_key.h"

namespace {

// The tests create and delete this AppID key below HKEY_CLASSES_ROOT themselves.
const char* const kAppIdKey = "AppID\\{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}";
// The two payloads differ in content and length, so a swap of LaunchPermission and
// AccessPermission would be caught.
const std::vector<std::uint8_t> kLaunch{1, 2, 3};
const std::vector<std::uint8_t> kAccess{4, 5};

class RegistryBackupTest : public ::testing::Test {
 protected:
  // Each test starts with the AppID key created, so WriteAll can set values on it.
  void SetUp() override { ASSERT_TRUE(key.Create()); }

  void WriteAll() {
    ASSERT_TRUE(key.SetBinary("LaunchPermission", kLaunch));
    ASSERT_TRUE(key.SetBinary("AccessPermission", kAccess));
    ASSERT_TRUE(key.SetText("RunAs", "Interactive User"));
    ASSERT_TRUE(key.SetNumber("AuthenticationLevel", 2));
  }
  // What a registration switch does: the key rewritten without the values.
  void Rewrite() {
    // The handle is closed before the tree is deleted, and Create then makes an empty key under
    // the same name for Restore to fill.
    key.Close();
    ASSERT_EQ(plat::RegDeleteTreeA(plat::HKEY_CLASSES_ROOT, kAppIdKey), plat::ERROR_SUCCESS);
    ASSERT_TRUE(key.Create());
  }

  RegKey key{plat::HKEY_CLASSES_ROOT, kAppIdKey};
  RegistryBackup backup;
};

TEST_F(RegistryBackupTest, RestoreWritesWhatTheModeTakes) {
  struct Case {
    RegistrationMode mode;
    bool values;
    bool level;
  } cases[] = {{kNotRegistered, false, false}, {kRegisteredAsProgram, true, false}, {kRegisteredAsService, true, true}};
  WriteAll();
  // One Backup serves all three cases, because Restore leaves what the backup holds in place for
  // the next case.
  backup.Backup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Rewrite();
    backup.Restore(c.mode);
    EXPECT_EQ(key.QueryBinary("LaunchPermission").has_value(), c.values);
    if (c.values) {
      EXPECT_EQ(key.QueryBinary("LaunchPermission"), kLaunch);
      EXPECT_EQ(key.QueryBinary("AccessPermission"), kAccess);
      EXPECT_EQ(key.QueryText("RunAs"), "Interactive User");
    }
    EXPECT_EQ(key.QueryNumber("AuthenticationLevel"), c.level ? std::optional<std::uint32_t>(2) : std::nullopt);
  }
}

// The second Backup replaces the first, so values deleted in between stay gone, while
// AccessPermission, still present then, is written back.
TEST_F(RegistryBackupTest, AValueGoneSinceTheLastBackupIsNotWrittenBack) {
  WriteAll();
  backup.Backup();
  ASSERT_TRUE(key.DeleteValue("RunAs"));
  ASSERT_TRUE(key.DeleteValue("LaunchPermission"));
  ASSERT_TRUE(key.DeleteValue("AuthenticationLevel"));
  backup.Backup();
  Rewrite();
  backup.Restore(kRegisteredAsService);
  EXPECT_FALSE(key.HasValue("RunAs"));
  EXPECT_FALSE(key.HasValue("LaunchPermission"));
  EXPECT_FALSE(key.HasValue("AuthenticationLevel"));
  EXPECT_EQ(key.QueryBinary("AccessPermission"), kAccess);
}

TEST_F(RegistryBackupTest, NothingIsWrittenWithoutTheKey) {
  WriteAll();
  backup.Backup();
  key.Close();
  ASSERT_EQ(plat::RegDeleteTreeA(plat::HKEY_CLASSES_ROOT, kAppIdKey), plat::ERROR_SUCCESS);
  // With the key deleted and not recreated, Restore must not create it, even for the mode that
  // writes every value.
  backup.Restore(kRegisteredAsService);
  EXPECT_FALSE(key.Exists());
}

}  // namespace
