#include "opckit/da/node.h"

#include "opckit/da/tag.h"

namespace {
// Splits "a.b.c" into the first name and the rest.
std::string_view firstName(std::string_view itemId, std::string_view& rest) {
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
  if (!node || node->getName().isEmpty() || node.get() == this || node->getParentBranch()) return false;
  {
    std::lock_guard lock(mutex_);
    if (branchIndex_.count(node->getName().str())) return false;
    branchIndex_.emplace(node->getName().str(), branches_.size());
    branches_.push_back(node);
  }
  node->place(this, getItemID());
  node->replaceChildren(node->getItemID());
  return true;
}

bool SODaSNode::addLeaf(const SOCmnPointer<SODaSTag>& tag) {
  if (!tag || tag->getName().isEmpty() || tag->getParentBranch()) return false;
  {
    std::lock_guard lock(mutex_);
    if (leafIndex_.count(tag->getName().str())) return false;
    leafIndex_.emplace(tag->getName().str(), leaves_.size());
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

SOCmnPointer<SODaSNode> SODaSNode::findBranch(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = branchIndex_.find(std::string(name));
  return it == branchIndex_.end() ? nullptr : branches_[it->second];
}

SOCmnPointer<SODaSTag> SODaSNode::findLeaf(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = leafIndex_.find(std::string(name));
  return it == leafIndex_.end() ? nullptr : leaves_[it->second];
}

SOCmnPointer<SODaSNode> SODaSNode::findNode(std::string_view itemId) const {
  std::string_view rest;
  std::string_view name = firstName(itemId, rest);
  SOCmnPointer<SODaSNode> branch = findBranch(name);
  if (!branch || rest.empty()) return branch;
  return branch->findNode(rest);
}

SOCmnPointer<SODaSTag> SODaSNode::findTag(std::string_view itemId) const {
  std::size_t dot = itemId.rfind('.');
  if (dot == std::string_view::npos) return findLeaf(itemId);
  SOCmnPointer<SODaSNode> branch = findNode(itemId.substr(0, dot));
  return branch ? branch->findLeaf(itemId.substr(dot + 1)) : nullptr;
}

std::vector<SOCmnPointer<SODaSNode>> SODaSNode::getBranches() const {
  std::lock_guard lock(mutex_);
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
