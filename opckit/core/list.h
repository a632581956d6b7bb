#pragma once
// SOCmnList<T>: the kit's list of counted references to kit objects, and
// SOCmnStringList: the same for texts.
//
// - Entries keep the order of adding; adding appends without looking for an
//   entry with the same key.
// - An entry may carry a key; a lookup by key finds the first entry whose key
//   equals the given text exactly (case-sensitive). Entries added without a
//   key are found only by value or by walking the list.
// - Every operation takes the list's own recursive lock, so threads may
//   share a list. A position (or iterator) stays valid while others add or
//   remove entries: it never sees a removed entry again and reaches entries
//   appended after it.
#include <cstddef>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opckit/core/cmnstring.h"
#include "opckit/core/object.h"
#include "opckit/core/sync.h"

template <class V>
class SOCmnListT {
  struct Node {
    Node() = default;
    Node(V v, SOCmnString k, bool withKey) : value(std::move(v)), key(std::move(k)), keyed(withKey) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Unlinks the nodes only this one holds one by one, so a long chain
    // never recurses through its destructors.
    ~Node() {
      if (!next && !back) return;
      std::vector<std::shared_ptr<Node>> pending;
      pending.push_back(std::move(next));
      pending.push_back(std::move(back));
      while (!pending.empty()) {
        std::shared_ptr<Node> n = std::move(pending.back());
        pending.pop_back();
        if (!n || n.use_count() != 1) continue;
        pending.push_back(std::move(n->next));
        pending.push_back(std::move(n->back));
      }
    }
    V value{};
    SOCmnString key;
    bool keyed = false;
    bool removed = false;
    std::shared_ptr<Node> next;
    Node* prev = nullptr;
    // For an entry removed on its own: the entry that stood before it, where
    // a walk standing on it goes on (so it also reaches entries appended later).
    std::shared_ptr<Node> back;
  };

 public:
  using value_type = V;

  // Where a walk with getNext() stands: after the entry it returned last.
  class Position {
   public:
    Position() = default;

   private:
    friend class SOCmnListT;
    std::shared_ptr<Node> last_;
  };

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = V;
    using difference_type = std::ptrdiff_t;
    using pointer = const V*;
    using reference = const V&;

    Iterator() = default;
    const V& operator*() const { return node_->value; }
    const V* operator->() const { return &node_->value; }
    // The key of the current entry (empty for an entry without one).
    const SOCmnString& key() const { return node_->key; }
    Iterator& operator++() {
      node_ = list_->following(node_.get());
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.node_ == b.node_; }

