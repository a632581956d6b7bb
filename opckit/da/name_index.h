#pragma once
// SODaSNameIndex: the names of one branch's children, looked up by many
// client threads without a lock while one thread at a time adds names.
// Names are never removed.
//
// The entries sit in an open-addressing table that doubles when it is half
// full. A grown table is published whole; the old one stays, since a reader
// may still be searching it, until the index goes. An addition therefore
// costs amortised constant time, and the old tables together are smaller
// than the current one.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

template <class T>
class SODaSNameIndex {
 public:
  // The element named `name`, or null. Safe beside a running add().
  T* find(std::string_view name) const {
    const Table* table = current_.load(std::memory_order_acquire);
    if (!table) return nullptr;
    std::size_t mask = table->slots.size() - 1;
    for (std::size_t i = hashOf(name) & mask;; i = (i + 1) & mask) {
      const Entry* entry = table->slots[i].load(std::memory_order_acquire);
      if (!entry) return nullptr;
      if (entry->name == name) return entry->element;
    }
  }

  // Adds `name`; false when it is there already. The caller lets one
  // thread at a time add.
  bool add(std::string_view name, T* element) {
    if (find(name)) return false;
    if ((entries_.size() + 1) * 2 > capacity()) grow();
    entries_.push_back(Entry{std::string(name), element});
    insert(*tables_.back(), &entries_.back());
    return true;
  }

 private:
  struct Entry {
    std::string name;
    T* element;
  };
  struct Table {
    explicit Table(std::size_t capacity) : slots(capacity) {}
    std::vector<std::atomic<const Entry*>> slots;
  };

  static constexpr std::size_t kFirstCapacity = 8;

  // FNV-1a, inline: names are short, and a look-up of each item of a
  // request hashes one or more of them. The high half is folded in, since
  // the table takes the low bits and those of the product depend only on
  // the low bits of the characters.
  static std::size_t hashOf(std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3u;
    return static_cast<std::size_t>(hash ^ (hash >> 32));
  }

  std::size_t capacity() const { return tables_.empty() ? 0 : tables_.back()->slots.size(); }

  static void insert(Table& table, const Entry* entry) {
    std::size_t mask = table.slots.size() - 1;
    std::size_t i = hashOf(entry->name) & mask;
    while (table.slots[i].load(std::memory_order_relaxed)) i = (i + 1) & mask;
    table.slots[i].store(entry, std::memory_order_release);
  }

  void grow() {
    auto table = std::make_unique<Table>(tables_.empty() ? kFirstCapacity : capacity() * 2);
    for (const Entry& entry : entries_) insert(*table, &entry);
    current_.store(table.get(), std::memory_order_release);
    tables_.push_back(std::move(table));
  }

  std::deque<Entry> entries_;  // a deque keeps their addresses as it grows
  std::vector<std::unique_ptr<Table>> tables_;  // the current one last
  std::atomic<const Table*> current_{nullptr};
};
