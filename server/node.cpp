/*
 * Builds the server's part of the address space from the configuration. addDeviceBranch makes one
 * CNode per device below the root and calls addKelvaringTag for each item of the device type. That
 * call first picks the tag class from the item id (createKelvaringTag), then hangs the tag into
 * the tree (placeTag). placeTag walks the id's parts and reuses a branch that already has the same
 * name, so items sharing a prefix share branches. A part directly below a "Weight" part becomes a
 * DisplayNode, and every placed tag is also registered in the shared `tags` list under its leaf
 * name.
 */
#include "server/node.h"

#include <vector>

#include "server/cmd_tag.h"
#include "server/display_tag.h"
#include "server/item_tag.h"
#include "server/plain_tags.h"
#include "server/trace_groups.h"

namespace {

bool beginsWith(const SOCmnString& text, std::string_view prefix) { return text.view().starts_with(prefix); }

// The text after the id's last '.' (the whole id without one).
std::string_view leafNameOf(const SOCmnString& id) {
  std::string_view view = id.view();
  // rfind gives npos when there is no '.', and npos + 1 wraps to 0, so the whole id comes back.
  // "Weight.Net.Display" gives "Display"; "Weight." gives an empty text, which placeTag refuses.
  return view.substr(view.rfind('.') + 1);
}

}  // namespace

SOCmnPointer<SODaSNode> addBranch(const SOCmnPointer<SODaSNode>& parent, const SOCmnPointer<SODaSNode>& node) {
  if (node->getName().isEmpty()) return nullptr;
  // A branch of this name that is already there is reused and `node` is dropped, so
  // "Weight.Net.Value" and "Weight.Net.Display" land below one and the same branch "Net".
  if (SOCmnPointer<SODaSNode> existing = parent->findBranch(node->getName().view())) return existing;
  if (parent->addBranch(node)) return node;
  return parent->findBranch(node->getName().view());
}

SOCmnPointer<Tag> addLeaf(const SOCmnPointer<SODaSNode>& parent, const SOCmnPointer<Tag>& tag,
                          SOCmnList<Tag>& tags) {
  if (!parent->addLeaf(tag)) return nullptr;  // an empty name, or a leaf of this name is there
  tags.add(tag, tag->getName());
  return tag;
}

SOCmnPointer<Tag> CNode::createKelvaringTag(const SOCmnString& deviceName, const ItemConfig& item) {
  const SOCmnString& id = item.getId();
  std::string_view leaf = leafNameOf(id);
  bool weightItem = beginsWith(id, "Weight.");
  SOCmnPointer<Tag> tag;
  // Order matters: exact ids and the two weight display leaves are tested before the prefix tests.
  // Anything left over becomes a plain ItemTag built from the item's command string and configured
  // data type.
  if (id == "System.Config.Request") tag = SOCmnNew<RequestTag>(deviceName);
  else if (id == "System.Config.Response") tag = SOCmnNew<ResponseTag>(deviceName);
  else if (id == "Status.PowerFail") tag = SOCmnNew<PowerfailTag>(deviceName);
  else if (weightItem && leaf == "Display") tag = SOCmnNew<DisplayTag>(deviceName, item.commandString());
  else if (weightItem && leaf == "TLQDisplay") tag = SOCmnNew<DisplayTLQTag>(deviceName, item.commandString());
  else if (beginsWith(id, "Cmd.") || beginsWith(id, "DraftShield.Cmd.")) tag = SOCmnNew<CmdTag>(deviceName);
  else if (beginsWith(id, "Mem.")) tag = SOCmnNew<MemTag>(deviceName);
  else tag = SOCmnNew<ItemTag>(deviceName, item.commandString(), item.getDatatype());
  // Only a "LastErrorCode" leaf below a "Status." id is made writable as well as readable; every
  // other tag keeps the rights its class set.
  if (beginsWith(id, "Status.") && leaf == "LastErrorCode") tag->setAccessRights(OPC_READABLE | OPC_WRITEABLE);
  return tag;
}

SOCmnPointer<Tag> CNode::placeTag(const SOCmnPointer<SODaSNode>& deviceBranch, const ItemConfig& item,
                                  const SOCmnPointer<Tag>& tag, SOCmnList<Tag>& tags) {
  std::string_view leaf = leafNameOf(item.getId());
  SOCmnPointer<Tag> placed;
  if (!leaf.empty()) {
    SOCmnStringList parts;
    item.splitId(parts);
    std::vector<SOCmnString> branches = parts.snapshot();
    // For "Weight.Net.Value" the parts are Weight, Net and Value; after this only Weight and Net
    // remain, to be built as branches.
    branches.pop_back();  // the leaf's own name
    SOCmnPointer<SODaSNode> branch = deviceBranch;
    SOCmnString above;
    for (const SOCmnString& part : branches) {
      SOCmnPointer<SODaSNode> node;
      // `above` holds the previous part, so only the branch right after "Weight" becomes a
      // DisplayNode: for "Weight.Net.Value", "Net" is a DisplayNode while "Weight" itself is a
      // CNode.
      if (above == "Weight") node = SOCmnNew<DisplayNode>(part);
      else node = SOCmnNew<CNode>(part);
      branch = ::addBranch(branch, node);
      above = part;
    }
    // The tag gets its leaf name before the add, so both the duplicate check below `branch` and
    // the key in `tags` use the leaf, not the full id.
    tag->setName(SOCmnString(leaf));
    placed = ::addLeaf(branch, tag, tags);
  }
  // An empty leaf and a refused add both end here with the same trace.
  if (!placed) {
    TAG_TRACE(SOCMNTRACE_L_ERR, TG_CFG, "CNode::addKelvaringTag", "The tag already exists");
    return nullptr;
  }
  // afterInsert runs only once the tag sits in the tree.
  placed->afterInsert();
  return placed;
}

SOCmnPointer<Tag> CNode::addKelvaringTag(const SOCmnPointer<SODaSNode>& deviceBranch, const SOCmnString& deviceName,
                                         const ItemConfig& item, SOCmnList<Tag>& tags) {
  return placeTag(deviceBranch, item, createKelvaringTag(deviceName, item), tags);
}

SOCmnPointer<CNode> CNode::addDeviceBranch(const SOCmnPointer<SODaSNode>& root, const DeviceConfig& device,
                                           SOCmnList<Tag>& tags) {
  const SOCmnString& name = device.getName();
  // find gives a negative result when no '.' is present, so any '.' in the name excludes the
  // device.
  if (name.find('.') >= 0) {
    CFG_WARNING("CNode::addDeviceBranch", "Device name '%s' holds a '.'; the device is left out", name.c_str());
    return nullptr;
  }
  // A branch of an earlier device with the same name is reused; items whose leaf is already there
  // are then refused and traced in placeTag.
  SOCmnPointer<CNode> branch = ::addBranch(root, SOCmnNew<CNode>(name)).cast<CNode>();
  if (!branch) return nullptr;
  // The result of each item is not checked: a refused item is traced and the remaining items are
  // still placed.
  for (const SOCmnPointer<ItemConfig>& item : device.getDeviceType()->getItems())
    addKelvaringTag(branch, name, *item, tags);
  return branch;
}
