// The address space: which tag class each item gets, where its branches and
// DisplayNodes go, what is refused, and the start-up waits of the server
// objects the creator makes.
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "server/cmd_tag.h"
#include "server/creator_da.h"
#include "server/display_tag.h"
#include "server/item_tag.h"
#include "server/plain_tags.h"
#include "server/tests/space_fixture.h"

namespace {

using namespace spacetest;
using NodeTest = SpaceTest;

// Names the first listed class that the tag's dynamic type converts to, or "Tag" when none
// matches. Because dynamic_cast also succeeds for a base class, the checks run from the specific
// classes down to ItemTag. Moving a base-class check above one of its derived classes would report
// the base name for both.
std::string classOf(Tag* tag) {
  if (dynamic_cast<DisplayTLQTag*>(tag)) return "DisplayTLQTag";
  if (dynamic_cast<DisplayTag*>(tag)) return "DisplayTag";
  if (dynamic_cast<RequestTag*>(tag)) return "RequestTag";
  if (dynamic_cast<ResponseTag*>(tag)) return "ResponseTag";
  if (dynamic_cast<PowerfailTag*>(tag)) return "PowerfailTag";
  if (dynamic_cast<CmdTag*>(tag)) return "CmdTag";
  if (dynamic_cast<MemTag*>(tag)) return "MemTag";
  if (dynamic_cast<ItemTag*>(tag)) return "ItemTag";
  return "Tag";
}

// Each row places one item on device B1 with command "WS" and checks the class chosen, the command
// kept, the native type, the rights and the I/O and update modes. The class follows the whole id,
// case included: "system.config.request", "weight.Net.Display", "Weight.Net.DisplayX" and
// "Info.Display" all stay ItemTag. For the special classes the configured datatype does not decide
// the native type; "Status.PowerFail", declared "string", is VT_I4.
TEST_F(NodeTest, ClassTableChoosesEachItemsTagByItsWholeId) {
  struct Row {
    const char* id;
    const char* datatype;
    std::string cls;
    const char* command;  // the tag's command string
    VARTYPE type;
    DWORD access;
    int ioMode;
    // Poll unless a row gives another mode; only the Response row does, with report.
    int updateMode = SODaSTag::poll;
  };
  const DWORD r = OPC_READABLE, w = OPC_WRITEABLE;
  const int queue = SODaSTag::queue, cache = SODaSTag::cache;
  const Row rows[] = {
      {"System.Config.Request", "int", "RequestTag", "", VT_BSTR, w, queue},
      {"System.Config.Response", "int", "ResponseTag", "", VT_BSTR, r, queue, SODaSTag::report},
      {"Status.PowerFail", "string", "PowerfailTag", "", VT_I4, r, queue},
      {"Weight.Net.Display", "int", "DisplayTag", "WS", VT_BSTR, r, queue},
      {"Weight.Display", "string", "DisplayTag", "WS", VT_BSTR, r, queue},
      {"Weight.NetStable.TLQDisplay", "string", "DisplayTLQTag", "WS", VT_BSTR, r, queue},
      {"Cmd.TareStable", "int", "CmdTag", "", VT_BSTR, r | w, queue},
      {"DraftShield.Cmd.Open", "string", "CmdTag", "", VT_BSTR, r | w, queue},
      {"Mem.Comment", "int", "MemTag", "", VT_BSTR, r | w, cache},
      {"Mem.Cmd.Note", "string", "MemTag", "", VT_BSTR, r | w, cache},
      {"Weight.Net.Value", "double", "ItemTag", "WS", VT_R8, r, queue},
      {"Status.LastErrorCode", "int", "ItemTag", "WS", VT_I4, r | w, queue},
      {"Status.Other.LastErrorCode", "INT", "ItemTag", "WS", VT_I4, r | w, queue},
      {"Status.ErrorCode", "string", "ItemTag", "WS", VT_BSTR, r, queue},
      {"LastErrorCode", "int", "ItemTag", "WS", VT_I4, r, queue},
      {"system.config.request", "string", "ItemTag", "WS", VT_BSTR, r, queue},
      {"weight.Net.Display", "string", "ItemTag", "WS", VT_BSTR, r, queue},
      {"Info.Display", "float", "ItemTag", "WS", VT_BSTR, r, queue},
      {"Weight.Net.DisplayX", "string", "ItemTag", "WS", VT_BSTR, r, queue},
      {"Info.Cmd.Tare", "string", "ItemTag", "WS", VT_BSTR, r, queue},
      {"cmd.Tare", "string", "ItemTag", "WS", VT_BSTR, r, queue},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // Every row passes "WS", yet only the ItemTag and DisplayTag rows expect it back; the other
    // classes keep an empty command.
    SOCmnPointer<Tag> tag = place(row.id, row.datatype, "WS");
    ASSERT_TRUE(tag);
    EXPECT_EQ(classOf(tag.get()), row.cls);
    EXPECT_EQ(tag->getCommand(), row.command);
    EXPECT_EQ(tag->getDeviceName(), "B1");
    EXPECT_EQ(tag->getNativeDatatype(), row.type);
    EXPECT_EQ(tag->getAccessRights(), row.access);
    EXPECT_EQ(tag->getDeviceIOMode(), row.ioMode);
    EXPECT_EQ(tag->getUpdateMode(), row.updateMode);
    // The item id is the device name "B1", a dot and the configured id.
    EXPECT_EQ(tag->getItemID(), SOCmnString("B1.") + row.id);
  }
  // One entry per row. Both "System.Config.Request" and "system.config.request" are kept, so ids
  // that differ only in case are not duplicates.
  EXPECT_EQ(tags.getCount(), std::size(rows));
  EXPECT_TRUE(traced('E').empty());
}

// A branch is a DisplayNode when the part just above it is exactly "Weight", at any depth, so
// "Foo.Weight.X" is one. "weight.Net", "Weight" itself and "Weight.Net.Sub", which lies two levels
// below, are plain CNodes.
TEST_F(NodeTest, TheBranchBelowWeightIsADisplayNodeByExactName) {
  struct Row {
    const char* id;
    const char* branch;  // the leaf's branch below B1
    bool display;
  };
  const Row rows[] = {
      {"Weight.Net.Value", "Weight.Net", true},
      {"Weight.Net.Unit", "Weight.Net", true},
      {"Weight.Gross.Display", "Weight.Gross", true},
      {"weight.Net.Value", "weight.Net", false},
      {"Foo.Weight.X.Y", "Foo.Weight.X", true},
      {"Weight.Net.Sub.Value", "Weight.Net.Sub", false},
      {"Info.Model", "Info", false},
      {"Weight.Value", "Weight", false},
  };
  // All items are placed before any check, so the second item below Weight.Net must land in the
  // node the first one made.
  for (const Row& row : rows) ASSERT_TRUE(place(row.id)) << row.id;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    SOCmnPointer<SODaSNode> branch = device->findNode(row.branch);
    ASSERT_TRUE(branch);
    // A DisplayNode also passes as a CNode here.
    EXPECT_TRUE(dynamic_cast<CNode*>(branch.get()));
    EXPECT_EQ(dynamic_cast<DisplayNode*>(branch.get()) != nullptr, row.display);
    EXPECT_EQ(device->findTag(row.id)->getParentBranch(), branch);
  }
  // Every item below Weight.Net shares one node; "Weight" itself is plain.
  EXPECT_EQ(device->findBranch("Weight")->getBranches().size(), 2u);
  EXPECT_FALSE(dynamic_cast<DisplayNode*>(device->findBranch("Weight").get()));
  // An item without '.' is a leaf of the device branch.
  ASSERT_TRUE(place("Lonely"));
  EXPECT_EQ(device->findLeaf("Lonely")->getParentBranch(), device);
}

