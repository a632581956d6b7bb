/*
 * Checks the configuration records on their own: how ItemConfig splits an id into parts, how
 * DeviceConfig reads its null-terminated name/value attribute list, when a device counts as
 * active, and what ConfigRepository holds before any file is read and after release(). Each record
 * is built straight from an attribute array.
 */
#include <string>
#include <vector>

#include "server/tests/config_fixture.h"

namespace {

using RecordsTest = ConfigTest;

// splitId appends to the list it is given rather than replacing it. The leading "existing" entry
// shows this, and every expected result starts with it.
std::vector<std::string> parts(const char* id) {
  const char* attributes[] = {"id", id, "datatype", "string", nullptr};
  SOCmnPointer<ItemConfig> item = SOCmnNew<ItemConfig>(attributes);
  SOCmnStringList list;
  list.add("existing");
  item->splitId(list);
  std::vector<std::string> out;
  for (const SOCmnString& p : list) out.push_back(p.str());
  return out;
}

TEST_F(RecordsTest, SplitIdKeepsTheNonEmptyPartsInOrder) {
  struct Case {
    const char* id;
    std::vector<std::string> expected;
  };
  // Empty parts vanish wherever they are, so "..." adds nothing.
  const Case cases[] = {
      {"Weight.Net.Value", {"existing", "Weight", "Net", "Value"}},
      {".Weight..Net.", {"existing", "Weight", "Net"}},
      {"Value", {"existing", "Value"}},
      {"...", {"existing"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parts(c.id), c.expected) << c.id;
}

TEST_F(RecordsTest, AttributesMatchWithoutCaseAndTheLaterValueWins) {
  // Names match whatever their case. "Name" B2 comes after "NAME" B1 and wins, and "unknown" is
  // ignored without a warning.
  const char* attributes[] = {"NAME",   "B1",          "DeviceType", "Qtav", "PORT", "COM1", "modus",
                              "/b9600", "annotation",  "x",          "Name", "B2",   "unknown", "ignored",
                              nullptr};
  // The deviceType "Qtav" is looked up among the types read here, so this read must come before
  // the record is built.
  ASSERT_TRUE(read(kTwoTypes));
  SOCmnPointer<DeviceConfig> device = SOCmnNew<DeviceConfig>(attributes);
  EXPECT_TRUE(device->isValid());
  EXPECT_EQ(device->getName(), "B2");
  EXPECT_EQ(device->getDeviceType()->getCommunicationLib(), "Qtavlink.dll");
  EXPECT_EQ(device->getPort(), "COM1");
  EXPECT_TRUE(warnings().empty());
}

// Only "false", in any case, turns a device off. "0", "no" and a missing attribute all leave it
// active, although a record with no attributes is not valid.
TEST_F(RecordsTest, ActivationIsOffOnlyForFalseInAnyCase) {
  const struct {
    const char* activate;
    bool active;
  } cases[] = {{"false", false}, {"FALSE", false}, {"False", false}, {"true", true}, {"0", true}, {"no", true}};
  for (const auto& c : cases) {
    const char* attributes[] = {"activate", c.activate, nullptr};
    EXPECT_EQ(SOCmnNew<DeviceConfig>(attributes)->isActive(), c.active) << c.activate;
  }
  const char* none[] = {nullptr};
  EXPECT_TRUE(SOCmnNew<DeviceConfig>(none)->isActive());
  EXPECT_FALSE(SOCmnNew<DeviceConfig>(none)->isValid());
  EXPECT_TRUE(warnings().empty());  // missing attributes are not reported by the record
}

// repo() gives the shared repository, and its defaults hold before any file is read. An error
// number without an error config reads back as its digits. release() drops the instance, so the
// next repo() starts over and the port set to 1 is lost.
TEST_F(RecordsTest, RepositoryStartsEmptyWithDefaultsAndIsNewAfterRelease) {
  ConfigRepository* first = &repo();
  EXPECT_EQ(repo().getReceiverPath(), "Kelvaring/PELDA");
  EXPECT_EQ(repo().getIpPort(), 8087);
  EXPECT_TRUE(repo().getErrorConfig().isNull());
  EXPECT_TRUE(repo().getDevices().isEmpty());
  SOCmnString text;
  repo().getErrorString(307, text);
  EXPECT_EQ(text, "307");
  repo().setIpPort(1);
  ConfigRepository::release();
  EXPECT_EQ(repo().getIpPort(), 8087);
  (void)first;
}

}  // namespace