   private:
    friend class SOCmnListT;
    Iterator(const SOCmnListT* list, std::shared_ptr<Node> node) : list_(list), node_(std::move(node)) {}
    const SOCmnListT* list_ = nullptr;
    std::shared_ptr<Node> node_;
  };

  SOCmnListT() : head_(std::make_shared<Node>()), tail_(head_.get()) {}
  SOCmnListT(const SOCmnListT&) = delete;
  SOCmnListT& operator=(const SOCmnListT&) = delete;
  ~SOCmnListT() { removeAll(); }

  // Appends an entry without a key.
  void add(V value) { append(std::move(value), SOCmnString(), false); }
  // Appends an entry under `key`.
  void add(V value, const SOCmnString& key) { append(std::move(value), key, true); }

  std::size_t getCount() const {
    SOCmnSingleLock lock(sync_);
    return count_;
  }
  bool isEmpty() const { return getCount() == 0; }

  // The first entry under exactly this key, or an empty value.
  V findKey(const SOCmnString& key) const {
    SOCmnSingleLock lock(sync_);
    auto it = firstByKey_.find(key);
    return it == firstByKey_.end() ? V{} : it->second->value;
  }
  bool hasKey(const SOCmnString& key) const {
    SOCmnSingleLock lock(sync_);
    return firstByKey_.count(key) != 0;
  }
  // The first entry for which `pred(value)` is true, or an empty value.
  template <class Pred>
  V findIf(Pred pred) const {
    SOCmnSingleLock lock(sync_);
    for (Node* n = head_->next.get(); n; n = n->next.get())
      if (pred(n->value)) return n->value;
    return V{};
  }
  bool contains(const V& value) const {
    return findNode([&](const Node& n) { return n.value == value; }) != nullptr;
  }

  // Removes the first entry under exactly this key; false when there is none.
  bool removeKey(const SOCmnString& key) {
    std::shared_ptr<Node> taken;  // declared first: dropped after the lock is released
    SOCmnSingleLock lock(sync_);
    auto it = firstByKey_.find(key);
    if (it == firstByKey_.end()) return false;
    Node* n = it->second;
    taken = n->prev->next;
    unlink(n);
    return true;
  }
  // Removes the first entry equal to `value`; false when there is none.
  bool removeObject(const V& value) {
    return removeFirst([&](const Node& n) { return n.value == value; });
  }
  // Takes the first entry out of the list; false when the list is empty.
  bool removeHead(V* value = nullptr, SOCmnString* key = nullptr) {
    std::shared_ptr<Node> taken;
    {
      SOCmnSingleLock lock(sync_);
      if (!head_->next) return false;
      taken = head_->next;
      unlink(taken.get());
    }
    if (value) *value = taken->value;
    if (key) *key = taken->key;
    return true;
  }
  void removeAll() {
    std::shared_ptr<Node> chain;
    {
      SOCmnSingleLock lock(sync_);
      for (Node* n = head_->next.get(); n; n = n->next.get()) {
        n->removed = true;
        n->prev = nullptr;
      }
      chain = std::move(head_->next);
      tail_ = head_.get();
      count_ = 0;
      firstByKey_.clear();
    }
    // The entries' references are dropped here, outside the lock.
  }

  // Walking with positions:
  //   auto pos = list.getStartPosition(); V v; while (list.getNext(pos, v)) { ... }
  // A walk that reached the end finds entries appended later on its next call.
  Position getStartPosition() const { return Position(); }
  // Moves `pos` to the next entry and returns it (and its key); false at the end.
  bool getNext(Position& pos, V& value, SOCmnString* key = nullptr) const {
    std::shared_ptr<Node> next = following(pos.last_ ? pos.last_.get() : head_.get());
    if (!next) return false;
    value = next->value;
    if (key) *key = next->key;
    pos.last_ = std::move(next);
    return true;
  }

  Iterator begin() const { return Iterator(this, following(head_.get())); }
  Iterator end() const { return Iterator(this, nullptr); }

  // The entries at this moment, in order.
  std::vector<V> snapshot() const {
    SOCmnSingleLock lock(sync_);
    std::vector<V> out;
    out.reserve(count_);
    for (Node* n = head_->next.get(); n; n = n->next.get()) out.push_back(n->value);
    return out;
  }

  // The list's lock, for callers that need several operations as one step.
  SOCmnSync& getSync() const { return sync_; }

 private:
  void append(V value, const SOCmnString& key, bool keyed) {
    auto node = std::make_shared<Node>(std::move(value), key, keyed);
    SOCmnSingleLock lock(sync_);
    node->prev = tail_;
    tail_->next = node;
    tail_ = node.get();
    ++count_;
    if (keyed) firstByKey_.emplace(key, node.get());
  }

  // The entry after `node` that is still in the list, or none.
  std::shared_ptr<Node> following(const Node* node) const {
    SOCmnSingleLock lock(sync_);
    while (node->removed && node->back) node = node->back.get();
    std::shared_ptr<Node> n = node->next;
    while (n && n->removed) n = n->next;
    return n;
  }

  template <class Pred>
  Node* findNode(Pred pred) const {
    SOCmnSingleLock lock(sync_);
    for (Node* n = head_->next.get(); n; n = n->next.get())
      if (pred(*n)) return n;
    return nullptr;
  }

  template <class Pred>
  bool removeFirst(Pred pred) {
    std::shared_ptr<Node> taken;  // declared first: dropped after the lock is released
    SOCmnSingleLock lock(sync_);
    Node* n = findNode(pred);
    if (!n) return false;
    taken = n->prev->next;
    unlink(n);
    return true;
  }

  // Takes `node` out of the chain; it remembers the entry before it, so a
  // walk standing on it goes on with the entries behind it.
  void unlink(Node* node) {
    Node* before = node->prev;
    node->back = before == head_.get() ? head_ : before->prev->next;
    before->next = node->next;
    if (node->next) node->next->prev = before;
    if (tail_ == node) tail_ = before;
    node->removed = true;
    node->prev = nullptr;
    --count_;
    if (node->keyed) reindex(node, before);
  }

  // After `node` left the list: the first entry with its key now lies behind `before`.
  void reindex(Node* node, Node* before) {
    auto it = firstByKey_.find(node->key);
    if (it == firstByKey_.end() || it->second != node) return;
    for (Node* n = before->next.get(); n; n = n->next.get()) {
      if (n->keyed && n->key == node->key) {
        it->second = n;
        return;
      }
    }
    firstByKey_.erase(it);
  }

  mutable SOCmnSync sync_;
  std::shared_ptr<Node> head_;  // sentinel, never removed
  Node* tail_;
  std::size_t count_ = 0;
  std::unordered_map<SOCmnString, Node*> firstByKey_;
};

template <class T>
using SOCmnList = SOCmnListT<SOCmnPointer<T>>;
using SOCmnStringList = SOCmnListT<SOCmnString>;
