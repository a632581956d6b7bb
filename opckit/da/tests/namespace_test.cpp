// The address space: placing branches and leaves, item ids, look-ups,
// browsing with filters, and the creator.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "opckit/da/client.h"
#include "opckit/da/name_filter.h"
#include "opckit/da/tests/test_space.h"

namespace {

// Builds root, B1, Weight and the leaf Value, and checks that an item id is the path of names
// joined by dots, that each element's parent is the branch it was added to, and that findTag and
// findNode resolve full ids to the matching element.
TEST(NameSpace, ItemIdsJoinNamesWithDots) {
  SODaSEntry entry;
  auto root = entry.getNameSpaceRoot();
  auto b1 = SOCmnNew<SODaSNode>(SOCmnString("B1"));
  ASSERT_TRUE(root->addBranch(b1));
  auto weight = SOCmnNew<SODaSNode>(SOCmnString("Weight"));
  ASSERT_TRUE(b1->addBranch(weight));
  auto tag = SOCmnNew<SODaSTag>();
  tag->setName("Value");
  ASSERT_TRUE(weight->addLeaf(tag));
  EXPECT_EQ(tag->getItemID(), "B1.Weight.Value");
  EXPECT_EQ(tag->getParentBranch().get(), weight.get());
  EXPECT_EQ(weight->getParentBranch().get(), b1.get());
  EXPECT_EQ(root->findTag("B1.Weight.Value").get(), tag.get());
  EXPECT_EQ(root->findNode("B1.Weight").get(), weight.get());
  EXPECT_FALSE(root->findTag("B1.weight.Value"));  // names compare exactly
  // "B1.Weight" names a branch, so findTag, which is expected to resolve leaves only, gives
  // nothing.
  EXPECT_FALSE(root->findTag("B1.Weight"));
  EXPECT_FALSE(tag->setName("Other"));  // placed elements keep their names
}

// Name clashes are checked per kind of child: a second branch "A" or a second leaf "A" is refused,
// an unnamed node or tag is refused, and a leaf already placed cannot be added under another
// branch.
TEST(NameSpace, RefusesEmptyAndDuplicateNames) {
  SODaSEntry entry;
  auto root = entry.getNameSpaceRoot();
  // A node built without a name has an empty name, which addBranch refuses.
  EXPECT_FALSE(root->addBranch(SOCmnNew<SODaSNode>()));
  ASSERT_TRUE(root->addBranch(SOCmnNew<SODaSNode>(SOCmnString("A"))));
  EXPECT_FALSE(root->addBranch(SOCmnNew<SODaSNode>(SOCmnString("A"))));
  auto leaf = SOCmnNew<SODaSTag>();
  leaf->setName("A");  // a leaf may share a branch's name
  EXPECT_TRUE(root->addLeaf(leaf));
  auto twin = SOCmnNew<SODaSTag>();
  twin->setName("A");
  EXPECT_FALSE(root->addLeaf(twin));
  EXPECT_FALSE(root->addLeaf(SOCmnNew<SODaSTag>()));
  EXPECT_FALSE(root->findBranch("A")->addLeaf(leaf));  // placed elsewhere already
}

// A tag under a branch that is not yet placed has its own name as its item id; once the branch
// goes under the root, the id follows the new path, "X" becoming "Late.X".
TEST(NameSpace, BranchBuiltBeforePlacingGetsItemIds) {
  SODaSEntry entry;
  auto branch = SOCmnNew<SODaSNode>(SOCmnString("Late"));
  auto tag = SOCmnNew<SODaSTag>();
  tag->setName("X");
  branch->addLeaf(tag);
  EXPECT_EQ(tag->getItemID(), "X");
  entry.getNameSpaceRoot()->addBranch(branch);
  EXPECT_EQ(tag->getItemID(), "Late.X");
}

// 20000 leaves are added to one branch while a reader thread keeps looking up the latest additions
// by name; each lookup must return that very tag, so the branch's name index may never lose
// entries while it grows.
TEST(NameSpace, LeavesOfALargeBranchAreFoundWhileMoreAreAdded) {
  SODaSEntry entry;
  auto branch = SOCmnNew<SODaSNode>(SOCmnString("Big"));
  ASSERT_TRUE(entry.getNameSpaceRoot()->addBranch(branch));
  constexpr int kLeaves = 20000;
  // Tags and their names T0 to T19999 are made before the reader starts, so the concurrent loop
  // below only adds leaves.
  std::vector<SOCmnPointer<SODaSTag>> tags(kLeaves);
  for (int i = 0; i < kLeaves; ++i) {
    tags[i] = SOCmnNew<SODaSTag>();
    tags[i]->setName(SOCmnString::formatted("T%d", i));
  }
  // A reader looks up the latest additions while the index grows.
  std::atomic<int> added{0};
  // Counts lookups that returned anything but the expected tag; it is read only after the reader
  // has joined.
  std::atomic<int> missed{0};
  std::thread reader([&] {
    // The reader ends once it has seen all kLeaves added; each round reads added afresh.
    for (int seen = 0; seen < kLeaves;) {
      seen = added.load();
      // Checks at most the last 20 additions: with seen = 105 it looks up T85 to T104; with seen
      // below 20 it starts at T0.
      for (int i = std::max(0, seen - 20); i < seen; ++i)
        if (branch->lookUpTag(tags[i]->getName().view()) != tags[i].get()) ++missed;
    }
  });
  for (int i = 0; i < kLeaves; ++i) {
    ASSERT_TRUE(branch->addLeaf(tags[i]));
    // The count is stored only after addLeaf has returned, so every index below it that the reader
    // uses names a placed tag.
    added = i + 1;
  }
  reader.join();
  EXPECT_EQ(missed.load(), 0);
  int found = 0;
  // Looks each tag up again from the root by its full id, "Big.T7" for example, counting exact
  // pointer matches; each comparison adds 0 or 1.
  for (int i = 0; i < kLeaves; ++i) found += entry.getNameSpaceRoot()->lookUpTag(tags[i]->getItemID().view()) == tags[i].get();
  EXPECT_EQ(found, kLeaves);
  // Names run from T0 to T19999, so T20000 is absent.
  EXPECT_FALSE(branch->findLeaf("T20000"));
  auto twin = SOCmnNew<SODaSTag>();
  twin->setName("T123");
  // A duplicate is still refused among many leaves, and the leaf count stays exactly kLeaves.
  EXPECT_FALSE(branch->addLeaf(twin));
  EXPECT_EQ(branch->getLeaves().size(), static_cast<std::size_t>(kLeaves));
}

// One row of the pattern table: the text, the pattern, and whether matchPattern must accept the
// text.
struct PatternCase {
  const char* text;
  const char* pattern;
  bool matches;
};

class NamePattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(NamePattern, Matches) {
  // On failure the message names the row as text ~ pattern.
  EXPECT_EQ(sodas::matchPattern(GetParam().text, GetParam().pattern), GetParam().matches)
      << GetParam().text << " ~ " << GetParam().pattern;
}

// Per the table, * matches any run of characters, # one digit, ? any one character, [A-S] one
// character of a range and [!A-S] one outside it; an empty pattern matches all, case counts, and
// the pattern must cover the whole text, so "Te" fails for "Temp".
INSTANTIATE_TEST_SUITE_P(Table, NamePattern,
                         ::testing::Values(PatternCase{"Item07", "Item*", true}, PatternCase{"Item07", "*07", true},
                                           PatternCase{"Item07", "Item#7", true}, PatternCase{"ItemA7", "Item#7", false},
                                           PatternCase{"Temp", "T?mp", true}, PatternCase{"Temp", "[A-S]emp", false},
                                           PatternCase{"Temp", "[!A-S]emp", true}, PatternCase{"Temp", "", true},
                                           PatternCase{"Temp", "temp", false}, PatternCase{"Temp", "*", true},
                                           PatternCase{"Temp", "Te", false}));

// An unclosed class is reported through the optional flag, which matchPattern sets false; the
// match result itself is not checked here.
TEST(NamePattern, MalformedClassIsInvalid) {
  bool valid = true;
  sodas::matchPattern("abc", "a[bc", &valid);
  EXPECT_FALSE(valid);
}

// Each test gets a fresh entry whose address space buildTestSpace fills, with app as the
// application behind it.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override { kittest::buildTestSpace(entry, app); }
  SODaSEntry entry;
  kittest::TestApp app;
};

