#pragma once
// SOCmnElement: a named member of the address space (a branch or a leaf).
// Its item id is the names from below the root down to it, joined with '.'.
#include <atomic>
#include <mutex>

#include "opckit/core/cmnstring.h"
#include "opckit/core/object.h"

class SODaSNode;

class SOCmnElement : public SOCmnObject {
 public:
  const SOCmnString& getName() const { return name_; }
  // Names an element that is not yet placed in the address space; false
  // once it is placed (its item id would change under its users).
  bool setName(const SOCmnString& name);
  // The item id (empty for the root and for an element not yet placed).
  SOCmnString getItemID() const;
  // The branch the element is placed below, or none.
  SOCmnPointer<SODaSNode> getParentBranch() const;
  virtual bool isBranch() const { return false; }

 protected:
  SOCmnElement() = default;
  ~SOCmnElement() override = default;

 private:
  friend class SODaSNode;
  void place(SODaSNode* parent, const SOCmnString& parentItemId);
  void detachFromParent();

  SOCmnString name_;
  mutable std::mutex placeMutex_;
  SODaSNode* parent_ = nullptr;  // the parent holds its children, so it outlives them
  SOCmnString itemId_;
};

// The kit's list of additional elements: an empty base that server classes
// may add (virtually) to a tag; it carries no data of its own.
class SOCmnElementListAdditional {
 public:
  virtual ~SOCmnElementListAdditional() = default;
};
