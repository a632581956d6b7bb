#pragma once
// SODaSNode: a branch of the address space. It holds its branches and its
// leaves (tags) in the order they were added; names are compared exactly.
#include <mutex>
#include <string_view>
#include <vector>

#include "opckit/da/element.h"
#include "opckit/da/name_index.h"

class SODaSNode;
class SODaSTag;

// The branch of the last item id looked up, by its path: a view of that id,
// which must outlive the memo's use.
struct SODaSBranchMemo {
  std::string_view path;
  const SODaSNode* branch = nullptr;
};

class SODaSNode : public SOCmnElement {
 public:
  SODaSNode();
  explicit SODaSNode(const SOCmnString& name);

  bool isBranch() const override { return true; }

  // Adds `node` below this branch. False for an empty name, a name already
  // used by a branch here, or a node placed elsewhere already.
  bool addBranch(const SOCmnPointer<SODaSNode>& node);
  // Adds `tag` below this branch. False for an empty name, a name already
  // used by a leaf here, or a tag placed elsewhere already.
  bool addLeaf(const SOCmnPointer<SODaSTag>& tag);

  SOCmnPointer<SODaSNode> findBranch(std::string_view name) const;
  SOCmnPointer<SODaSTag> findLeaf(std::string_view name) const;
  // The branch or tag at `itemId` relative to this branch ("a.b.c").
  SOCmnPointer<SODaSNode> findNode(std::string_view itemId) const;
  SOCmnPointer<SODaSTag> findTag(std::string_view itemId) const;
  // The same without a counted reference: valid while this branch lives
  // (elements are never taken out of a branch).
  SODaSTag* lookUpTag(std::string_view itemId) const;
  // The same for many ids in a row, each from this branch with the same
  // memo: ids of one branch in a row find it once.
  SODaSTag* lookUpTag(std::string_view itemId, SODaSBranchMemo& memo) const;

  std::vector<SOCmnPointer<SODaSNode>> getBranches() const;
  std::vector<SOCmnPointer<SODaSTag>> getLeaves() const;
  bool hasChildren() const;

 protected:
  ~SODaSNode() override;

 private:
  void replaceChildren(const SOCmnString& itemId);
  // Look-ups without counted references: elements are never taken out of
  // a branch, so a child lives as long as its branch.
  SODaSNode* branchNamed(std::string_view name) const;
  SODaSTag* leafNamed(std::string_view name) const;
  const SODaSNode* nodeAt(std::string_view itemId) const;

  // Look-ups read the indexes without a lock (they are many and run on
  // every client thread); additions take the lock.
  mutable std::mutex mutex_;  // additions, and the child lists
  std::vector<SOCmnPointer<SODaSNode>> branches_;
  std::vector<SOCmnPointer<SODaSTag>> leaves_;
  SODaSNameIndex<SODaSNode> branchIndex_;
  SODaSNameIndex<SODaSTag> leafIndex_;
};