TEST_F(BrowseTest, ListsBranchesAndItemsWithFilters) {
  SODaSClient client(entry);
  std::vector<SODaSBrowseElement> elements;
  // "" browses the root. Each browse replaces the contents of elements rather than appending,
  // which the size and empty checks below rely on.
  ASSERT_EQ(client.browse("", elements), S_OK);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].name, "Dev");
  EXPECT_TRUE(elements[0].hasChildren);
  EXPECT_FALSE(elements[2].hasChildren);  // Empty
  ASSERT_EQ(client.browse("Dev", elements, SODaSBrowseFilter::item, "T*"), S_OK);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].itemId, "Dev.Temp");
  EXPECT_TRUE(elements[0].isItem);
  // Dev is expected to hold items only, so the branch filter lists nothing.
  ASSERT_EQ(client.browse("Dev", elements, SODaSBrowseFilter::branch), S_OK);
  EXPECT_TRUE(elements.empty());
  EXPECT_EQ(client.browse("Dev.Temp", elements), S_OK);  // a leaf has no children
  EXPECT_TRUE(elements.empty());
  EXPECT_EQ(client.browse("Nowhere", elements), OPC_E_UNKNOWNITEMID);
  // "[x" is a malformed class, as in the pattern table, so the whole browse fails with
  // OPC_E_INVALIDFILTER.
  EXPECT_EQ(client.browse("Dev", elements, SODaSBrowseFilter::all, "[x"), OPC_E_INVALIDFILTER);
}

