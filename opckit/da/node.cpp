/*
 * Keeps a branch's children in the order they were added, in lists guarded by the mutex, while the
 * name indexes serve look-ups without it. Item ids resolve one dot-separated name at a time
 * through branchNamed; a tag id reaches its branch through nodeAt, then leafNamed. Adding a child
 * hands it this branch and its item id, and a branch passes the same on down its subtree.
 */
#include "opckit/da/node.h"

#include "opckit/da/tag.h"

namespace {
// Splits "a.b.c" into the first name and the rest.
std::string_view firstName(std::string_view itemId, std::string_view& rest) {
  // For "a.b.c" the first name is "a" and the rest "b.c". With no dot the rest becomes empty,
  // which ends nodeAt's walk.
  std::size_t dot = itemId.find('.');
  if (dot == std::string_view::npos) {
    rest = {};
    return itemId;
  }
  rest = itemId.substr(dot + 1);
  return itemId.substr(0, dot);
}
}  // namespace

SODaSNode::SODaSNode() = default;

SODaSNode::SODaSNode(const SOCmnString& name) { setName(name); }

SODaSNode::~SODaSNode() {
  // Children that outlive their branch (held by a client) lose their parent.
  for (auto& b : branches_) b->detachFromParent();
  for (auto& l : leaves_) l->detachFromParent();
}

bool SODaSNode::addBranch(const SOCmnPointer<SODaSNode>& node) {
  // A node that already has a parent is refused, and so is this node itself, so a branch cannot
  // become its own child.
  if (!node || node->getName().isEmpty() || node.get() == this || node->getParentBranch()) return false;
  {
    std::lock_guard lock(mutex_);
    // The lock keeps index additions to one thread at a time, as the index requires. A duplicate
    // name returns before branches_ is touched.
    if (!branchIndex_.add(node->getName().view(), node.get())) return false;
    branches_.push_back(node);
  }
  node->place(this, getItemID());
  // The added branch's own children then take item ids below its new one.
  node->replaceChildren(node->getItemID());
  return true;
}

bool SODaSNode::addLeaf(const SOCmnPointer<SODaSTag>& tag) {
  if (!tag || tag->getName().isEmpty() || tag->getParentBranch()) return false;
  {
    std::lock_guard lock(mutex_);
    if (!leafIndex_.add(tag->getName().view(), tag.get())) return false;
    leaves_.push_back(tag);
  }
  tag->place(this, getItemID());
  return true;
}

// A branch built before it was placed: its children take their item ids now.
void SODaSNode::replaceChildren(const SOCmnString& itemId) {
  for (auto& b : getBranches()) {
    b->place(this, itemId);
    b->replaceChildren(b->getItemID());
  }
  for (auto& l : getLeaves()) l->place(this, itemId);
}

SODaSNode* SODaSNode::branchNamed(std::string_view name) const { return branchIndex_.find(name); }

SODaSTag* SODaSNode::leafNamed(std::string_view name) const { return leafIndex_.find(name); }

const SODaSNode* SODaSNode::nodeAt(std::string_view itemId) const {
  const SODaSNode* node = this;
  // An empty id yields this branch; a name missing at any step yields null.
  while (node && !itemId.empty()) {
    std::string_view rest;
    node = node->branchNamed(firstName(itemId, rest));
    itemId = rest;
  }
  return node;
}

SOCmnPointer<SODaSNode> SODaSNode::findBranch(std::string_view name) const {
  return SOCmnPointer<SODaSNode>::share(branchNamed(name));
}

SOCmnPointer<SODaSTag> SODaSNode::findLeaf(std::string_view name) const {
  return SOCmnPointer<SODaSTag>::share(leafNamed(name));
}

SOCmnPointer<SODaSNode> SODaSNode::findNode(std::string_view itemId) const {
  // An empty id gives null here, though nodeAt would return this branch.
  if (itemId.empty()) return nullptr;
  return SOCmnPointer<SODaSNode>::share(const_cast<SODaSNode*>(nodeAt(itemId)));
}

SOCmnPointer<SODaSTag> SODaSNode::findTag(std::string_view itemId) const {
  return SOCmnPointer<SODaSTag>::share(lookUpTag(itemId));
}

SODaSTag* SODaSNode::lookUpTag(std::string_view itemId) const {
  SODaSBranchMemo memo;
  return lookUpTag(itemId, memo);
}

SODaSTag* SODaSNode::lookUpTag(std::string_view itemId, SODaSBranchMemo& memo) const {
  std::size_t dot = itemId.rfind('.');
  // An id without a dot names a leaf of this branch itself.
  if (dot == std::string_view::npos) return leafNamed(itemId);
  std::string_view path = itemId.substr(0, dot);
  // For "a.b.x" then "a.b.y", branch "a.b" is found once; the second id only compares its path
  // with the memo's and looks up "y".
  if (!memo.branch || path != memo.path) {
    const SODaSNode* branch = nodeAt(path);
    if (!branch) return nullptr;
    memo = {path, branch};
  }
  return memo.branch->leafNamed(itemId.substr(dot + 1));
}

std::vector<SOCmnPointer<SODaSNode>> SODaSNode::getBranches() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers iterate without holding the lock.
  return branches_;
}

std::vector<SOCmnPointer<SODaSTag>> SODaSNode::getLeaves() const {
  std::lock_guard lock(mutex_);
  return leaves_;
}

bool SODaSNode::hasChildren() const {
  std::lock_guard lock(mutex_);
  return !branches_.empty() || !leaves_.empty();
}
