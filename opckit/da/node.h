#pragma once
// SODaSNode: a branch of the address space. It holds its branches and its
// leaves (tags) in the order they were added; names are compared exactly.
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "opckit/da/element.h"

class SODaSTag;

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

  // Looks names up by string_view without making a string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  template <class T>
  using Index = std::unordered_map<std::string, T*, NameHash, std::equal_to<>>;
  template <class T>
  static bool publish(std::atomic<const Index<T>*>& index, std::vector<std::unique_ptr<const Index<T>>>& kept,
                      std::string_view name, T* element);

  // Look-ups read the published index without a lock (they are many and
  // run on every client thread); an addition publishes a new copy and keeps
  // the old ones, which a reader may still hold, until the branch goes.
  mutable std::mutex mutex_;  // additions, and the child lists
  std::vector<SOCmnPointer<SODaSNode>> branches_;
  std::vector<SOCmnPointer<SODaSTag>> leaves_;
  std::atomic<const Index<SODaSNode>*> branchIndex_{nullptr};
  std::atomic<const Index<SODaSTag>*> leafIndex_{nullptr};
  std::vector<std::unique_ptr<const Index<SODaSNode>>> branchIndexes_;
  std::vector<std::unique_ptr<const Index<SODaSTag>>> leafIndexes_;
};
