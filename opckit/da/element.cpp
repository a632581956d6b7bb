/*
 * Keeps an element's name, parent and item id under one mutex. SODaSNode places and detaches it,
 * and setName is refused while a parent is set.
 */
#include "opckit/da/element.h"

#include "opckit/da/node.h"

bool SOCmnElement::setName(const SOCmnString& name) {
  std::lock_guard lock(placeMutex_);
  if (parent_) return false;
  name_ = name;
  return true;
}

SOCmnString SOCmnElement::getItemID() const {
  std::lock_guard lock(placeMutex_);
  return itemId_;
}

SOCmnPointer<SODaSNode> SOCmnElement::getParentBranch() const {
  std::lock_guard lock(placeMutex_);
  return SOCmnPointer<SODaSNode>::share(parent_);
}

void SOCmnElement::place(SODaSNode* parent, const SOCmnString& parentItemId) {
  std::lock_guard lock(placeMutex_);
  parent_ = parent;
  // Under an empty parent id the item id is the name alone. Parent "a.b" and name "c" give
  // "a.b.c".
  itemId_ = parentItemId.isEmpty() ? name_ : parentItemId + "." + name_;
}

void SOCmnElement::detachFromParent() {
  std::lock_guard lock(placeMutex_);
  parent_ = nullptr;
}