// A server class of the application, made by its creator.
class AppServer : public SODaSServer {
 public:
  // A nonzero result means the address space is not ready; ready is static so the test can flip it
  // for a server the creator has already made.
  int waitForNameSpaceStartup() override { return ready ? 0 : 1; }
  static inline bool ready = true;
};

class AppCreator : public SODaSCreator {
 public:
  // The arguments are ignored: every server the entry asks for is an AppServer.
  SOCmnPointer<SODaSServer> createServer(bool, unsigned) override { return SOCmnNew<AppServer>(); }
};

// The creator is set before a client connects, so the client's server is an AppServer; while ready
// is false both browse and read fail with E_FAIL, and reading works again once it is true.
TEST(Creator, ServersComeFromTheCreatorAndTheirStartupWaitRules) {
  SODaSEntry entry;
  entry.setCreator(SOCmnNew<AppCreator>());
  kittest::TestApp app;
  kittest::buildTestSpace(entry, app);
  SODaSClient client(entry);
  ASSERT_NE(dynamic_cast<AppServer*>(client.getServer().get()), nullptr);
  AppServer::ready = false;
  std::vector<SODaSBrowseElement> elements;
  EXPECT_EQ(client.browse("", elements), E_FAIL);
  EXPECT_EQ(client.read({"Dev.Temp"})[0].result, E_FAIL);
  AppServer::ready = true;
  EXPECT_EQ(client.read({"Dev.Temp"})[0].result, S_OK);
}

class CountingHandler : public SOSrvEventHandler {
 public:
  void onLastClientReleased() override { ++calls; }
  int calls = 0;
};

// shutdownAllClients passes the reason to each client's server; a second release of one client
// must not count twice, and servers the entry creates for itself do not count, so the handler
// fires exactly once, when the last real client goes.
TEST(Clients, LastClientReleasedIsReportedOnce) {
  SODaSEntry entry;
  auto handler = SOCmnNew<CountingHandler>();
  entry.setEventHandler(handler);
  {
    SODaSClient a(entry);
    SODaSClient b(entry);
    EXPECT_EQ(entry.getClientCount(), 2u);
    entry.shutdownAllClients("Server shutdown");
    EXPECT_EQ(b.getServer()->getShutdownReason(), "Server shutdown");
    a.release();
    // The repeated release must leave b counted, so no last-client report happens yet.
    a.release();
    EXPECT_EQ(handler->calls, 0);
    // The kit's own server objects are not clients.
    SOCmnPointer<SODaSServer> internal = entry.createServer();
    // Only b counts now: a is released and internal is not a client.
    EXPECT_EQ(entry.getClientCount(), 1u);
  }
  // Leaving the scope destroys b and internal; only b's end was a client leaving.
  EXPECT_EQ(entry.getClientCount(), 0u);
  EXPECT_EQ(handler->calls, 1);
}

}  // namespace