// Counts afterInsert(), to see it run for placed tags only.
class CountingTag : public Tag {
 public:
  CountingTag() : Tag("B1", "", "string") {}
  void afterInsert() override { ++inserted; }
  int inserted = 0;

 protected:
  // The protected destructor rules out a direct delete or a stack object, so instances are made
  // with new and held in SOCmnPointer.
  ~CountingTag() override = default;
};

// Items are placed through CNode::placeTag into a device that already holds "Weight.Net.Value". A
// repeated id and the ids whose last part is empty ("..", "A..", "Weight.Net.") are refused with
// the same error line. Empty inner parts are dropped: "A..B" becomes "A.B", and ".C" becomes the
// leaf "C" of the device.
TEST_F(NodeTest, RefusedItemsAreTracedAndNeverInserted) {
  ASSERT_TRUE(place("Weight.Net.Value"));
  struct Row {
    const char* id;
    bool placed;
  };
  const Row rows[] = {
      {"Weight.Net.Value", false},  // the same item twice
      {"..", false},
      {"A..", false},
      {"Weight.Net.", false},
      {"A..B", true},
      {".C", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // Clears the trace so that each row's check sees only its own error lines.
    lines.clear();
    // A fresh tag per row keeps the insert count separate for each row.
    auto tag = SOCmnPointer<CountingTag>(new CountingTag());
    SOCmnPointer<Tag> placed = CNode::placeTag(device, *itemConfig(row.id), tag, tags);
    EXPECT_EQ(placed.isNotNull(), row.placed);
    // afterInsert() runs once for a placed tag and not at all for a refused one.
    EXPECT_EQ(tag->inserted, row.placed ? 1 : 0);
    std::vector<std::string> expected;
    if (!row.placed) expected.push_back("CNode::addKelvaringTag: The tag already exists");
    EXPECT_EQ(traced('E'), expected);
  }
  // The three entries are Weight.Net.Value, A.B and C; no refused row added one.
  EXPECT_EQ(tags.getCount(), 3u);
  EXPECT_TRUE(device->findTag("A.B"));
  EXPECT_TRUE(device->findTag("C"));
  // The empty part in "A..B" made no extra level, so branch A holds no leaf A.
  EXPECT_FALSE(device->findBranch("A")->findLeaf("A"));
  EXPECT_EQ(device->findNode("Weight.Net")->getLeaves().size(), 1u);
}

// When the name matches exactly, addBranch returns the branch already there, even if the new node
// is of another class, so the DisplayNode is not used. "info" differs by case and gets its own
// branch. A nameless node or leaf is refused and adds nothing to the tag list.
TEST_F(NodeTest, BranchesAndLeavesAreFoundByExactName) {
  SOCmnPointer<SODaSNode> first = addBranch(device, SOCmnNew<CNode>(SOCmnString("Info")));
  EXPECT_EQ(addBranch(device, SOCmnNew<DisplayNode>(SOCmnString("Info"))), first);
  EXPECT_NE(addBranch(device, SOCmnNew<CNode>(SOCmnString("info"))), first);
  EXPECT_FALSE(addBranch(device, SOCmnNew<CNode>()));
  auto nameless = SOCmnPointer<Tag>(new CountingTag());
  EXPECT_FALSE(addLeaf(device, nameless, tags));
  EXPECT_TRUE(tags.isEmpty());
}

// A new node holds an empty value and header flag 0. The setters replace an empty value with ten
// dashes and an empty unit with one space, and keep other texts as given.
TEST_F(NodeTest, DisplayNodeSettersReplaceEmptyTexts) {
  auto node = SOCmnNew<DisplayNode>(SOCmnString("Net"));
  EXPECT_EQ(node->getValue(), "");
  EXPECT_EQ(node->getHeaderKnown(), 0);
  node->setValue("");
  node->setUnit("");
  node->setSignKept("1");
  EXPECT_EQ(node->getValue(), "----------");
  EXPECT_EQ(node->getUnit(), " ");
  EXPECT_EQ(node->getSignKept(), "1");
}

// The device type is read first, then two devices of that type. addDeviceBranch builds a branch
// for "ScaleCmd" and refuses "Scale.2", whose name holds a '.', with a warning.
TEST_F(NodeTest, DeviceBranchHoldsOneTagPerItemAndRefusesDottedNames) {
  ASSERT_TRUE(read("<c><deviceType name='T' communicationLib='Qtavlink.dll'>"
                   "<item id='Weight.Net.Value' datatype='double' scalecommand='NetWeight'/>"
                   "<item id='Cmd.Tare' datatype='string'/></deviceType>"
                   "<scalecommand name='NetWeight' commandstring='WS'/></c>"));
  ASSERT_TRUE(read("<c><device name='ScaleCmd' deviceType='T' port='COM1' modus='/b9600'/>"
                   "<device name='Scale.2' deviceType='T' port='COM2' modus='/b9600'/></c>",
                   "devcfg.xml"));
  SOCmnPointer<SODaSNode> root = entry.getNameSpaceRoot();
  SOCmnPointer<CNode> good = CNode::addDeviceBranch(root, *repo().getDevices().findKey("ScaleCmd"), tags);
  ASSERT_TRUE(good);
  EXPECT_FALSE(CNode::addDeviceBranch(root, *repo().getDevices().findKey("Scale.2"), tags));
  EXPECT_EQ(warnings(), std::vector<std::string>{"CNode::addDeviceBranch: Device name 'Scale.2' holds a '.'; "
                                                  "the device is left out"});
  // No branch "Scale" was built from the refused name.
  EXPECT_FALSE(root->findBranch("Scale"));
  // A device whose name holds "Cmd" keeps its item classes.
  EXPECT_EQ(classOf(root->findTag("ScaleCmd.Weight.Net.Value").cast<Tag>().get()), "ItemTag");
  EXPECT_EQ(root->findTag("ScaleCmd.Weight.Net.Value").cast<Tag>()->getCommand(), "WS");
  EXPECT_EQ(classOf(root->findTag("ScaleCmd.Cmd.Tare").cast<Tag>().get()), "CmdTag");
  // Only ScaleCmd's two items entered the tag list, and the one checked next is found by its last
  // id part "Value" rather than by its full id.
  EXPECT_EQ(tags.getCount(), 2u);
  EXPECT_TRUE(tags.hasKey("Value"));
}

TEST_F(NodeTest, CreatorMakesTheServersClasses) {
  // Manual reset means an event stays set once set, so it releases every call waiting on it, not
  // only one.
  plat::Event built(plat::Event::Reset::Manual), started(plat::Event::Reset::Manual);
  auto creator = SOCmnNew<CCreatorDA>(built, started);
  EXPECT_TRUE(creator->createServer(false, 0).cast<CServerDA>());
  // createTag with an empty name gives a read-only ItemTag in cache mode, and createNode gives a
  // CNode.
  SOCmnPointer<Tag> tag = creator->createTag("").cast<Tag>();
  ASSERT_TRUE(tag);
  EXPECT_EQ(classOf(tag.get()), "ItemTag");
  EXPECT_EQ(tag->getDeviceIOMode(), SODaSTag::cache);
  EXPECT_EQ(tag->getAccessRights(), OPC_READABLE);
  EXPECT_TRUE(creator->createNode("").cast<CNode>());
}

// A client that connects during start-up is served once the address space
// is built, and its reads once the I/O thread has started; a stop sets both
// events, which releases calls still waiting.
TEST_F(NodeTest, ClientCallsWaitForTheStartupEvents) {
  // A MemTag (cache mode, readable and writable, per the class table), which the early read below
  // addresses.
  place("Mem.Comment");
  struct Case {
    const char* name;
    bool byStop;
  };
  for (const Case& c : {Case{"in order", false}, Case{"by a stop", true}}) {
    SCOPED_TRACE(c.name);
    plat::Event built(plat::Event::Reset::Manual), started(plat::Event::Reset::Manual);
    // Each case gets fresh events and a fresh creator, so events set in the first case cannot
    // release calls in the second.
    entry.setCreator(SOCmnNew<CCreatorDA>(built, started));
    SODaSClient early(entry);
    // The browse and the read run on their own threads because each blocks until its start-up
    // event is set.
    auto browsed = std::async(std::launch::async, [&] {
      std::vector<SODaSBrowseElement> elements;
      HRESULT hr = early.browse("B1", elements);
      return std::make_pair(hr, elements.size());
    });
    auto reading = std::async(std::launch::async, [&] { return early.read({"B1.Mem.Comment"})[0]; });
    // Still pending after 100 ms, because browsing waits for the address space to be built.
    EXPECT_EQ(browsed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // A stop sets started before built, the reverse of a normal start-up, and both waiting calls
    // still complete.
    if (c.byStop) {
      started.set();
      built.set();
    } else {
      built.set();
      // Once built is set, the browse returns S_OK with one element below B1.
      EXPECT_EQ(browsed.get(), std::make_pair(S_OK, std::size_t{1}));
      // The read still waits, because it also needs the started event.
      EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      started.set();
    }
    EXPECT_EQ(reading.get().result, S_OK);
    if (c.byStop) {
      EXPECT_EQ(browsed.get().first, S_OK);
    }
  }
}

}  // namespace
